/*
 * Reads an import link from the outside in: scheme, host and path are compared first, then the
 * query is decoded into ordered pairs, the sizes are bounded, and the `resource` value picks one
 * of four readers. Two forms of the query travel together. The map answers the readers' presence
 * checks, while the pairs go to the builder that fills the request. The first failed check ends
 * the reading, and its error passes through the redactor in `parse_deep_link_url` on the way out.
 * `decode_link_base64` stands apart: the readers here test that an encoded body is present but do
 * not call it.
 */
#include "services/deeplink/parse.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "core/hex.hpp"
#include "core/redact.hpp"
#include "core/unicode.hpp"
#include "core/url_text.hpp"
#include "models/app_type.hpp"
#include "models/base64_text.hpp"
#include "services/deeplink/formats.hpp"
#include "services/deeplink/icon_fetch.hpp"

namespace tallowby::services::deeplink {

namespace {

using Params = std::vector<std::pair<std::string, std::string>>;
using models::DeepLinkImportRequest;

AppError invalid(std::string text) { return AppError::invalid_input(std::move(text)); }

// "+" is a space; "%XY" with two hexadecimal digits is the byte; any other "%" stays.
std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // An escape needs both of its digits inside the text, so a trailing "%4" is copied as it
    // stands.
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && core::hex_digit_value(s[i + 1]) >= 0 &&
               core::hex_digit_value(s[i + 2]) >= 0) {
      // "%2B" gives 2 * 16 + 11 = 43, the byte of "+". It stays a plus, because the output is not
      // decoded a second time.
      out.push_back(static_cast<char>(core::hex_digit_value(s[i + 1]) * 16 + core::hex_digit_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  // The UTF-8 repair waits until all bytes are collected: one character may arrive as several
  // escapes, as in "%C3%A9", and its bytes are ill-formed when looked at singly.
  return core::utf8_lossy(out);
}

// Returns null for a missing key and a pointer to an empty string for a key given without a value,
// so callers can tell the two apart. The pointer refers into `q` and is valid only while that map
// lives.
const std::string* find(const LinkQuery& q, std::string_view key) {
  auto it = q.find(key);
  return it == q.end() ? nullptr : &it->second;
}

// The tools a provider link may name.
constexpr std::array<std::string_view, 17> kProviderApps{
    "claude", "claude-desktop", "codex", "gemini",    "grokbuild", "opencode",
    "openclaw", "hermes",       "pi",    "mcode",     "kimi",      "dsh",
    "agy",     "omp",           "copilot", "workbuddy", "zcode"};
// Tools whose provider link is refused when `model` is missing or blank. The stated array size
// must equal the number of names: a spare slot would be an empty view, which `listed` would match
// against an empty value.
constexpr std::array<std::string_view, 7> kModelRequired{"pi",   "dsh",   "omp",      "kimi",
                                                         "mcode", "zcode", "workbuddy"};
// Spellings accepted in an MCP link's `apps`. "grok" and "work-buddy" are accepted beside
// "grokbuild" and "workbuddy".
constexpr std::array<std::string_view, 20> kMcpApps{
    "claude", "codex",   "gemini",    "agy",       "grokbuild", "grok",      "opencode",
    "openclaw", "hermes", "pi",       "kimi",      "dsh",       "mcode",     "omp",
    "copilot", "workbuddy", "work-buddy", "codebuddy", "zcode",  "qoder"};
constexpr std::array<std::string_view, 11> kPromptApps{
    "claude", "codex",    "gemini", "agy", "copilot", "grokbuild",
    "opencode", "openclaw", "hermes", "pi",  "mcode"};

// The match is exact and case-sensitive, so "Claude" is not found in a list that holds "claude".
template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// The icon name: trimmed, lower case, 1 to 64 bytes of a-z, 0-9, "-", "." and "_".
std::optional<std::string> normalize_icon(std::string_view raw) {
  // Lower-casing comes before the character check, so " Star.SVG " is accepted as "star.svg"
  // instead of failing on its capitals.
  std::string icon = core::ascii_lower(core::trim_white_space(raw));
  if (icon.empty() || icon.size() > 64) {
    return std::nullopt;
  }
  for (char c : icon) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                    c == '_';
    if (!ok) {
      // One foreign byte drops the whole name. Stripping it could turn the text into the name of a
      // different icon.
      return std::nullopt;
    }
  }
  return icon;
}

// The four readings of a Base64 text: the standard alphabet ends in "+" and "/", the URL-safe one
// in "-" and "_", and either may come with or without "=" padding.
enum class B64 { Std, StdUnpadded, Url, UrlUnpadded };

std::optional<std::string> decode_with(B64 kind, std::string_view text) {
  switch (kind) {
    case B64::Std:
      return models::base64_decode(text);
    case B64::StdUnpadded:
      return models::base64_decode_unpadded(text);
    case B64::Url:
      return models::base64url_decode_padded(text);
    case B64::UrlUnpadded:
      return models::base64url_decode_unpadded(text);
  }
  return std::nullopt;
}

// Why the decoder of `kind` refused `text`.
std::string describe_base64_failure(B64 kind, std::string_view text) {
  // The checks below go from symbols to length to the last symbol, and the first that applies
  // gives the reason. `text` must be non-empty and already refused by the decoder of `kind`,
  // because the final return assumes a failure and reads the last digit.
  const bool url = kind == B64::Url || kind == B64::UrlUnpadded;
  const bool padded = kind == B64::Std || kind == B64::Url;
  auto in_alphabet = [url](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           (url ? (c == '-' || c == '_') : (c == '+' || c == '/'));
  };
  // Counts the symbols before the padding. At most two "=" are taken off, the most a group of four
  // can carry: "QQ==" leaves 2. A third one stays among the digits and is reported as invalid
  // padding.
  std::size_t digits = text.size();
  if (padded) {
    while (digits > 0 && text.size() - digits < 2 && text[digits - 1] == '=') {
      --digits;
    }
  }
  for (std::size_t i = 0; i < digits; ++i) {
    if (!in_alphabet(text[i])) {
      if (text[i] == '=') {
        return "Invalid padding";
      }
      return fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned char>(text[i]), i);
    }
  }
  // A single symbol left over after the groups of four carries 6 bits, too few for a byte, so that
  // length is wrong with or without padding.
  if ((padded && text.size() % 4 != 0) || digits % 4 == 1) {
    return "Invalid input length";
  }
  if (padded && text.size() - digits != (4 - digits % 4) % 4) {
    return "Invalid padding";
  }
  // What remains is a last symbol with leftover bits set. In "QR==" the "R" stands for 17, binary
  // 010001, and its low four bits belong to no byte; "QQ==" has zeros there.
  return fmt::format("Invalid last symbol {}, offset {}.",
                     static_cast<unsigned char>(text[digits - 1]), digits - 1);
}

// Asks the request's own field table, so a field added to that record comes under the size limits
// without a change here.
bool is_request_field(std::string_view key) {
  return models::record_desc(models::Tag<DeepLinkImportRequest>{}).find(key) >= 0;
}

// A size equal to the limit passes: for an ordinary field 8192 bytes are accepted and 8193 are
// refused. The message gives the key and the sizes but not the value.
Status check_field_size(std::string_view key, std::size_t size) {
  const std::size_t limit = link_field_limit(key);
  if (size <= limit) {
    return {};
  }
  return fail(AppError::localized(
      "deeplink.field_too_long",
      fmt::format("导入链接的参数 '{}' 过长: {} 字节，上限为 {} 字节", key, size, limit),
      fmt::format("The import link's parameter '{}' is too long: {} bytes, the limit is {} bytes",
                  key, size, limit)));
}

}  // namespace

