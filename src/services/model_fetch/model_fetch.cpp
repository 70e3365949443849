/*
 * Fetches a provider's model list over HTTP and returns it sorted by id. fetch_models_for_config
 * first works out candidate URLs and one set of headers, then tries the candidates in order with
 * GET requests. A 404 or 405 moves on to the next candidate; any other outcome, good or bad, ends
 * the search. A successful body goes through convert_models_body, which accepts two response
 * shapes. Error texts carry a body excerpt from which the key and the request header values have
 * been redacted.
 */
#include "services/model_fetch/model_fetch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "core/runtime.hpp"
#include "core/log.hpp"
#include "core/redact.hpp"
#include "core/unicode.hpp"
#include "models/record_impl.hpp"
#include "models/value_readers.hpp"
#include "proxy/forwarder/headers.hpp"
#include "proxy/http_client.hpp"
#include "proxy/response_head.hpp"
#include "services/terminal_checks/launch_checks.hpp"

namespace tallowby::services::model_fetch {
namespace {

constexpr std::string_view kLogTarget = "tallowby_lib::services::model_fetch";
// Applied to each candidate anew, so a fetch that goes through several candidates can take a
// multiple of this.
constexpr std::chrono::seconds kRequestTimeout{15};
constexpr std::size_t kMaxHeaderName = 256;
constexpr std::size_t kMaxHeaderValue = 16384;
constexpr std::size_t kExcerptChars = 512;

// The search stops at the first match, so a longer suffix must come before a shorter one that it
// ends with. If "/anthropic" came before "/api/anthropic", a base ending in the latter would keep
// a stray "/api".
constexpr std::array<std::string_view, 9> kProviderSuffixes = {
    "/api/claudecode", "/api/anthropic", "/apps/anthropic", "/api/coding", "/claudecode",
    "/anthropic",      "/step_plan",     "/coding",         "/claude"};

// A successful listing as read: a known key given twice, or an entry without a text `id`,
// refuses the whole body; other keys are ignored.
struct ModelEntry {
  std::string id;
  std::optional<std::string> owned_by;
  // Kept as a raw value, so an unexpected shape does not refuse the whole listing when it is read.
  std::optional<json::Value> supported_endpoint_types;
};
const models::RecordDesc<ModelEntry>& record_desc(models::Tag<ModelEntry>) {
  static const auto d = models::record<ModelEntry>("ModelEntry")
                            .field("id", &ModelEntry::id)
                            .field("owned_by", &ModelEntry::owned_by)
                            .field("supported_endpoint_types", &ModelEntry::supported_endpoint_types);
  return d;
}
// The two shapes a listing may have. `data` is read strictly as entries, while `models` stays raw
// because its entries are read one by one later.
struct ModelsResponse {
  std::optional<std::vector<ModelEntry>> data;
  std::optional<json::Value> models;
};
const models::RecordDesc<ModelsResponse>& record_desc(models::Tag<ModelsResponse>) {
  static const auto d = models::record<ModelsResponse>("ModelsResponse")
                            .field("data", &ModelsResponse::data)
                            .field("models", &ModelsResponse::models);
  return d;
}

std::string_view trim_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') {
    s.remove_suffix(1);
  }
  return s;
}

