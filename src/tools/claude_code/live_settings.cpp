#include "tools/claude_code/live_settings.hpp"

#include <system_error>

#include "core/fs.hpp"
#include "tools/claude_code/paths.hpp"

namespace tallowby::tools::claude_code {

Result<json::Value> read_claude_live_settings(const std::filesystem::path& home) {
  const Path path = claude_settings_path(home);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) || ec) {
    return fail(AppError::localized("claude.live.missing", "Claude Code 配置文件不存在",
                                    "Claude settings file is missing"));
  }
  return core::fs::read_json_file(path);
}

}  // namespace tallowby::tools::claude_code
