/*
 * Prepares a usage script's text and judges the URLs and the value around it, without any network
 * or file access. Rendering puts escaped credentials and settings into the script; the URL checks
 * hold the configured base and the script's request to HTTPS, or to plain HTTP on the local host,
 * and tie the request to the base's origin unless it is marked custom. The result checks accept
 * one object or a non-empty array of objects with known field types. The functions share no state,
 * and the first rule broken ends a check with a localised error in Chinese and English.
 */
#include "services/usage_script/runner.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "core/url_text.hpp"

namespace tallowby::services::usage_script {

namespace {

AppError runner_localized(std::string key, std::string zh, std::string en) {
  return AppError::localized(std::move(key), std::move(zh), std::move(en));
}

// Changes A to Z only, whatever the locale, and leaves bytes from 0x80 up as they are, so UTF-8
// text stays intact.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  });
  return out;
}

}  // namespace

// The result fits inside a JavaScript literal in single quotes, double quotes or backticks; the
// surrounding quotes are not added. For example, a"b becomes a\"b, and ${x} becomes \${x}, which a
// template literal no longer evaluates.
std::string escape_js_string(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '\0':
        // The four-digit form is used because a short \0 followed by a digit would read as an
        // octal escape.
        out += "\\u0000";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '"':
      case '$':
      case '\'':
      case '\\':
      case '`':
        out += '\\';
        out += c;
        continue;
      default:
        break;
    }
    // U+2028 and U+2029 end a line inside a JavaScript literal: E2 80 A8 / E2 80 A9.
    if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < text.size() &&
        static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      // Two steps here and one from the loop header pass over the three bytes of the character.
      i += 2;
      continue;
    }
    out += c;
  }
  return out;
}

// Works in one pass from left to right. Inserted values go straight to the output and are not
// searched again, so an API key that contains "{{baseUrl}}" stays as it is. Placeholders must
// match exactly: "{{ apiKey }}" with spaces is left in the script.
std::string render_usage_script_template(std::string_view code, std::string_view api_key,
                                         std::string_view base_url,
                                         const std::optional<std::string>& access_token,
                                         const std::optional<std::string>& user_id) {
  const std::string key = escape_js_string(api_key);
  const std::string url = escape_js_string(base_url);
  // An absent token or user id stays distinct from an empty one: absent leaves its placeholder in
  // the script as written, empty replaces it with nothing.
  const std::optional<std::string> token =
      access_token ? std::optional(escape_js_string(*access_token)) : std::nullopt;
  const std::optional<std::string> user =
      user_id ? std::optional(escape_js_string(*user_id)) : std::nullopt;
  std::string out;
  out.reserve(code.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t at = code.find("{{", pos);
    if (at == std::string_view::npos) {
      out.append(code.substr(pos));
      return out;
    }
    out.append(code.substr(pos, at - pos));
    const std::string_view rest = code.substr(at);
    const std::size_t n = rest.size();
    // Each branch moves `pos` by the full length of its placeholder: 10 for {{apiKey}} and
    // {{userId}}, 11 for {{baseUrl}}, 15 for {{accessToken}}. These numbers must change together
    // with the names.
    if (n > 9 && rest.starts_with("{{apiKey}}")) {
      out += key;
      pos = at + 10;
    } else if (n >= 11 && rest.starts_with("{{baseUrl}}")) {
      out += url;
      pos = at + 11;
    } else if (n >= 15 && token && rest.starts_with("{{accessToken}}")) {
      out += *token;
      pos = at + 15;
    } else if (n > 9 && user && rest.starts_with("{{userId}}")) {
      out += *user;
      pos = at + 10;
    } else {
      // Not a known placeholder: the two braces are copied and the search goes on behind them, so
      // the loop always moves forward and the rest of the text is kept.
      out += "{{";
      pos = at + 2;
    }
  }
}

// Takes a host with or without IPv6 brackets and looks nothing up. A name that merely resolves to
// a loopback address does not count as local.
bool is_localhost_host(std::string_view host) {
  if (auto v4 = boost::urls::parse_ipv4_address(host)) {
    return v4->to_bytes()[0] == 127;
  }
  std::string_view bare = host;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') {
    bare = bare.substr(1, bare.size() - 2);
  }
  if (auto v6 = boost::urls::parse_ipv6_address(bare)) {
    if (v6->is_loopback()) {
      return true;
    }
    return v6->is_v4_mapped() && v6->to_bytes()[12] == 127;
  }
  std::string name = ascii_lower(host);
  // Trailing dots only mark a name as fully qualified, so "localhost." equals "localhost". The dot
  // in the suffix test lets "app.localhost" in and keeps "mylocalhost" out.
  while (!name.empty() && name.back() == '.') {
    name.pop_back();
  }
  return name == "localhost" || name.ends_with(".localhost");
}

