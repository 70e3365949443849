#pragma once
// MCode's sessions from its runtime database: the visible top-level sessions, and one session's
// user and assistant messages from the migrated rows or the display-message array. Read only.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "session_manager/model.hpp"

namespace tallowby::session_manager::providers {

inline constexpr std::string_view kMcodeLogTarget =
    "tallowby_lib::session_manager::providers::mcode";

std::vector<SessionMeta> scan_mcode_sessions(const std::filesystem::path& data_dir,
                                             bool& incomplete);
// A "mcode:<id>" source, read from the runtime database of `data_dir`.
Result<std::vector<SessionMessage>> load_mcode_messages(const std::filesystem::path& data_dir,
                                                        const std::string& source);
// "MINIMAX_DATA_DIR='<dir>' mcode --session <id>" for ids of ASCII letters, digits, "_", "-".
std::optional<std::string> mcode_resume_command(const std::filesystem::path& data_dir,
                                                std::string_view id);

}  // namespace tallowby::session_manager::providers