std::size_t link_field_limit(std::string_view key) {
  return key == "config" || key == "content" || key == "usageScript" ? kLinkBodyMaxBytes
                                                                     : kLinkFieldMaxBytes;
}

// Runs over the pairs and not the map, so an over-long value refuses the link even when a later
// parameter of the same key would replace it.
Status check_link_field_sizes(const Params& params) {
  for (const auto& [key, value] : params) {
    if (is_request_field(key)) {
      TRY_VOID(check_field_size(key, value.size()));
    }
  }
  return {};
}

Status check_link_field_sizes(const DeepLinkImportRequest& request) {
  // The serialized request needs a name of its own: `items()` refers to the object it is called
  // on, and a temporary could be gone before the loop body runs.
  const json::Value fields = models::to_value(request);
  for (const auto& [key, value] : fields.items()) {
    // Numbers, booleans and nulls carry no text to bound and are passed over.
    if (value.is_string()) {
      TRY_VOID(check_field_size(key, value.get_ref<const std::string&>().size()));
    }
  }
  return {};
}

std::vector<std::pair<std::string, std::string>> decode_form_query(std::string_view query) {
  Params out;
  std::size_t start = 0;
  // `start` may equal the size, after a trailing "&" or for an empty query. That last segment is
  // empty, adds no pair, and ends the loop.
  while (start <= query.size()) {
    const std::size_t amp = query.find('&', start);
    const std::size_t end = amp == std::string_view::npos ? query.size() : amp;
    const std::string_view seg = query.substr(start, end - start);
    if (!seg.empty()) {
      // The split comes before the decoding, so an escaped "%26" or "%3D" stays part of the data.
      // Only the first "=" separates: "config=YQ==" gives the key "config" and the value "YQ==".
      const std::size_t eq = seg.find('=');
      if (eq == std::string_view::npos) {
        // A bare key is kept with an empty value, so it counts as present in the readers' checks.
        out.emplace_back(form_decode(seg), std::string());
      } else {
        out.emplace_back(form_decode(seg.substr(0, eq)), form_decode(seg.substr(eq + 1)));
      }
    }
    if (amp == std::string_view::npos) {
      break;
    }
    start = amp + 1;
  }
  return out;
}

