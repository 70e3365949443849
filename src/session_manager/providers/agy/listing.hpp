#pragma once
// Antigravity's conversations as listed sessions: per store the conversation index decides
// which conversations exist (when it was read completely) and the transcripts fill in what it
// lacks; sub-agent and hidden-trajectory conversations are left out; the stores are merged in
// order, an entry with a transcript taking the place of one without.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session_manager/model.hpp"
#include "tools/antigravity/sessions.hpp"

namespace tallowby::session_manager::providers::agy {

inline constexpr std::string_view kLogTarget = "tallowby_lib::session_manager::providers::agy";

std::vector<SessionMeta> scan_agy_sessions(const tools::antigravity::AgyStoreInputs& in);
std::vector<SessionMeta> list_agy_stores(
    const std::vector<tools::antigravity::AgyStoreRoot>& stores);
std::string agy_fallback_title(const std::optional<std::string>& project_dir, std::string_view id);
// A local folder of a file URL: an empty host or "localhost"; any other host gives none.
std::optional<std::string> local_path_of_file_url(std::string_view url);
// The index's last_modified_time: RFC 3339, else "%Y-%m-%d %H:%M:%S%.f" as UTC.
std::optional<std::int64_t> agy_index_time(const std::string& text);

}  // namespace tallowby::session_manager::providers::agy
