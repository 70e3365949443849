/*
 * Checks that Claude Code's settings file exists and then parses it, so that a missing file ends
 * in the localised error before any read is tried.
 */
#include "tools/claude_code/live_settings.hpp"

#include <system_error>

#include "core/fs.hpp"
#include "tools/claude_code/paths.hpp"

namespace tallowby::tools::claude_code {

Status require_claude_settings_file(const std::filesystem::path& home) {
  std::error_code ec;
  // This overload reports through `ec` instead of throwing on file system errors.
  if (!std::filesystem::exists(claude_settings_path(home), ec) || ec) {
    return fail(AppError::localized("claude.live.missing", "Claude Code 配置文件不存在",
                                    "Claude settings file is missing"));
  }
  return {};
}

Result<json::Value> read_claude_live_settings(const std::filesystem::path& home) {
  TRY_VOID(require_claude_settings_file(home));
  return core::fs::read_json_file(claude_settings_path(home));
}

}  // namespace tallowby::tools::claude_code