// Gives back only pass or refusal. The parsed form is dropped, and the request keeps the text that
// its builder stored.
Status validate_http_url(std::string_view field, std::string_view url) {
  auto parsed = core::parse_web_url(url);
  if (!parsed) {
    return fail(invalid(fmt::format("Invalid URL for '{}': {}", field, parsed.error())));
  }
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return fail(invalid(fmt::format(
        "Invalid URL scheme for '{}': must be http or https, got '{}'", field, parsed->scheme)));
  }
  return {};
}

namespace {

Result<DeepLinkImportRequest> read_deep_link_url(std::string_view url) {
  auto parsed = core::parse_web_url(url);
  if (!parsed) {
    return fail(invalid(fmt::format("Invalid deep link URL: {}", parsed.error())));
  }
  if (parsed->scheme != "quillmark-tallowby" && parsed->scheme != "tallowby") {
    return fail(invalid(fmt::format(
        "Invalid scheme: expected 'quillmark-tallowby' or 'tallowby', got '{}'", parsed->scheme)));
  }
  if (!parsed->has_host()) {
    return fail(invalid("Missing version in URL host"));
  }
  // The host position of the link carries the protocol version, which is later handed to the
  // readers as `version`.
  if (parsed->host != "v1") {
    return fail(invalid(fmt::format("Unsupported protocol version: {}", parsed->host)));
  }
  if (parsed->path != "/import") {
    return fail(invalid(fmt::format("Invalid path: expected '/import', got '{}'", parsed->path)));
  }
  // A link without a query yields no pairs and ends in the message about the missing `resource`.
  const Params params = decode_form_query(parsed->query.value_or(""));
  // The bound is applied before the map and the request copy the values.
  TRY_VOID(check_link_field_sizes(params));
  LinkQuery query;
  for (const auto& [k, v] : params) {
    // Overwriting makes the last of several equal keys win; a plain insert would keep the first
    // one.
    query.insert_or_assign(k, v);
  }
  const std::string* resource = find(query, "resource");
  if (resource == nullptr) {
    return fail(invalid("Missing 'resource' parameter"));
  }
  if (*resource == "mcp") {
    return parse_mcp_deeplink(params, query, parsed->host);
  }
  if (*resource == "skill") {
    return parse_skill_deeplink(params, query, parsed->host);
  }
  if (*resource == "prompt") {
    return parse_prompt_deeplink(params, query, parsed->host);
  }
  if (*resource == "provider") {
    return parse_provider_deeplink(params, query, parsed->host);
  }
  return fail(invalid(fmt::format("Unsupported resource type: {}", *resource)));
}

}  // namespace

// The way in for callers that show or log a failure. The four readers can also be called directly,
// but their errors have not been through the redaction done here.
Result<DeepLinkImportRequest> parse_deep_link_url(std::string_view url) {
  auto request = read_deep_link_url(url);
  if (!request) {
    // The messages echo parts of the link (its path, a value); none may show a key.
    return fail(core::redact_link_secrets(std::move(request.error()), url));
  }
  return request;
}

