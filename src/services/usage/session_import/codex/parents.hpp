#pragma once
// A forked or spawned Codex thread's rollout often starts with a copy of its parent's history,
// token_count events included; this decides how many leading usage events of a child were
// inherited (no rows for them), or that it cannot be decided yet because the parent is not
// written far enough. It also finds the cumulative totals a continuation page's first request
// is measured against. Parent files are read through per-file summaries kept in
// `CodexSyncCache` while the file does not change.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "services/usage/session_import/codex/files.hpp"
#include "services/usage/session_import/codex/parser.hpp"

namespace tallowby::services::usage::session_import::codex {

struct SummaryEvent {
  TokenUsagePair pair;
  std::int64_t time_ms = 0;
};

struct RolloutTokenSummary {
  std::vector<SummaryEvent> events;  // token_count records with a valid time, in line order
  std::optional<UsageCounts> final_totals;
  std::optional<std::int64_t> latest_ms;  // of any line
  bool missing_time = false;  // a token_count record without a valid time
  bool stable = false;        // same identity before and after the reading
};
// The token_usage_record lines of a rollout: by response id, and by the line of the token_count
// that took each record out.
struct UsageIndexRecord {
  std::string thread;  // canonical UUID
  UsageCounts counts;
  std::optional<std::int64_t> earliest_ms;
  std::string response_id;
};
struct RolloutUsageIndex {
  FileIdentity identity;
  std::unordered_map<std::string, UsageIndexRecord> by_response;
  std::unordered_map<std::uint64_t, UsageIndexRecord> by_line;
};
// None when the file cannot be opened or a record breaks the rules (see the .cpp).
std::shared_ptr<const RolloutUsageIndex> load_rollout_usage_index(const Path& path);

// Errors "无法打开父 rollout {}: {}" / "无法读取父 rollout {}: {}".
std::variant<std::shared_ptr<const RolloutTokenSummary>, std::string> load_rollout_token_summary(
    const Path& path);

// (path, identity) of every file listed under the UUID, by path; none when it is not listed or
// one of them cannot be identified.
std::optional<std::vector<std::pair<Path, FileIdentity>>> fingerprint_rollout_candidates(
    const std::string& uuid, const UuidIndex& index);

// How many of the child's events match the parent's, in order, before the first one missing.
std::size_t count_matched_events(const std::vector<CodexUsageEvent>& child,
                                 const std::vector<TokenUsagePair>& parent);
// Every event from `k` on (and every usage-record row after event k - 1) has last usage with
// input and output, a valid time, and that time is after the session start.
bool events_after_start(const CodexRolloutScan& scan, std::size_t k);

// The number of inherited events, or the text of why not yet.
using InheritAnswer = std::variant<std::size_t, std::string>;
InheritAnswer resolve_inherited_events(const CodexRolloutScan& child, const std::string& parent,
                                       const UuidIndex& index, const Path& child_path,
                                       const std::optional<FileIdentity>& child_identity);

// The history-base proof: the child's history_base names the parent, and the parent's first
// end_byte_offset bytes end at the expected ordinal with the totals the child's first event
// continues from. True means nothing was inherited.
bool history_base_proves_fresh(const CodexRolloutScan& child, const std::string& parent,
                               const UuidIndex& index);

// The totals a continuation page continues from.
BaselineAnswer find_continuation_baseline(const Path& page, const std::string& thread_id,
                                          const std::optional<std::string>& base_thread,
                                          const UuidIndex& index);

}  // namespace tallowby::services::usage::session_import::codex
