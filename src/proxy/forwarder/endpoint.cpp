#include "proxy/forwarder/endpoint.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/url/parse.hpp>

#include "core/unicode.hpp"

namespace tallowby::proxy::forwarder {
namespace {

std::string_view strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') {
    s.remove_suffix(1);
  }
  return s;
}

std::vector<std::string_view> split_amp(std::string_view q) {
  std::vector<std::string_view> out;
  for (;;) {
    auto p = q.find('&');
    out.push_back(q.substr(0, p));
    if (p == std::string_view::npos) {
      break;
    }
    q.remove_prefix(p + 1);
  }
  return out;
}

std::string join_amp(const std::vector<std::string_view>& parts) {
  std::string out;
  for (auto p : parts) {
    if (!out.empty()) {
      out += '&';
    }
    out += p;
  }
  return out;
}

MappedEndpoint with_query(std::string path, std::optional<std::string> query) {
  MappedEndpoint m;
  m.endpoint = std::move(path);
  if (query && !query->empty()) {
    m.endpoint += "?" + *query;
    m.query = std::move(query);
  }
  return m;
}

struct KindRow {
  std::string_view label;
  std::string_view path;
};

KindRow kind_row(CodexSpecialKind k) {
  switch (k) {
    case CodexSpecialKind::AlphaSearch:
      return {"Codex Alpha Search", "/alpha/search"};
    case CodexSpecialKind::ImageGenerations:
      return {"Codex Images generations", "/images/generations"};
    case CodexSpecialKind::ImageEdits:
      return {"Codex Images edits", "/images/edits"};
    case CodexSpecialKind::None:
      break;
  }
  return {"", ""};
}

const std::vector<std::string_view>& endings(bool image_kind) {
  static const std::vector<std::string_view> kImage = {"/images/generations", "/images/edits",
                                                       "/chat/completions", "/responses/compact",
                                                       "/responses"};
  static const std::vector<std::string_view> kSearch = {"/responses/compact", "/responses"};
  return image_kind ? kImage : kSearch;
}

}  // namespace

SplitEndpoint split_endpoint(std::string_view endpoint) {
  auto q = endpoint.find('?');
  if (q == std::string_view::npos) {
    return {endpoint, std::nullopt};
  }
  return {endpoint.substr(0, q), endpoint.substr(q + 1)};
}

bool is_streaming_request(std::string_view endpoint, const json::Value& body,
                          const HeaderList& headers) {
  if (body.is_object()) {
    auto it = body.find("stream");
    if (it != body.end() && it->is_boolean() && it->get<bool>()) {
      return true;
    }
  }
  if (endpoint.find("streamGenerateContent") != std::string_view::npos ||
      endpoint.find("alt=sse") != std::string_view::npos) {
    return true;
  }
  for (auto v : header_values(headers, "accept")) {
    if (is_visible_header_value(v) && v.find("text/event-stream") != std::string_view::npos) {
      return true;
    }
    break;  // the first accept value decides
  }
  return false;
}

CodexSpecialKind codex_special_endpoint_kind(std::string_view endpoint) {
  std::string_view path = split_endpoint(endpoint).path;
  if (path == "/alpha/search") {
    return CodexSpecialKind::AlphaSearch;
  }
  if (path == "/images/generations") {
    return CodexSpecialKind::ImageGenerations;
  }
  if (path == "/images/edits") {
    return CodexSpecialKind::ImageEdits;
  }
  return CodexSpecialKind::None;
}

bool is_messages_endpoint(std::string_view path) {
  return path == "/v1/messages" || path == "/claude/v1/messages";
}

std::vector<std::string_view> query_parts_without_beta(const std::vector<std::string_view>& parts) {
  std::vector<std::string_view> out;
  for (auto p : parts) {
    if (!p.empty() && !p.starts_with("beta=")) {
      out.push_back(p);
    }
  }
  return out;
}

std::vector<std::string_view> query_parts_without_alt(const std::vector<std::string_view>& parts) {
  std::vector<std::string_view> out;
  for (auto p : parts) {
    if (!p.empty() && !p.starts_with("alt=")) {
      out.push_back(p);
    }
  }
  return out;
}

