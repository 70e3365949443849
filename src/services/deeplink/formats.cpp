/*
 * Holds the rules that provider builders share when they read an import link. One table translates
 * the link's API format into the name each tool uses, with a default format per tool as fallback.
 * Other helpers split the endpoint list, insist on required fields and refuse values a tool would
 * expand. decode_link_config turns the embedded config into JSON whatever its format, and the
 * Codex and Grok helpers then turn that JSON back into TOML text.
 */
#include "services/deeplink/formats.hpp"

#include <fmt/format.h>

#include <array>

#include "core/toml_json.hpp"
#include "core/unicode.hpp"
#include "services/coding_plan/vendor.hpp"
#include "services/deeplink/parse.hpp"
#include "services/provider/service.hpp"
#include "tools/omp/omp_config.hpp"

namespace tallowby::services::deeplink {

namespace {

constexpr std::size_t kFormatCount = 4;
using WireRow = std::array<std::string_view, kFormatCount>;

// Per tool (AppType order): the names of anthropic, openai_chat, openai_responses and
// gemini_native; "" where the tool cannot use the format.
constexpr std::array<WireRow, models::kAppTypeCount> kWireNames{{
    {"anthropic", "openai_chat", "openai_responses", "gemini_native"},               // claude
    {"anthropic", "openai_chat", "openai_responses", "gemini_native"},               // desktop
    {"anthropic", "openai_chat", "openai_responses", ""},                            // codex
    {"", "", "", "gemini_native"},                                                   // gemini
    {"anthropic", "openai_chat", "openai_responses", ""},                            // grokbuild
    {"@ai-sdk/anthropic", "@ai-sdk/openai-compatible", "@ai-sdk/openai", "@ai-sdk/google"},
    {"anthropic-messages", "openai-completions", "openai-responses", "google-generative-ai"},
    {"anthropic_messages", "chat_completions", "codex_responses", ""},               // hermes
    {"anthropic-messages", "openai-completions", "openai-responses", "google-generative-ai"},
    {"anthropic-messages", "openai-completions", "openai-responses", ""},            // mcode
    {"anthropic", "openai", "openai_responses", "google-genai"},                     // kimi
    {"anthropic-messages", "openai-completions", "openai-responses", ""},            // dsh
    {"", "openai", "", "genai"},                                                     // agy
    {"anthropic-messages", "openai-completions", "openai-responses", "google-generative-ai"},
    {"anthropic", "completions", "responses", ""},                                   // copilot
    {"", "openai-completions", "", ""},                                              // workbuddy
    {"", "", "", ""},                                                                // codebuddy
    {"anthropic", "openai-compatible", "openai", ""},                                // zcode
    {"anthropic", "openai", "openai-responses", ""},                                 // qoder
}};

// The position of a name is the numeric value of its LinkApiFormat, since parse_api_format casts
// the index. It must also match the columns of kWireNames, so a new format has to be added to both
// at the same place.
constexpr std::array<std::string_view, kFormatCount> kFormatNames{
    "anthropic", "openai_chat", "openai_responses", "gemini_native"};

std::string_view field_or_empty(const std::optional<std::string>& v) {
  return v ? std::string_view(*v) : std::string_view();
}

// True for text made only of capitals, digits and underscores that does not start with a digit.
// "API_KEY" passes; "9KEY" and "sk_1" do not.
bool looks_like_env_name(std::string_view v) {
  if (v.empty()) {
    return false;
  }
  const char first = v.front();
  if (!((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z') || first == '_')) {
    return false;
  }
  for (char c : v) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) {
      return false;
    }
  }
  return true;
}

// Leading white space is skipped first, so " !cmd" counts too.
bool starts_with_bang(std::string_view v) {
  return core::trim_white_space_start(v).starts_with('!');
}

AppError config_error(std::string text) { return AppError::invalid_input(std::move(text)); }

}  // namespace

// Surrounding white space is ignored, but the match is exact, so "Anthropic" with a capital is
// refused.
Result<LinkApiFormat> parse_api_format(std::string_view text) {
  const std::string_view t = core::trim_white_space(text);
  for (std::size_t i = 0; i < kFormatNames.size(); ++i) {
    if (t == kFormatNames[i]) {
      return static_cast<LinkApiFormat>(i);
    }
  }
  return fail(AppError::invalid_input(fmt::format(
      "Unsupported apiFormat '{}'; use one of: {}", t,
      "anthropic, openai_chat, openai_responses, gemini_native")));
}

// Both enums index the table directly with no range check, so they must hold real enumerators. An
// empty cell becomes nullopt: the codex row, for example, has no name for gemini_native.
std::optional<std::string_view> api_format_wire_name(LinkApiFormat format, AppType tool) {
  const std::string_view name =
      kWireNames[static_cast<std::size_t>(tool)][static_cast<std::size_t>(format)];
  if (name.empty()) {
    return std::nullopt;
  }
  return name;
}

// Each default needs a non-empty cell in kWireNames, or link_wire_format has nothing to fall back
// on. The codebuddy row has no names, so there the default gives none either.
LinkApiFormat default_link_format(AppType tool) {
  switch (tool) {
    case AppType::Claude:
    case AppType::ClaudeDesktop:
      return LinkApiFormat::Anthropic;
    case AppType::Codex:
    case AppType::GrokBuild:
      return LinkApiFormat::OpenAiResponses;
    case AppType::Gemini:
    case AppType::Agy:
      return LinkApiFormat::GeminiNative;
    default:
      return LinkApiFormat::OpenAiChat;
  }
}

// An unsupported format is replaced silently by the tool's default, not reported;
// validate_link_api_format is the check that fails. Agy with Anthropic hits an empty cell, falls
// back to GeminiNative and gives "genai". The result is empty only if the default has no name
// either.
std::string link_wire_format(AppType tool, std::optional<LinkApiFormat> format) {
  const LinkApiFormat fallback = default_link_format(tool);
  if (auto name = api_format_wire_name(format.value_or(fallback), tool)) {
    return std::string(*name);
  }
  if (auto name = api_format_wire_name(fallback, tool)) {
    return std::string(*name);
  }
  return {};
}

// The bracketed forms count anywhere in the text. With dollar_names set, a bare dollar sign before
// a letter or underscore counts as well, so "$HOME" matches and "$5" does not.
bool has_expandable_syntax(std::string_view text, bool dollar_names) {
  if (text.find("${") != std::string_view::npos || text.find("{env:") != std::string_view::npos ||
      text.find("{file:") != std::string_view::npos) {
    return true;
  }
  if (!dollar_names) {
    return false;
  }
  // Comparing i + 1 with the size keeps the look-ahead in range and, unlike size() - 1, cannot
  // wrap around on empty text.
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != '$') {
      continue;
    }
    const char n = text[i + 1];
    if ((n >= 'A' && n <= 'Z') || (n >= 'a' && n <= 'z') || n == '_') {
      return true;
    }
  }
  return false;
}

