#include "commands/claude_desktop.hpp"

namespace tallowby::commands {

const models::RecordDesc<ClaudeDesktopDefaultRoute>& record_desc(
    models::Tag<ClaudeDesktopDefaultRoute>) {
  static const auto d = models::record<ClaudeDesktopDefaultRoute>("ClaudeDesktopDefaultRoute")
                            .field("routeId", &ClaudeDesktopDefaultRoute::route_id)
                            .field("envKey", &ClaudeDesktopDefaultRoute::env_key)
                            .field("supports1m", &ClaudeDesktopDefaultRoute::supports_1m);
  return d;
}

Result<std::vector<ClaudeDesktopDefaultRoute>> get_claude_desktop_default_routes() {
  return std::vector<ClaudeDesktopDefaultRoute>{
      {"claude-sonnet-5", "ANTHROPIC_DEFAULT_SONNET_MODEL", true},
      {"claude-opus-5", "ANTHROPIC_DEFAULT_OPUS_MODEL", true},
      {"claude-haiku-4-5", "ANTHROPIC_DEFAULT_HAIKU_MODEL", true},
      {"claude-fable-5", "ANTHROPIC_DEFAULT_FABLE_MODEL", true},
  };
}

}  // namespace tallowby::commands

TALLOWBY_INSTANTIATE_INLINE_RUNNER(&tallowby::commands::get_claude_desktop_default_routes);