// "v1" and "v4" match; "v" and "v1beta" do not. The length test comes first so that a lone "v" is
// not taken for a version with no digits.
bool is_version_segment(std::string_view seg) {
  return seg.size() >= 2 && seg[0] == 'v' &&
         std::all_of(seg.begin() + 1, seg.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Replaces instead of adding, so the last call for a name wins; build_model_fetch_headers relies
// on this for its order of precedence. The name must be used for the removal before it is moved
// away.
void set_header(tallowby::proxy::HeaderList& headers, std::string name, std::string value) {
  tallowby::proxy::remove_header(headers, name);
  headers.push_back({std::move(name), std::move(value)});
}

// Some vendors refuse a request without a User-Agent; one the user or the provider set stays.
void default_user_agent(tallowby::proxy::HeaderList& headers) {
  if (!tallowby::proxy::header_value(headers, "user-agent")) {
    headers.push_back({"user-agent", "tallowby"});
  }
}

bool is_format(const std::optional<std::string>& format, std::string_view which) {
  return format && *format == which;
}

}  // namespace

json::Value FetchedModel::to_json() const {
  json::Value out = json::Value::object();
  out["id"] = id;
  out["ownedBy"] = owned_by ? json::Value(*owned_by) : json::Value(nullptr);
  return out;
}

Outcome<std::vector<std::string>> derive_model_urls(std::string_view base_url, bool is_full_url,
                                                    const std::optional<std::string>& models_url) {
  // An explicit models URL is the only candidate and is used as given apart from trimming. A blank
  // one falls through to the derivation.
  if (models_url) {
    const std::string_view given = core::trim_white_space(*models_url);
    if (!given.empty()) {
      return std::vector<std::string>{std::string(given)};
    }
  }
  const std::string base(trim_trailing_slashes(core::trim_white_space(base_url)));
  if (base.empty()) {
    return std::unexpected("Base URL is empty");
  }
  if (is_full_url) {
    if (const auto v1 = base.find("/v1/"); v1 != std::string::npos) {
      return std::vector<std::string>{base.substr(0, v1) + "/v1/models"};
    }
    const auto last = base.rfind('/');
    if (last != std::string::npos) {
      const std::string head = base.substr(0, last);
      const auto scheme_end = head.find("://");
      if (scheme_end != std::string::npos && last > scheme_end + 3) {
        return std::vector<std::string>{head + "/v1/models"};
      }
    }
    return std::unexpected("Cannot derive models endpoint from full URL");
  }
  std::vector<std::string> out;
  const auto last = base.rfind('/');
  const std::string_view segment =
      last == std::string::npos ? std::string_view(base) : std::string_view(base).substr(last + 1);
  if (is_version_segment(segment)) {
    out.push_back(base + "/models");
    if (!base.ends_with("/v1")) {
      out.push_back(base + "/v1/models");
    }
  } else {
    out.push_back(base + "/v1/models");
  }
  for (std::string_view suffix : kProviderSuffixes) {
    if (!base.ends_with(suffix)) {
      continue;
    }
    const std::string prefix(
        trim_trailing_slashes(std::string_view(base).substr(0, base.size() - suffix.size())));
    if (!prefix.empty() && prefix.find("://") != std::string::npos) {
      out.push_back(prefix + "/v1/models");
      out.push_back(prefix + "/models");
      if (base.ends_with("/apps/anthropic")) {
        out.push_back(prefix + "/compatible-mode/v1/models");
      }
    }
    break;
  }
  // The position in the list is the order of the attempts, so duplicates are dropped without
  // sorting and the first occurrence stays.
  std::vector<std::string> unique;
  for (auto& u : out) {
    if (std::find(unique.begin(), unique.end(), u) == unique.end()) {
      unique.push_back(std::move(u));
    }
  }
  return unique;
}

std::string gemini_models_url(std::string_view base_url) {
  std::string_view base = trim_trailing_slashes(base_url);
  if (base.ends_with("/v1beta")) {
    base.remove_suffix(7);
  } else if (base.ends_with("/v1")) {
    base.remove_suffix(3);
  }
  return std::string(base) + "/v1beta/models?pageSize=1000";
}

Outcome<tallowby::proxy::HeaderList> build_model_fetch_headers(
    const std::string& api_key, const std::optional<std::string>& api_format,
    const std::optional<std::string>& user_agent,
    const std::optional<std::map<std::string, std::string>>& request_headers) {
  constexpr std::string_view kNeedCredential =
      "API Key or request headers are required to fetch models";
  // Request headers can stand in for the key, since they may carry the credential themselves. An
  // empty map together with an empty key is refused like no headers at all.
  if (request_headers) {
    if (api_key.empty() && request_headers->empty()) {
      return std::unexpected(std::string(kNeedCredential));
    }
    if (request_headers->size() > kMaxRequestHeaders) {
      return std::unexpected(
          fmt::format("Too many model-fetch request headers (maximum {})", kMaxRequestHeaders));
    }
  } else if (api_key.empty()) {
    return std::unexpected(std::string(kNeedCredential));
  }
  tallowby::proxy::HeaderList headers;
  if (!api_key.empty()) {
    if (!tallowby::proxy::forwarder::is_header_value(api_key)) {
      return std::unexpected("Invalid API Key header value: failed to parse header value");
    }
    // The format decides which header carries the key; an absent or unknown format gets the Bearer
    // form.
    if (is_format(api_format, kGoogleGenerativeAi)) {
      set_header(headers, "x-goog-api-key", api_key);
    } else if (is_format(api_format, kAnthropicMessages)) {
      set_header(headers, "x-api-key", api_key);
    } else {
      set_header(headers, "authorization", "Bearer " + api_key);
    }
  }
  if (is_format(api_format, kAnthropicMessages)) {
    set_header(headers, "anthropic-version", "2023-06-01");
  }
  if (user_agent) {
    set_header(headers, "user-agent", *user_agent);
  }
  if (request_headers) {
    // Applied last, so the user's headers override those set above: "Authorization" is lowered and
    // replaces the Bearer header made from the key. If two given names differ only in case, the
    // later one in map order wins, here "authorization" over "Authorization".
    for (const auto& [given, value] : *request_headers) {
      const std::string_view name = core::trim_white_space(given);
      if (name.empty() || name.size() > kMaxHeaderName) {
        return std::unexpected(fmt::format("Invalid model-fetch header name: {}", given));
      }
      // The messages name the header but leave out its value, which may be a credential.
      if (value.size() > kMaxHeaderValue) {
        return std::unexpected(fmt::format("Model-fetch header value is too large: {}", name));
      }
      if (!tallowby::proxy::is_header_name(name)) {
        return std::unexpected(
            fmt::format("Invalid model-fetch header name {}: invalid HTTP header name", name));
      }
      const std::string lower = core::ascii_lower(name);
      if (!tallowby::proxy::forwarder::is_header_value(value)) {
        return std::unexpected(fmt::format(
            "Invalid model-fetch header value for {}: failed to parse header value", lower));
      }
      set_header(headers, lower, value);
    }
  }
  default_user_agent(headers);
  return headers;
}

Outcome<std::vector<FetchedModel>> convert_models_body(std::string_view body,
                                                       const std::optional<std::string>& api_format,
                                                       bool include_non_chat) {
  auto parsed = models::from_text<ModelsResponse>(body);
  if (!parsed) {
    return std::unexpected(parsed.error().display());
  }
  std::vector<FetchedModel> out;
  // `data` wins whenever it is present, even as an empty list; `models` is looked at only without
  // it.
  if (parsed->data) {
    for (auto& entry : *parsed->data) {
      // An entry that does not state its endpoint types is kept, because nothing marks it as
      // non-chat. Moving the types out is fine, as only id and owned_by are used afterwards.
      if (!include_non_chat && entry.supported_endpoint_types &&
          terminal_checks::is_non_chat_model_entry(
              json::Value{{"supported_endpoint_types", std::move(*entry.supported_endpoint_types)}})) {
        continue;
      }
      out.push_back({std::move(entry.id), std::move(entry.owned_by)});
    }
  } else if (parsed->models && parsed->models->is_array()) {
    const bool gemini = is_format(api_format, kGoogleGenerativeAi);
    for (const auto& e : *parsed->models) {
      // Entries from which no id can be read are skipped, unlike in `data`, where a missing id
      // refuses the body.
      if (auto id = models::model_id_from_entry(e, gemini)) {
        out.push_back({std::move(*id), std::nullopt});
      }
    }
  }
  // Compares ids by bytes, so upper case sorts before lower case. Equal ids are all kept, in the
  // order the server sent them.
  std::stable_sort(out.begin(), out.end(),
                   [](const FetchedModel& a, const FetchedModel& b) { return a.id < b.id; });
  return out;
}

std::string redact_and_truncate_body(std::string_view body, std::span<const std::string> secrets) {
  // Redaction must come before the cut: a secret lying across the limit would be cut in half, no
  // longer match and leave its first part in the text. The limit counts code points, so no UTF-8
  // character is split.
  std::string out = core::redact_secrets(body, secrets, 1);
  if (core::code_point_count(out) > kExcerptChars) {
    out = core::first_chars(out, kExcerptChars) + "\u2026";
  }
  return out;
}

// Both parameters are taken by value because the coroutine keeps using them after it suspends,
// when the caller's own objects may be gone.
awaitable<Outcome<std::vector<FetchedModel>>> fetch_models_for_config(ClientForUrl client_for,
                                                                       ModelFetchRequest request) {
  const auto ua = tallowby::proxy::forwarder::parse_custom_user_agent(request.custom_user_agent);
  // Only a usable custom User-Agent is passed on; in the other cases the headers fall back to the
  // default one.
  const std::optional<std::string> user_agent =
      ua.kind == tallowby::proxy::forwarder::CustomUserAgent::Kind::Value ? std::optional<std::string>(ua.value)
                                                     : std::nullopt;
  std::vector<std::string> candidates;
  // The Gemini path is used only when the base URL is all there is to go by; a models URL or a
  // full URL goes through the general derivation.
  if (is_format(request.api_format, kGoogleGenerativeAi) && !request.models_url &&
      !request.is_full_url) {
    candidates.push_back(gemini_models_url(request.base_url));
  } else {
    auto derived = derive_model_urls(request.base_url, request.is_full_url, request.models_url);
    if (!derived) {
      co_return std::unexpected(std::move(derived.error()));
    }
    candidates = std::move(*derived);
  }
  auto headers = build_model_fetch_headers(request.api_key, request.api_format, user_agent,
                                           request.request_headers);
  if (!headers) {
    co_return std::unexpected(std::move(headers.error()));
  }
  // Header values count as secrets along with the key, both for the logged URL and for the error
  // excerpt.
  std::vector<std::string> secrets{request.api_key};
  if (request.request_headers) {
    for (const auto& [name, value] : *request.request_headers) {
      secrets.push_back(value);
    }
  }
  std::string last_error;
  for (const auto& candidate : candidates) {
    if (log::enabled(log::Level::Debug)) {
      log::write(log::Level::Debug, kLogTarget,
                 fmt::format("[ModelFetch] Trying endpoint: {}",
                             core::sanitize_url_for_log(candidate, secrets)));
    }
    auto client = client_for(candidate);
    // Taken before the send, so the time spent waiting for the response head is also charged
    // against reading the body. The headers are copied into each request because the next
    // candidate needs them again.
    const auto deadline = std::chrono::steady_clock::now() + kRequestTimeout;
    tallowby::proxy::HttpClientRequest req{
        .method = "GET", .url = candidate, .headers = *headers, .timeout = kRequestTimeout};
    auto sent = co_await client->send(std::move(req));
    if (!sent) {
      // A failed connection ends the search; the remaining candidates are not tried.
      co_return std::unexpected(fmt::format("Request failed: {}", sent.error().text));
    }
    const std::uint16_t status = sent->status;
    // The result has two layers: an empty outer one means that the deadline passed, an inner error
    // that reading failed or the size limit was exceeded. The body is read before the status is
    // judged because error replies need its text too.
    auto collected = co_await tallowby::proxy::collect_upstream_body_until(std::move(sent->body),
                                                                  kMaxListingBytes, nullptr,
                                                                  deadline);
    // A 2xx status settles the search either way: a body that cannot be read or parsed is an error
    // and does not lead to the next candidate.
    if (status >= 200 && status <= 299) {
      if (!collected) {
        co_return std::unexpected("Failed to parse response: operation timed out");
      }
      if (!*collected) {
        const auto& e = collected->error();
        co_return std::unexpected(
            e.kind == tallowby::proxy::ProxyErrorKind::UpstreamBodyTooLarge
                ? fmt::format("Failed to parse response: response body exceeds {} bytes",
                              kMaxListingBytes)
                : fmt::format("Failed to parse response: {}", e.display()));
      }
      auto models =
          convert_models_body((*collected)->bytes, request.api_format,
                              request.include_non_chat_models);
      if (!models) {
        co_return std::unexpected(fmt::format("Failed to parse response: {}", models.error()));
      }
      co_return std::move(*models);
    }
    // A body that could not be read gives an empty excerpt here, so the HTTP status is still
    // reported.
    const std::string text = collected && *collected ? core::utf8_lossy((*collected)->bytes) : "";
    std::string error = fmt::format("HTTP {}: {}", tallowby::proxy::status_with_reason(status),
                                    redact_and_truncate_body(text, secrets));
    // 404 and 405 suggest that this path does not exist on the server, so another one may work. A
    // 401 or 500, for example, is returned at once.
    if (status != 404 && status != 405) {
      co_return std::unexpected(std::move(error));
    }
    last_error = std::move(error);
  }
  // Reached only when each candidate answered 404 or 405. The list has at least one entry by then,
  // so last_error is set, and it describes the last attempt only.
  co_return std::unexpected(fmt::format("All candidates failed: {}", last_error));
}

}  // namespace tallowby::services::model_fetch
