/*
 * Decides from a card's stored data whether its endpoint has to be reached through the routing
 * service. Official cards, and Codex cards with official sign-in, are ruled out before the tool's
 * own tests. For the Codex family the cheap metadata checks come first and the config text is read
 * last; tools without a case never need the route.
 */
#include "services/tray/needs_route.hpp"

#include <array>

#include "core/toml_doc.hpp"
#include "core/unicode.hpp"
#include "live/predicates.hpp"
#include "mode/codex_readers.hpp"
#include "models/provider_auth.hpp"
#include "models/value_readers.hpp"
#include "services/provider/checks.hpp"

namespace tallowby::services::tray {

namespace {

using models::AppType;

// Matched against lower-cased text, so entries here must be lower case.
constexpr std::array<std::string_view, 5> kAnthropicLike = {
    "anthropic", "anthropic_messages", "anthropic-messages", "messages", "claude"};

bool one_of(std::string_view value, auto list) {
  for (std::string_view v : list) {
    if (v == value) return true;
  }
  return false;
}

bool managed(const models::Provider& provider) {
  return models::provider_auth_kind(provider) != models::ProviderAuthKind::None;
}

bool full_url(const models::Provider& provider) {
  return provider.meta && provider.meta->is_full_url.value_or(false);
}

// An empty format counts as unset; otherwise the Claude case would take it for a foreign format
// and ask for the route.
std::optional<std::string> api_format(const models::Provider& provider) {
  if (!provider.meta || !provider.meta->api_format || provider.meta->api_format->empty()) {
    return std::nullopt;
  }
  return provider.meta->api_format;
}

}  // namespace

std::optional<std::string> codex_card_wire_api(const models::Provider& provider) {
  const std::string* config = json::find_string(provider.settings_config, "config");
  if (config == nullptr) return std::nullopt;
  const std::string& text = *config;
  if (auto doc = toml::parse(text)) {
    return mode::codex_active_provider_value(doc->root(), "wire_api");
  }
  // For text that is not valid TOML. Two `wire_api` lines give no answer, even when their values
  // are equal, because nothing here tells which one applies.
  std::optional<std::string> found;
  int count = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    // With no newline left, `end` is npos and substr takes the whole rest, so an unterminated last
    // line is read too.
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto value = models::wire_api_from_line(line)) {
      found = std::move(value);
      ++count;
    }
  }
  return count == 1 ? found : std::nullopt;
}

bool provider_needs_route(AppType app, const models::Provider& provider) {
  if (provider::is_official(provider)) return false;
  if (app == AppType::Codex && mode::uses_codex_official_auth(provider)) return false;
  switch (app) {
    case AppType::Claude: {
      const auto format = api_format(provider);
      return managed(provider) || full_url(provider) || (format && *format != "anthropic");
    }
    case AppType::ClaudeDesktop:
      if (managed(provider)) return true;
      return provider.meta &&
             provider.meta->claude_desktop_mode == models::ClaudeDesktopMode::Proxy;
    case AppType::Codex:
    case AppType::GrokBuild: {
      if (managed(provider) || full_url(provider)) return true;
      // The stored format can only settle a yes here; with any other value the config text
      // decides.
      const auto format = api_format(provider);
      if (format && (*format == "anthropic" || *format == "openai_chat")) return true;
      const auto wire = codex_card_wire_api(provider);
      if (!wire) return false;
      // Trimmed and lower-cased, so " Anthropic " matches "anthropic".
      const std::string lowered = core::ascii_lower(core::trim_white_space(*wire));
      return live::is_chat_completions_format(lowered) || one_of(lowered, kAnthropicLike);
    }
    default:
      return false;
  }
}

}  // namespace tallowby::services::tray