std::string trimmed_copy(std::string_view text) {
  return std::string(core::trim_white_space(text));
}

std::string normalize_link_url(std::string_view text) {
  return provider::normalize_endpoint_url(text);
}

// Splits at commas, trims each piece and drops blank ones, so " a, ,b," gives "a" and "b". Order
// and duplicates are kept.
std::vector<std::string> link_endpoint_list(std::string_view endpoint) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // After a trailing comma start equals the size; substr still accepts that and yields an empty
  // piece, which is dropped.
  while (start <= endpoint.size()) {
    const std::size_t comma = endpoint.find(',', start);
    const std::size_t end = comma == std::string_view::npos ? endpoint.size() : comma;
    const std::string_view piece = core::trim_white_space(endpoint.substr(start, end - start));
    if (!piece.empty()) {
      out.emplace_back(piece);
    }
    if (comma == std::string_view::npos) {
      break;
    }
    start = comma + 1;
  }
  return out;
}

// The first non-blank entry, so ",b" gives "b". A missing or blank endpoint gives an empty string
// instead of an error.
std::string primary_link_endpoint(const DeepLinkImportRequest& request) {
  if (!request.endpoint) {
    return {};
  }
  auto list = link_endpoint_list(*request.endpoint);
  return list.empty() ? std::string() : std::move(list.front());
}