Result<DeepLinkImportRequest> parse_provider_deeplink(const Params& params, const LinkQuery& q,
                                                      const std::string& version) {
  const std::string* app = find(q, "app");
  if (app == nullptr) {
    return fail(invalid("Missing 'app' parameter"));
  }
  if (!listed(kProviderApps, *app)) {
    return fail(invalid(fmt::format("Invalid provider app type: '{}'", *app)));
  }
  // Only presence is tested, so an empty name gets through here; the provider import calls
  // `require_provider_name` later.
  if (find(q, "name") == nullptr) {
    return fail(invalid("Missing 'name' parameter"));
  }
  // An empty homepage is accepted, since the import can derive one from the first endpoint.
  if (const std::string* home = find(q, "homepage"); home != nullptr && !home->empty()) {
    TRY_VOID(validate_http_url("homepage", *home));
  }
  // `endpoint` is a comma-separated list. `index` counts positions, blank ones included, so that
  // the message points at the right place: in "a,,b" the text "b" is reported as endpoint[2].
  if (const std::string* endpoint = find(q, "endpoint")) {
    std::size_t index = 0;
    std::size_t start = 0;
    while (true) {
      const std::size_t comma = endpoint->find(',', start);
      const std::size_t end = comma == std::string::npos ? endpoint->size() : comma;
      const std::string_view entry =
          core::trim_white_space(std::string_view(*endpoint).substr(start, end - start));
      if (!entry.empty()) {
        TRY_VOID(validate_http_url(fmt::format("endpoint[{}]", index), entry));
      }
      if (comma == std::string::npos) {
        break;
      }
      start = comma + 1;
      ++index;
    }
  }
  if (listed(kModelRequired, *app)) {
    const std::string* model = find(q, "model");
    if (model == nullptr || core::trim_white_space(*model).empty()) {
      return fail(invalid(fmt::format("{} providers need a model; add 'model' to the link", *app)));
    }
  }
  if (const std::string* format = find(q, "apiFormat")) {
    TRY_VOID(validate_link_api_format(*app, *format));
  }
  DeepLinkImportRequest out = models::build_deeplink_import_request(version, params);
  if (out.icon) {
    // An unusable icon name clears the field instead of refusing the link, and the icon address
    // below is treated the same way. When that address is accepted, the parser's own text replaces
    // what the link said.
    out.icon = normalize_icon(*out.icon);
  }
  if (out.icon_url) {
    auto icon_url = parse_public_https_url(*out.icon_url);
    out.icon_url = icon_url ? std::optional<std::string>(icon_url->text()) : std::nullopt;
  }
  // Mere presence refuses the link, even with an empty value. The reset below then leaves the
  // field empty whatever the builder put there.
  if (find(q, "configUrl") != nullptr) {
    return fail(
        invalid("'configUrl' is not supported yet; pass the config inline with 'config' (Base64)"));
  }
  out.config_url.reset();
  if (out.usage_base_url) {
    // A blank value passes, and `link_usage_base_url` later treats a value that normalizes to
    // nothing as not given. Trimming serves the check alone; the field keeps its text.
    const std::string_view trimmed = core::trim_white_space(*out.usage_base_url);
    if (!trimmed.empty()) {
      TRY_VOID(validate_http_url("usageBaseUrl", trimmed));
    }
  }
  const AppType tool = TRY(models::parse_app_type(*app));
  // Comes last because it needs both the parsed tool and the finished request.
  TRY_VOID(reject_expandable_link_values(tool, out));
  return out;
}

Result<DeepLinkImportRequest> parse_mcp_deeplink(const Params& params, const LinkQuery& q,
                                                 const std::string& version) {
  const std::string* apps = find(q, "apps");
  if (apps == nullptr) {
    return fail(invalid("Missing 'apps' parameter for MCP"));
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = apps->find(',', start);
    const std::size_t end = comma == std::string::npos ? apps->size() : comma;
    const std::string_view entry =
        core::trim_white_space(std::string_view(*apps).substr(start, end - start));
    // Blank entries are refused here, unlike in the endpoint list: "claude," has an empty second
    // entry and fails.
    if (!listed(kMcpApps, entry)) {
      return fail(invalid(fmt::format(
          "Invalid app in 'apps': must be 'claude', 'codex', 'gemini', 'agy', 'grokbuild', "
          "'opencode', 'openclaw', 'hermes', 'pi', 'kimi', 'dsh', 'mcode', 'omp', 'copilot', "
          "'workbuddy', 'codebuddy', 'zcode', or 'qoder', got '{}'",
          entry)));
    }
    if (comma == std::string::npos) {
      break;
    }
    start = comma + 1;
  }
  if (find(q, "config") == nullptr) {
    return fail(invalid("Missing 'config' parameter for MCP"));
  }
  DeepLinkImportRequest out = models::build_deeplink_import_request(version, params);
  // Overrides any format named by the link, so an MCP config is read as JSON.
  out.config_format = "json";
  return out;
}

