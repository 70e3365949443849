#pragma once
// The application-directory override (module `app_store`): the folder a user moved the
// application directory to, kept under "app_config_dir_override" in the shell's
// key-value store "app_paths.json" (whose own folder never moves with it), validated
// on read and remembered for `settings::app_config_dir`. Start-up reads it; two settings commands
// read and write it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tallowby::commands {

inline constexpr const char* kAppPathsStore = "app_paths.json";
inline constexpr const char* kAppConfigDirOverrideKey = "app_config_dir_override";

// Reads and validates the stored value, replaces the cache with the result and returns
// it. Never fails: every problem is logged and means no override.
std::optional<std::filesystem::path> read_app_config_dir_override();
// Writes the trimmed path, or removes the key for none or a blank text; saves, then
// re-reads. Fails with "创建 Store 失败: {}" or "保存 Store 失败: {}".
Status store_app_config_dir_override(const std::optional<std::string>& path);
// The retired start-up migration: logs that it is gone and re-reads the override.
Status retired_app_config_dir_migration();

// Tilde expansion of a trimmed stored value: "~" is `home`, "~/" or "~\" prefixes are
// joined to `home`, anything else is taken literally.
std::filesystem::path expand_override_path(std::string_view trimmed,
                                           const std::filesystem::path& home);

}  // namespace tallowby::commands
