#pragma once
// Reading one Codex rollout for its token usage: one usage event per token_count record with
// the per-request counts (repeats and cumulative-only totals resolved) and the timing worked
// out from the surrounding lines, extra rows for usage records no token_count confirmed, and
// the thread's identity and relation to a parent. Most lines are message content, so each line
// is classified by a plain search of its first 512 bytes and only a few record types are parsed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.hpp"
#include "services/usage/session_import/codex/files.hpp"

namespace tallowby::services::usage::session_import::codex {

// Lines longer than this are counted but not read (one damaged file must not take the memory).
inline constexpr std::size_t kMaxRolloutLineBytes = 64u * 1024 * 1024;

// The five counters of a usage object; each present only as a non-negative integer.
struct CodexTokenUsage {
  std::optional<std::uint64_t> input, cached_input, output, reasoning, total;
  bool operator==(const CodexTokenUsage&) const = default;
};
// info.total_token_usage and info.last_token_usage.
struct TokenUsagePair {
  std::optional<CodexTokenUsage> total, last;
  bool operator==(const TokenUsagePair&) const = default;
};

// Four per-request counts of a usage object (0 where missing).
struct UsageCounts {
  std::uint64_t input = 0, cache_read = 0, cache_write = 0, output = 0;
  bool operator==(const UsageCounts&) const = default;
};

struct EventTiming {
  bool first_token_valid = false;
  std::int64_t first_token_ms = 0;
  std::int64_t latency_ms = 0;
  bool operator==(const EventTiming&) const = default;
};

// One token_count event, or a usage-record row (with a row key).
struct CodexUsageEvent {
  TokenUsagePair pair;
  std::optional<EventTiming> timing;
  std::string model;
  std::optional<std::string> row_key;  // "usage:" and the record id
  std::optional<std::string> timestamp;
  bool has_usage = false;
  std::uint32_t usage_ordinal = 0;
  std::uint64_t line = 0;
  std::uint32_t input = 0, cache_read = 0, cache_write = 0, output = 0;
};

struct NoParent {
  bool operator==(const NoParent&) const = default;
};
struct ParentThread {
  std::string uuid;
  bool operator==(const ParentThread&) const = default;
};
struct ContinuationPage {
  std::optional<std::string> parent_uuid;
  std::optional<std::string> base_thread;
  bool operator==(const ContinuationPage&) const = default;
};
struct ParentLinkError {
  std::string text;
  bool operator==(const ParentLinkError&) const = default;
};
using ParentLink = std::variant<NoParent, ParentThread, ContinuationPage, ParentLinkError>;

struct CodexRolloutScan {
  std::vector<CodexUsageEvent> events;
  std::vector<CodexUsageEvent> usage_records;
  std::optional<std::string> file_uuid;
  std::optional<std::string> thread_id;
  ParentLink parent = NoParent{};
  std::optional<std::string> history_base_json;  // payload.history_base, compact text
  std::uint64_t lines_read = 0;
  std::uint64_t end_offset = 0;
  std::optional<std::int64_t> session_start_ms;
  bool session_meta_seen = false;
  bool fork_ordinal_matches = false;
  bool usage_record_named_thread = false;
  bool billable = false;
  bool continuation = false;
};

// The continuation baseline asked at a page's first cumulative-only token_count: none, the
// predecessor's final totals, or why it cannot be found.
using BaselineAnswer = std::variant<std::monostate, UsageCounts, std::string>;

// Errors "无法打开文件: {}", "无法读取文件元数据: {}", "无法读取 Codex 日志: {}".
Result<CodexRolloutScan> parse_codex_rollout(const Path& path,
                                             const std::optional<std::string>& file_uuid,
                                             const UuidIndex& index);

std::string normalize_codex_model(std::string_view model);
// The text between the first `marker` and the next '"'; none when missing or not UTF-8.
std::optional<std::string_view> quoted_value_after(std::string_view text, std::string_view marker);

}  // namespace tallowby::services::usage::session_import::codex