Status validate_usage_script_base_url(std::string_view base_url) {
  if (base_url.empty()) {
    return fail(
        runner_localized("usage_script.base_url_empty", "base_url 不能为空", "base_url cannot be empty"));
  }
  auto parsed = boost::urls::parse_uri(base_url);
  if (!parsed) {
    const std::string why = parsed.error().message();
    return fail(runner_localized("usage_script.base_url_invalid", fmt::format("无效的 base_url: {}", why),
                          fmt::format("Invalid base_url: {}", why)));
  }
  const boost::urls::url_view url = *parsed;
  const std::string scheme = ascii_lower(url.scheme());
  const std::string host = ascii_lower(url.encoded_host());
  if (scheme == "http") {
    // An http URL without an authority or with an empty host also ends here, with the HTTPS error.
    // The two hostname errors further down are therefore reached by https URLs only.
    if (!url.has_authority() || !is_localhost_host(host)) {
      return fail(runner_localized("usage_script.base_url_https_required",
                            "base_url 必须使用 HTTPS 协议（localhost 除外）",
                            "base_url must use HTTPS (localhost allowed)"));
    }
  } else if (scheme != "https") {
    return fail(runner_localized("usage_script.base_url_scheme_invalid",
                          fmt::format("base_url 仅支持 HTTP/HTTPS 协议: {}", scheme),
                          fmt::format("base_url must use HTTP or HTTPS: {}", scheme)));
  }
  if (!url.has_authority()) {
    return fail(runner_localized("usage_script.base_url_hostname_missing", "base_url 必须包含有效的主机名",
                          "base_url must include a valid hostname"));
  }
  if (host.empty()) {
    return fail(runner_localized("usage_script.base_url_hostname_empty", "base_url 主机名不能为空",
                          "base_url hostname cannot be empty"));
  }
  // The address a browser would read: a port that is not a number is refused here rather than
  // read as part of the host or the path.
  if (auto web = core::parse_web_url(base_url); !web) {
    return fail(runner_localized("usage_script.base_url_invalid",
                                 fmt::format("无效的 base_url: {}", web.error()),
                                 fmt::format("Invalid base_url: {}", web.error())));
  }
  return {};
}

namespace {

// The host as the URL parser gives it, domain names in lower case.
std::string host_text(const boost::urls::url_view& url) {
  // Address literals are compared as written, so two spellings of the same IPv6 address count as
  // different hosts.
  return url.host_type() == boost::urls::host_type::name ? ascii_lower(url.encoded_host())
                                                         : std::string(url.encoded_host());
}

// The explicit port, else the scheme's default (80, 443); none for other schemes.
std::optional<std::uint16_t> runner_effective_port(const boost::urls::url_view& url,
                                            std::string_view scheme) {
  if (url.has_port()) {
    return url.port_number();
  }
  if (scheme == "http") {
    return 80;
  }
  if (scheme == "https") {
    return 443;
  }
  return std::nullopt;
}

}  // namespace

Status validate_request_url(std::string_view url_text, std::string_view base_url, bool custom) {
  auto parsed = boost::urls::parse_uri(url_text);
  if (!parsed) {
    const std::string why = parsed.error().message();
    return fail(runner_localized("usage_script.request_url_invalid",
                          fmt::format("无效的请求 URL: {}", why),
                          fmt::format("Invalid request URL: {}", why)));
  }
  if (auto web = core::parse_web_url(url_text); !web) {
    return fail(runner_localized("usage_script.request_url_invalid",
                                 fmt::format("无效的请求 URL: {}", web.error()),
                                 fmt::format("Invalid request URL: {}", web.error())));
  }
  const boost::urls::url_view url = *parsed;
  const std::string scheme = ascii_lower(url.scheme());
  if (scheme != "http" && scheme != "https") {
    return fail(runner_localized("usage_script.request_scheme_invalid",
                          fmt::format("请求 URL 仅支持 HTTP/HTTPS 协议: {}", scheme),
                          fmt::format("Request URL must use HTTP or HTTPS: {}", scheme)));
  }
  if (custom) {
    return {};
  }
  const std::string host = host_text(url);
  if (scheme == "http" && (!url.has_authority() || !is_localhost_host(host))) {
    return fail(runner_localized("usage_script.request_https_required",
                          "请求 URL 必须使用 HTTPS 协议（localhost 除外）",
                          "Request URL must use HTTPS (localhost allowed)"));
  }
  // Without a base there is no origin to compare with, and the HTTPS rule above is the last one
  // applied.
  if (base_url.empty()) {
    return {};
  }
  auto base_parsed = boost::urls::parse_uri(base_url);
  if (!base_parsed) {
    const std::string why = base_parsed.error().message();
    return fail(runner_localized("usage_script.base_url_invalid", fmt::format("无效的 base_url: {}", why),
                          fmt::format("Invalid base_url: {}", why)));
  }
  const boost::urls::url_view base = *base_parsed;
  const std::string base_scheme = ascii_lower(base.scheme());
  if (scheme != base_scheme) {
    return fail(runner_localized(
        "usage_script.request_scheme_mismatch",
        fmt::format("请求协议 {} 与 base_url 协议 {} 不匹配（必须是同源请求）", scheme,
                    base_scheme),
        fmt::format("Request scheme {} must match base_url scheme {} (same-origin required)",
                    scheme, base_scheme)));
  }
  // "unknown" serves the error text only. The condition tests both authorities itself, so two URLs
  // without a host do not pass as equal.
  const std::string request_host = url.has_authority() ? host : "unknown";
  const std::string base_host = base.has_authority() ? host_text(base) : "unknown";
  if (!url.has_authority() || !base.has_authority() || request_host != base_host) {
    return fail(
        runner_localized("usage_script.request_host_mismatch",
                  fmt::format("请求域名 {} 与 base_url 域名 {} 不匹配（必须是同源请求）",
                              request_host, base_host),
                  fmt::format("Request host {} must match base_url host {} (same-origin required)",
                              request_host, base_host)));
  }
  const auto port = runner_effective_port(url, scheme);
  const auto base_port = runner_effective_port(base, base_scheme);
  // Both schemes are equal and http or https by now, so both ports have a value. The test guards
  // the dereferences below should another scheme be admitted.
  if (!port || !base_port) {
    return fail(runner_localized("usage_script.request_port_unknown", "无法确定端口号",
                          "Unable to determine port number"));
  }
  if (*port != *base_port) {
    return fail(
        runner_localized("usage_script.request_port_mismatch",
                  fmt::format("请求端口 {} 必须与 base_url 端口 {} 匹配", *port, *base_port),
                  fmt::format("Request port {} must match base_url port {}", *port, *base_port)));
  }
  return {};
}

