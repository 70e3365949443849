#pragma once
// ZCode's sessions: rows of its database in OpenCode's session, message and part model, read
// only (deleting is left to ZCode), with messages built by the OpenCode part converter.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "session_manager/model.hpp"

namespace tallowby::session_manager::providers {

inline constexpr std::string_view kZcodeLogTarget =
    "tallowby_lib::session_manager::providers::zcode";

std::vector<SessionMeta> scan_zcode_sessions(const std::filesystem::path& db);
// A "zcode:<id>" source.
Result<std::vector<SessionMessage>> load_zcode_messages(const std::filesystem::path& db,
                                                        const std::string& source);

}  // namespace tallowby::session_manager::providers
