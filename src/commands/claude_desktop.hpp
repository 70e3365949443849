#pragma once
// Commands of the Claude Desktop group that need no subsystem: the fixed default routes.

#include <string>
#include <vector>

#include "commands/handler.hpp"
#include "core/result.hpp"
#include "models/record.hpp"

namespace tallowby::commands {

// One of the model routes Claude Desktop offers by default, and the variable that names it.
struct ClaudeDesktopDefaultRoute {
  std::string route_id;
  std::string env_key;
  bool supports_1m = false;
};
const models::RecordDesc<ClaudeDesktopDefaultRoute>& record_desc(
    models::Tag<ClaudeDesktopDefaultRoute>);

// Inline: the four fixed routes, in the order the interface lists them.
Result<std::vector<ClaudeDesktopDefaultRoute>> get_claude_desktop_default_routes();

}  // namespace tallowby::commands

TALLOWBY_EXTERN_INLINE_RUNNER(&tallowby::commands::get_claude_desktop_default_routes);
