#pragma once
// The Codex sessions of the session browser: the rollout files under `sessions` and
// `archived_sessions`, each described from its first and last lines (through the per-file scan
// cache), titled with the thread names Codex keeps in `session_index.jsonl` and its state
// databases; and the deletion of one rollout with its compressed twin after its own id was
// checked. Called through the registry's "codex" row.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "session_manager/model.hpp"
#include "session_manager/providers/utils.hpp"

namespace tallowby::session_manager::providers::codex {

inline constexpr std::string_view kCodexLogTarget =
    "tallowby_lib::session_manager::providers::codex";

struct RolloutHead {
  std::vector<std::string> head;
  std::vector<std::string> tail;
  std::optional<std::int64_t> file_time;  // compressed rollouts only
};
Result<RolloutHead> read_rollout_head(const Path& path);
// Nothing for a sub-agent's rollout or one without a session id.
std::optional<SessionMeta> parse_rollout_meta(const Path& path, const RolloutHead& head,
                                              const std::map<std::string, std::string>& names);
Result<std::optional<SessionMeta>> parse_rollout_for_cache(const Path& path);

// `session_index.jsonl`, then each state database candidate (a later source wins).
std::map<std::string, std::string> read_codex_thread_names(const Path& codex_dir,
                                                           std::string_view config_text,
                                                           const Path& home);

std::vector<SessionMeta> scan_codex_sessions(const Path& codex_dir, const Path& home,
                                             ScanCache& cache, bool& incomplete);
// The process-wide cache of the listing.
ScanCache& codex_scan_cache();

std::vector<Path> codex_session_roots(const Path& codex_dir);

Result<bool> delete_codex_session(const Path& source, const std::string& session_id);

}  // namespace tallowby::session_manager::providers::codex
