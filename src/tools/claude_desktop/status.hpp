#pragma once
// The status record the interface shows for Claude Desktop: whether it is installed and
// configured, which profile its library applies, how it is routed now and whether the profile
// still matches what the program would write. Never fails: every read failure is folded in.

#include <optional>
#include <string>

#include "core/json.hpp"
#include "database/database.hpp"
#include "tools/claude_desktop/paths.hpp"

namespace tallowby::tools::claude_desktop {

struct ClaudeDesktopStatus {
  bool supported = true;
  bool installed = false;
  bool configured = false;
  std::optional<std::string> applied_id;
  std::string profile_path;
  std::string config_library_path;
  std::optional<std::string> mode;  // "direct" or "proxy"
  std::optional<std::string> expected_base_url;
  std::optional<std::string> actual_base_url;
  bool proxy_running = false;
  bool stale_raw_models = false;
  bool missing_route_mappings = false;
  bool gateway_token_configured = false;
};

json::Value claude_desktop_status_json(const ClaudeDesktopStatus& status);

// `proxy_running` comes from the proxy service; it is false while there is none.
ClaudeDesktopStatus claude_desktop_status(const database::Database& db,
                                          const ClaudeDesktopPaths& paths, bool proxy_running);

}  // namespace tallowby::tools::claude_desktop