MappedEndpoint map_endpoint_for_api_format(std::string_view endpoint, std::string_view api_format,
                                           bool is_copilot, const json::Value& body) {
  SplitEndpoint split = split_endpoint(endpoint);
  if (!is_messages_endpoint(split.path)) {
    MappedEndpoint m;
    m.endpoint = std::string(endpoint);
    if (split.query) {
      m.query = std::string(*split.query);
    }
    return m;
  }
  std::vector<std::string_view> parts;
  if (split.query) {
    parts = query_parts_without_beta(split_amp(*split.query));
  }
  std::string path;
  if (api_format == "gemini_native") {
    std::string model = "unknown";
    if (body.is_object()) {
      auto it = body.find("model");
      if (it != body.end() && it->is_string()) {
        model = it->get<std::string>();
      }
    }
    std::string_view m = model;
    if (m.starts_with('/')) {
      m.remove_prefix(1);
    }
    if (m.starts_with("models/")) {
      m.remove_prefix(7);
    }
    bool stream = false;
    if (body.is_object()) {
      auto it = body.find("stream");
      stream = it != body.end() && it->is_boolean() && it->get<bool>();
    }
    path = stream ? fmt::format("/v1beta/models/{}:streamGenerateContent", m)
                  : fmt::format("/v1beta/models/{}:generateContent", m);
    parts = query_parts_without_alt(parts);
    if (stream) {
      parts.push_back("alt=sse");
    }
  } else if (api_format == "openai_responses") {
    path = "/v1/responses";
  } else {
    path = is_copilot ? "/chat/completions" : "/v1/chat/completions";
  }
  std::optional<std::string> query;
  if (!parts.empty()) {
    query = join_amp(parts);
  }
  return with_query(std::move(path), std::move(query));
}

MappedEndpoint override_endpoint_path(std::string_view endpoint, std::string_view override_path) {
  SplitEndpoint split = split_endpoint(endpoint);
  std::string path(strip_trailing_slashes(override_path));
  if (split.path.ends_with("/responses/compact") &&
      (path == "/v1/responses" || path == "/responses")) {
    path += "/compact";
  }
  std::optional<std::string> q;
  if (split.query) {
    q = std::string(*split.query);
  }
  return with_query(std::move(path), std::move(q));
}

namespace {
MappedEndpoint fixed_path_keep_query(std::string_view endpoint, std::string_view path) {
  SplitEndpoint split = split_endpoint(endpoint);
  MappedEndpoint m;
  m.endpoint = std::string(path);
  if (split.query) {
    m.query = std::string(*split.query);
    if (!split.query->empty()) {
      m.endpoint += "?" + *m.query;
    }
  }
  return m;
}
}  // namespace

MappedEndpoint responses_to_chat_endpoint(std::string_view endpoint) {
  return fixed_path_keep_query(endpoint, "/chat/completions");
}

MappedEndpoint responses_to_messages_endpoint(std::string_view endpoint) {
  return fixed_path_keep_query(endpoint, "/v1/messages");
}

std::string append_query(std::string_view url, const std::optional<std::string>& query) {
  if (!query || query->empty()) {
    return std::string(url);
  }
  return fmt::format("{}{}{}", url, url.find('?') == std::string_view::npos ? "?" : "&", *query);
}

bool path_ends_with(std::string_view url, std::string_view suffix) {
  std::string_view t = core::trim_white_space(url);
  t = t.substr(0, t.find_first_of("?#"));
  return core::ascii_lower(strip_trailing_slashes(t)).ends_with(suffix);
}

bool base_url_matches_endings(bool image_kind, std::string_view url) {
  for (auto e : endings(image_kind)) {
    if (path_ends_with(url, e)) {
      return true;
    }
  }
  return false;
}

