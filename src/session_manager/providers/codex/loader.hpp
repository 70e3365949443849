#pragma once
// Reads one Codex rollout (plain or ".jsonl.zst") into the session browser's messages: user
// and assistant texts with injected context marked, reasoning, tool calls paired with their
// outputs and completed items, patches as diffs, events (turns, aborts, model changes,
// compaction, goals, sub-agent messages) and per-turn token usage. Long texts stay in the file
// behind `jsonl` references. Called by the registry's load dispatch for "codex".

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "session_manager/model.hpp"

namespace tallowby::session_manager::providers::codex {

Result<std::vector<SessionMessage>> load_codex_messages(const std::filesystem::path& path);

// The header Codex writes in front of a command's output.
struct ExecOutputHeader {
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::int32_t> exit_code;
  std::string_view body;
  bool failed = false;
};
ExecOutputHeader parse_exec_output_header(std::string_view text);

// Files and line counts of an `apply_patch` input.
DiffSummary apply_patch_summary(std::string_view patch);

// Seconds as whole milliseconds, halves away from zero, clamped to 0 .. 2^64 - 1.
std::uint64_t seconds_to_millis(double seconds);

}  // namespace tallowby::session_manager::providers::codex
