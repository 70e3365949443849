#pragma once
// Codex's conversation index, "state_5.sqlite": where copies of it are looked for and how many
// conversations each provider bucket holds. The history migrations open the same candidates to
// rewrite rows; counting only reads. Everything runs on the caller's thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace tallowby::tools::codex::history {

using Path = std::filesystem::path;

inline constexpr std::string_view kStateDbFile = "state_5.sqlite";
inline constexpr std::string_view kStateDbLogTarget = "tallowby_lib::codex_state_db";
// Busy time-outs: counting waits briefly for Codex's writer, rewrites wait longer.
inline constexpr int kCountBusyTimeoutMs = 2000;
inline constexpr int kMigrateBusyTimeoutMs = 5000;

// `<dir>/state_5.sqlite`, `<dir>/sqlite/state_5.sqlite`, then `state_5.sqlite` under the
// override folder (`sqlite_home` of config.toml, else CODEX_SQLITE_HOME; "~" expands against
// `home`), which always comes last. No duplicates; `config_text` may be "" or not TOML.
std::vector<Path> codex_state_db_candidates(const Path& codex_dir, std::string_view config_text,
                                            const Path& home);

// Whether a candidate may be opened. Linux has no WSL shares, so every path is usable; kept
// so the candidate walk reads the same on every platform.
bool state_db_path_usable(const Path& path);
// A candidate worth opening: its metadata reads (links followed) and the path is usable.
bool keep_codex_state_db_candidate(const Path& path);

// The number of `threads` rows whose `model_provider` is `bucket`, summed over every existing
// candidate that answers. None when no database answered (no file, or every query failed); a
// database that answers 0 gives 0. Never fails.
std::optional<std::uint64_t> count_codex_threads_for_provider(const Path& codex_dir,
                                                              std::string_view config_text,
                                                              std::string_view bucket,
                                                              const Path& home);

}  // namespace tallowby::tools::codex::history
