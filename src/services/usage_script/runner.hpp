#pragma once
// The usage-script runner's pure steps: the credentials filled into the script text, the check
// of the provider's base URL, and the check of what the script's extractor returned. The engine
// run itself (evaluation, the one HTTP request, the extractor) is a `ScriptEngine`
// (services/usage_script/engine builds the real one); the provider service's usage query and
// the script test command use all of it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tallowby::services::usage_script {

// `text` escaped for a JavaScript string literal in single quotes, double quotes or backticks.
std::string escape_js_string(std::string_view text);

// Fills "{{apiKey}}", "{{baseUrl}}", "{{accessToken}}" and "{{userId}}" with the escaped values;
// an absent optional value leaves its placeholder as written.
std::string render_usage_script_template(std::string_view code, std::string_view api_key,
                                         std::string_view base_url,
                                         const std::optional<std::string>& access_token,
                                         const std::optional<std::string>& user_id);

// Loopback hosts: 127.0.0.0/8, ::1, ::ffff:127.x.y.z, "localhost" and "*.localhost" (any case,
// trailing dots ignored). `host` is the URL's host as parsed (IPv6 without brackets).
bool is_localhost_host(std::string_view host);

// The base URL a non-custom script may use: https, or http on a loopback host, with a host.
// Refusals are localised "usage_script.base_url_*" errors.
Status validate_usage_script_base_url(std::string_view base_url);

// The URL of the script's request: http or https; unless the script is custom, https (or http to
// a loopback host) and, with a base URL, the base URL's scheme, host and port. Refusals are
// localised "usage_script.request_*" errors (and "usage_script.base_url_invalid").
Status validate_request_url(std::string_view url, std::string_view base_url, bool custom);

// The extractor's value: an object, or a non-empty array of objects, whose usage keys have the
// allowed JSON types.
Status validate_usage_object(const json::Value& value);
Status validate_script_result(const json::Value& value);

// One run of a rendered script, as the engine receives it on its blocking worker.
struct ScriptRun {
  std::string code;  // rendered
  std::string base_url;
  std::uint64_t timeout_secs = 10;
  bool custom = false;  // template type exactly "custom": no base-URL or same-origin rules
};

// The engine: evaluates the script, sends its request and answers the extractor's value.
using ScriptEngine = std::function<Result<json::Value>(const ScriptRun& run)>;

}  // namespace tallowby::services::usage_script