Status validate_usage_object(const json::Value& value) {
  if (!value.is_object()) {
    return fail(runner_localized("usage_script.must_return_object", "脚本必须返回对象或对象数组",
                          "Script must return object or array of objects"));
  }
  enum class Want { Boolean, String, Number };
  struct Rule {
    std::string_view key;
    Want want;
    std::string_view type_word;
  };
  // The fields are checked in this order, and the first one with a wrong type is the one reported.
  static constexpr std::array<Rule, 8> kRules = {{
      {"isValid", Want::Boolean, "boolean"},
      {"invalidMessage", Want::String, "string"},
      {"remaining", Want::Number, "number"},
      {"unit", Want::String, "string"},
      {"total", Want::Number, "number"},
      {"used", Want::Number, "number"},
      {"planName", Want::String, "string"},
      {"extra", Want::String, "string"},
  }};
  for (const Rule& rule : kRules) {
    auto it = value.find(rule.key);
    // A missing field and a null one are both accepted, so an empty object passes. Keys outside
    // the table are not looked at.
    if (it == value.end() || it->is_null()) {
      continue;
    }
    // Types are not converted: the string "12" is refused for `remaining`, while 12 and 12.5 both
    // pass.
    const bool ok = rule.want == Want::Boolean  ? it->is_boolean()
                    : rule.want == Want::String ? it->is_string()
                                                : it->is_number();
    if (!ok) {
      const std::string zh_type = rule.want == Want::Boolean  ? "布尔值"
                                  : rule.want == Want::String ? "字符串"
                                                              : "数字";
      // The error key carries the field name in lower case, so `isValid` gives
      // "usage_script.isvalid_type_error", while the message keeps the original spelling.
      return fail(runner_localized(fmt::format("usage_script.{}_type_error", ascii_lower(rule.key)),
                            fmt::format("{} 必须是{}或 null", rule.key, zh_type),
                            fmt::format("{} must be {} or null", rule.key, rule.type_word)));
    }
  }
  return {};
}

Status validate_script_result(const json::Value& value) {
  if (!value.is_array()) {
    return validate_usage_object(value);
  }
  if (value.empty()) {
    // An empty array is refused explicitly, because the loop below would have nothing to check and
    // would let it pass.
    return fail(runner_localized("usage_script.empty_array", "脚本返回的数组不能为空",
                          "Script returned empty array"));
  }
  for (std::size_t i = 0; i < value.size(); ++i) {
    // Stops at the first bad element and wraps its error text with the zero-based index. An array
    // nested inside the array fails here too, since each element must itself be an object.
    if (auto st = validate_usage_object(value[i]); !st) {
      const std::string why = st.error().display();
      return fail(runner_localized("usage_script.array_validation_failed",
                            fmt::format("数组索引[{}]验证失败: {}", i, why),
                            fmt::format("Validation failed at index [{}]: {}", i, why)));
    }
  }
  return {};
}

}  // namespace tallowby::services::usage_script
