#pragma once
// Where Antigravity keeps its conversations and how they are read without disturbing a running
// agy: the stores (CLI, sibling front ends, private profiles, T3 homes), the per-conversation
// paths with their containment checks, read-only database opens with the immutable fallback,
// the conversation index, the hidden-trajectory test with its cache, the transcript records
// and the step usage the usage import counts. The session reader and the usage import share
// these functions.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "database/sqlite.hpp"

namespace tallowby::tools::antigravity {

using Path = std::filesystem::path;

enum class AgyStoreKind { DefaultCli, ConfiguredCli, PrivateProfile, External };

struct AgyStoreRoot {
  AgyStoreKind kind = AgyStoreKind::External;
  std::optional<Path> root;  // the folder agy is pointed at (ConfiguredCli, PrivateProfile)
  Path brain;
};

struct AgyStoreInputs {
  Path home;
  std::optional<Path> config_dir_override;  // normalised, as `agy_config_dir` takes it
  Path app_dir;                             // private profiles live in <app_dir>/agy
};

std::vector<AgyStoreRoot> agy_store_roots(const AgyStoreInputs& in);
std::vector<Path> agy_brain_dirs(const AgyStoreInputs& in);
// "agy --conversation=<id>", with the quoted "--gemini_dir=<root>" for configured stores.
std::optional<std::string> agy_resume_command(const AgyStoreRoot& store, std::string_view id);
// Not empty; ASCII letters, digits and "-" only.
bool is_valid_agy_id(std::string_view id);
// The folder's entries that are real directories (no links), sorted by path.
std::vector<Path> sorted_subdirs(const Path& dir);
Path sqlite_wal_path(const Path& p);
// <brain>/<id>/.system_generated/logs/transcript_full.jsonl when a regular file inside the
// canonical brain.
std::optional<Path> agy_transcript_path(const Path& brain, const std::optional<Path>& canon_brain,
                                        std::string_view id);
// The canonical <conversations>/<id>.db when a regular file (inside the canonical base).
std::optional<Path> agy_conversation_db_path(const Path& conversations,
                                             const std::optional<Path>& canon_base,
                                             std::string_view id);
std::vector<std::pair<std::string, Path>> list_agy_conversation_dirs(
    const Path& brain, const std::optional<Path>& canon_brain);
std::optional<Path> canonical_or_none(const Path& p);

// "file://" + the absolute path with every byte outside the unreserved set (and "/")
// percent-encoded + "?immutable=1".
std::string agy_immutable_uri(const Path& absolute);
// Read-only, busy time-out 0; a file SQLite cannot open normally is opened immutable unless a
// non-empty -wal file is beside it.
std::optional<database::Connection> open_agy_db(const Path& path);

struct AgySummaryRow {
  std::string id;
  std::string title;
  std::string workspace_uris;
  std::string preview;
  std::string last_modified_time;
  std::int64_t step_count = 1;
  std::int64_t nesting_depth = 0;
  std::string agent_name;
};
struct AgyIndex {
  std::vector<AgySummaryRow> rows;
  bool complete = false;
};
AgyIndex read_agy_index(const Path& base);

// Whether the conversation database holds trajectory type 22 (not listed). Answers are cached
// by file stamps; the cache's mutex is never held while a database is open.
bool is_hidden_trajectory(const Path& db);
void prune_trajectory_cache(const Path& key, const std::set<Path>& met);
void forget_trajectory(const Path& db);

struct AgyTranscriptRecord {
  std::uint64_t step_index = 0;
  std::uint64_t offset = 0;
  std::uint32_t len = 0;
  json::Value value;
};
// The records by ascending step index; a later line of the same index replaces the earlier.
// Fails with "Cannot read Antigravity transcript: {}".
Result<std::vector<AgyTranscriptRecord>> agy_transcript_records(const Path& transcript);

// Every line that is a JSON value, in file order (the usage import walks them in that order).
// Fails with "Cannot read Antigravity transcript: {}".
Result<std::vector<json::Value>> read_agy_transcript_lines(const Path& transcript);
std::string strip_user_request(std::string_view text);
std::optional<std::string> first_user_request(const std::vector<AgyTranscriptRecord>& records);
std::optional<std::string> model_from_selection_notice(std::string_view text);
std::string subagent_label(std::string_view id);

// The usage import's sources.
std::vector<std::pair<std::string, Path>> agy_all_transcripts(const AgyStoreInputs& in);
std::vector<std::pair<std::string, Path>> agy_all_conversation_dbs(const AgyStoreInputs& in);
struct AgyStepUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
  std::uint64_t cache_write_tokens = 0;
  std::optional<std::string> model;
  std::uint64_t step_index = 0;
  std::int64_t time = 0;  // epoch seconds
};
// A completed planner step's usage; the two readers below are its parts.
std::optional<AgyStepUsage> agy_step_usage(const json::Value& record);
// The step indexes of the completed planner steps, in record order.
// The step index of a completed planner step (type "PLANNER_RESPONSE", status "DONE", an
// index that reads as an unsigned integer); none for any other record. The one rule of what a
// completed step is, for the usage import and the session readers.
std::optional<std::uint64_t> agy_completed_planner_step(const json::Value& record);
std::vector<std::uint64_t> agy_completed_planner_steps(const std::vector<json::Value>& records);
// The four named members as counts: a non-negative integer, else 0.
std::array<std::uint64_t, 4> agy_step_token_counts(const json::Value& record,
                                                   const std::array<std::string_view, 4>& names);
std::optional<std::int64_t> agy_record_time(const json::Value& record);

}  // namespace tallowby::tools::antigravity