ProxyResult<std::string> special_endpoint_url(std::string_view base_url,
                                              const std::optional<std::string>& request_query,
                                              CodexSpecialKind kind) {
  KindRow row = kind_row(kind);
  std::string_view t = core::trim_white_space(base_url);
  auto parsed = boost::urls::parse_uri(t);
  if (!parsed) {
    return std::unexpected(
        ProxyError::config(fmt::format("{} requires a valid full URL", row.label)));
  }
  std::string_view raw = t.substr(0, t.find('#'));
  std::optional<std::string_view> base_query;
  if (auto q = raw.find('?'); q != std::string_view::npos) {
    base_query = raw.substr(q + 1);
    raw = raw.substr(0, q);
  }
  raw = strip_trailing_slashes(raw);
  std::string path = core::ascii_lower(strip_trailing_slashes(parsed->encoded_path()));
  const bool image = kind != CodexSpecialKind::AlphaSearch;
  std::optional<std::string_view> matched;
  for (auto e : endings(image)) {
    if (path.ends_with(e)) {
      matched = e;
      break;
    }
  }
  if (!matched) {
    return std::unexpected(ProxyError::config(fmt::format(
        "{} cannot derive {} from an opaque full URL; use a base URL or a full URL ending in {}",
        row.label, row.path,
        image ? "/responses, /chat/completions, /images/generations, or /images/edits"
              : "/responses")));
  }
  if (raw.size() < matched->size() ||
      core::ascii_lower(raw.substr(raw.size() - matched->size())) != *matched) {
    return std::unexpected(ProxyError::config("Invalid Codex full URL"));
  }
  std::string url(raw.substr(0, raw.size() - matched->size()));
  url += row.path;
  const bool has_base = base_query && !base_query->empty();
  const bool has_req = request_query && !request_query->empty();
  if (has_base && has_req) {
    url += fmt::format("?{}&{}", *base_query, *request_query);
  } else if (has_base) {
    url += fmt::format("?{}", *base_query);
  } else if (has_req) {
    url += fmt::format("?{}", *request_query);
  }
  return url;
}

std::string join_copilot_url(std::string_view base, std::string_view path) {
  base = strip_trailing_slashes(base);
  while (!path.empty() && path.front() == '/') {
    path.remove_prefix(1);
  }
  return fmt::format("{}/{}", base, path);
}

RequestEnvelope extract_request_model(json::Value body, std::string raw) {
  RequestEnvelope env;
  if (body.is_object()) {
    auto it = body.find("model");
    if (it != body.end()) {
      env.model = *it;
    }
  }
  env.body = std::move(body);
  env.raw = std::move(raw);
  return env;
}

namespace {

json::Value with_head(json::Value body, json::Value head) {
  if (!body.is_object() || !head.is_object()) {
    return body;
  }
  const auto left_out = [](std::string_view key) {
    return std::ranges::find(kHeadLeavesOut, key) != std::end(kHeadLeavesOut);
  };
  for (auto it = body.begin(); it != body.end();) {
    if (!left_out(it.key()) && !head.contains(it.key())) {
      it = body.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = head.begin(); it != head.end(); ++it) {
    body[it.key()] = std::move(it.value());
  }
  return body;
}

}  // namespace

ProxyResult<json::Value> whole_request(std::string_view text, json::Value head) {
  auto parsed = json::parse(text);
  if (!parsed) {
    return std::unexpected(
        ProxyError::internal("Failed to parse request body: " + parsed.error().display()));
  }
  return with_head(std::move(*parsed), std::move(head));
}

json::Value whole_request_from(const json::Node& text, json::Value head) {
  return with_head(json::to_value(text), std::move(head));
}

json::Value copy_without_cache_control(const json::Value& v) {
  if (v.is_array()) {
    json::Value out = json::Value::array();
    for (const auto& e : v) {
      out.push_back(copy_without_cache_control(e));
    }
    return out;
  }
  if (v.is_object()) {
    json::Value out = json::Value::object();
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it.key() != "cache_control") {
        out[it.key()] = copy_without_cache_control(it.value());
      }
    }
    return out;
  }
  return v;
}

}  // namespace tallowby::proxy::forwarder