Result<std::string> require_link_model(AppType tool, const DeepLinkImportRequest& request) {
  if (request.model) {
    std::string_view m = core::trim_white_space(*request.model);
    if (!m.empty()) {
      return std::string(m);
    }
  }
  return fail(AppError::invalid_input(fmt::format(
      "{} providers need a model; add 'model' to the link", models::app_type_id(tool))));
}

// Only a missing name fails; the text is returned as it came, untrimmed.
Result<std::string> require_provider_name(const std::optional<std::string>& name) {
  if (!name) {
    return fail(AppError::invalid_input("Missing 'name' field for provider"));
  }
  return *name;
}

// Fails on an unknown tool first, then on an unknown format, and last on a known format that has
// no name in the tool's row.
Status validate_link_api_format(std::string_view tool_id, std::string_view api_format) {
  auto tool = models::parse_app_type(tool_id);
  if (!tool) {
    return fail(AppError::invalid_input(fmt::format("Invalid app type: {}", tool_id)));
  }
  const LinkApiFormat format = TRY(parse_api_format(api_format));
  if (!api_format_wire_name(format, *tool)) {
    return fail(AppError::invalid_input(
        fmt::format("apiFormat '{}' is not supported for app '{}'",
                    core::trim_white_space(api_format), tool_id)));
  }
  return {};
}

// Applies only to tools in additive mode; the others return at once. The first offending field
// ends the check and is named in the error. A null omp_resolve merely leaves out the comparison
// that needs it.
Status reject_expandable_link_values(AppType tool, const DeepLinkImportRequest& request,
                                     OmpValueResolver omp_resolve) {
  if (!models::app_type_info(tool).additive_mode) {
    return {};
  }
  const std::pair<std::string_view, const std::optional<std::string>*> fields[] = {
      {"name", &request.name},
      {"endpoint", &request.endpoint},
      {"apiKey", &request.api_key},
      {"model", &request.model},
  };
  for (const auto& [field, value] : fields) {
    if (!*value) {
      continue;
    }
    const std::string_view v = **value;
    bool bad = false;
    // The extra key rules look at apiKey alone: "!cmd" is refused there for Pi but passes as a
    // name.
    if (field == "apiKey" && tool == AppType::Pi) {
      bad = starts_with_bang(v);
    } else if (field == "apiKey" && tool == AppType::Omp) {
      // For Omp a key is also refused when resolving it gives different text, because the tool
      // would then use something other than what the link shows.
      bad = looks_like_env_name(v) || starts_with_bang(v) ||
            (omp_resolve != nullptr && omp_resolve(v) != v);
    }
    bad = bad || has_expandable_syntax(v, tool == AppType::Pi);
    if (bad) {
      return fail(AppError::invalid_input(fmt::format(
          "The link's '{}' uses syntax that {} would expand into a command, an environment "
          "variable or a local file; it cannot be imported from a link. Add the provider "
          "manually instead.",
          field, models::app_type_id(tool))));
    }
  }
  return {};
}

Status reject_expandable_link_values(AppType tool, const DeepLinkImportRequest& request) {
  return reject_expandable_link_values(tool, request, &tools::omp::resolve_omp_env_value);
}