Result<DeepLinkImportRequest> parse_skill_deeplink(const Params& params, const LinkQuery& q,
                                                   const std::string& version) {
  const std::string* repo = find(q, "repo");
  if (repo == nullptr) {
    return fail(invalid("Missing 'repo' parameter for skill"));
  }
  // Counts separators only: "a/b" has one and passes, "a/b/c" has two and fails. The parts
  // themselves are checked by the skill import through `validate_repo_ref`.
  if (std::count(repo->begin(), repo->end(), '/') != 1) {
    return fail(
        invalid(fmt::format("Invalid repo format: expected 'owner/name', got '{}'", *repo)));
  }
  return models::build_deeplink_import_request(version, params);
}

Result<DeepLinkImportRequest> parse_prompt_deeplink(const Params& params, const LinkQuery& q,
                                                    const std::string& version) {
  const std::string* app = find(q, "app");
  if (app == nullptr) {
    return fail(invalid("Missing 'app' parameter for prompt"));
  }
  if (!listed(kPromptApps, *app)) {
    return fail(invalid(fmt::format(
        "Invalid app type: must be 'claude', 'codex', 'gemini', 'agy', 'copilot', 'grokbuild', "
        "'opencode', 'openclaw', 'hermes', 'pi', or 'mcode', got '{}'",
        *app)));
  }
  if (find(q, "name") == nullptr) {
    return fail(invalid("Missing 'name' parameter for prompt"));
  }
  // Presence is enough at this point; the prompt import decodes the text and checks that it is
  // UTF-8.
  if (find(q, "content") == nullptr) {
    return fail(invalid("Missing 'content' parameter for prompt"));
  }
  return models::build_deeplink_import_request(version, params);
}

Result<std::string> decode_link_base64(std::string_view name, std::string_view value) {
  // Line breaks are taken off both ends only. One in the middle stays and is left to the decoders
  // to judge.
  while (!value.empty() && (value.front() == '\r' || value.front() == '\n')) {
    value.remove_prefix(1);
  }
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) {
    value.remove_suffix(1);
  }
  // Texts to try, in order of preference: the one with its pluses restored, the one as received,
  // then padded forms of these. `add` skips repeats, so no text is decoded twice by the same
  // decoder.
  std::vector<std::string> candidates;
  auto add = [&candidates](std::string c) {
    if (std::find(candidates.begin(), candidates.end(), c) == candidates.end()) {
      candidates.push_back(std::move(c));
    }
  };
  if (!value.empty()) {
    // Form decoding turns an unescaped "+" into a space, so a space here most likely was a plus,
    // and that reading goes first.
    if (value.find(' ') != std::string_view::npos) {
      std::string plus(value);
      std::replace(plus.begin(), plus.end(), ' ', '+');
      add(std::move(plus));
    }
    add(std::string(value));
    // Fixed before the loop because the loop appends to the same vector; a live size would make it
    // visit the padded forms as well.
    const std::size_t base = candidates.size();
    for (std::size_t i = 0; i < base; ++i) {
      if (candidates[i].size() % 4 != 0) {
        std::string padded = candidates[i];
        // Fills up to the next multiple of four: a text of 6 characters gets two "=". Lengths
        // already divisible by four were excluded above, as they would gain four.
        padded.append(4 - padded.size() % 4, '=');
        add(std::move(padded));
      }
    }
  }
  // This text remains when the value was empty or held nothing but line breaks, because then there
  // is no candidate to try.
  std::string last_error = "未知错误";
  for (const auto& c : candidates) {
    for (B64 kind : {B64::Std, B64::StdUnpadded, B64::Url, B64::UrlUnpadded}) {
      if (auto bytes = decode_with(kind, c)) {
        return std::move(*bytes);
      }
      // Overwritten at each attempt, so the message reports the last candidate under the unpadded
      // URL-safe reading.
      last_error = describe_base64_failure(kind, c);
    }
  }
  return fail(invalid(fmt::format(
      "{} 参数 Base64 解码失败：{}。请确认链接参数已用 Base64 编码并经过 URL 转义（尤其是将 '+' "
      "编码为 %2B，或使用 URL-safe Base64）。",
      name, last_error)));
}

}  // namespace tallowby::services::deeplink