// Success with an empty optional means the link carries no config. A config_url on its own is an
// error, while next to an inline config it is ignored.
Result<std::optional<json::Value>> decode_link_config(const DeepLinkImportRequest& request) {
  if (!request.config) {
    if (request.config_url) {
      return fail(
          config_error("Remote config URL is not yet supported. Use inline config instead."));
    }
    return std::optional<json::Value>();
  }
  const std::string bytes = TRY(decode_link_base64("config", *request.config));
  // Checked before either parser runs, so bad bytes give the same error for JSON and TOML.
  if (auto bad = core::first_invalid_utf8(bytes); bad != std::string::npos) {
    return fail(config_error(fmt::format(
        "Invalid UTF-8 in config: invalid utf-8 sequence of 1 bytes from index {}", bad)));
  }
  const std::string_view format = field_or_empty(request.config_format);
  // A missing format means JSON. An empty format string is not missing, so it falls through to the
  // unsupported error.
  if (!request.config_format || format == "json") {
    auto parsed = json::parse(bytes);
    if (!parsed) {
      return fail(config_error(fmt::format("Invalid JSON config: {}", parsed.error().display())));
    }
    return std::optional<json::Value>(std::move(*parsed));
  }
  if (format == "toml") {
    auto doc = toml::parse(bytes);
    if (!doc) {
      return fail(config_error(fmt::format("Invalid TOML config: {}", doc.error().display())));
    }
    return std::optional<json::Value>(toml::to_json(*doc));
  }
  return fail(config_error(fmt::format("Unsupported config format: {}", format)));
}

// A string "config" member is used as it stands. An object with neither "config" nor "auth" is
// taken to be the config.toml itself, so {"model": "x"} becomes TOML with that one key; a link in
// TOML format arrives this way after decoding.
Result<std::optional<std::string>> codex_config_text_from_link(const json::Value& cfg) {
  if (!cfg.is_object()) {
    return std::optional<std::string>();
  }
  if (const std::string* text = json::find_string(cfg, "config")) {
    return std::optional<std::string>(*text);
  }
  // These shapes hold no usable TOML, for instance an object with only "auth". The empty result
  // makes build_codex_settings write its fixed config.
  if (cfg.contains("config") || cfg.contains("auth") || cfg.empty()) {
    return std::optional<std::string>();
  }
  auto text = toml::json_to_toml_text(cfg);
  if (!text) {
    return fail(config_error(fmt::format("Invalid Codex config: {}", text.error())));
  }
  return std::optional<std::string>(std::move(*text));
}

// Unlike the Codex helper, this has no empty result: whatever lacks a string "config" goes to the
// converter whole, and a failure there is reported.
Result<std::string> grok_config_text_from_link(const json::Value& cfg) {
  if (cfg.is_object()) {
    if (const std::string* text = json::find_string(cfg, "config")) {
      return *text;
    }
  }
  auto text = toml::json_to_toml_text(cfg);
  if (!text) {
    return fail(config_error(fmt::format("Invalid Grok Build config: {}", text.error())));
  }
  return std::move(*text);
}

std::optional<std::string> coding_plan_provider_id(const core::ServiceEndpoints& endpoints,
                                                   std::string_view endpoint) {
  auto vendor = coding_plan::detect_coding_plan_vendor(endpoints, endpoint);
  if (!vendor) {
    return std::nullopt;
  }
  return std::string(coding_plan::vendor_id(*vendor));
}

// Maps each model name to a route holding that same name. Repeated names collapse into one entry
// and the map sorts by name, so "b", "a", "b" gives "a" then "b".
std::map<std::string, models::ClaudeDesktopModelRoute> claude_desktop_routes_for_models(
    const std::vector<std::string>& models) {
  std::map<std::string, models::ClaudeDesktopModelRoute> out;
  for (const auto& m : models) {
    out.try_emplace(m, models::ClaudeDesktopModelRoute{m, std::nullopt, std::nullopt});
  }
  return out;
}

}  // namespace tallowby::services::deeplink
