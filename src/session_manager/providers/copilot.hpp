#pragma once
// Copilot CLI sessions: one folder per session under the CLI home's "session-state" with an
// event log (`events.jsonl`) and a `workspace.yaml`. Lists them (through the tool's parse cache)
// and turns an event log into messages.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "session_manager/model.hpp"

namespace tallowby::session_manager::providers {

struct CopilotUsage {
  std::optional<std::uint64_t> input;
  std::optional<std::uint64_t> output;
  std::optional<std::uint64_t> cache_read;
  std::optional<std::uint64_t> cache_write;
  std::optional<std::uint64_t> duration;
  std::optional<std::string> model;
};
CopilotUsage copilot_usage_from_json(const json::Value& v);

// The session's description; nothing when the log cannot be read. `config_dir_override` is the
// settings' Copilot folder, which the resume command must carry.
std::optional<SessionMeta> read_copilot_session_meta(
    const std::filesystem::path& events_file,
    const std::optional<std::string>& config_dir_override);
Status parse_copilot_events(const std::filesystem::path& events_file,
                            std::vector<SessionMessage>& out, std::optional<CopilotUsage>& pending);

std::vector<SessionMeta> scan_copilot_sessions(
    const std::filesystem::path& session_state_dir,
    const std::optional<std::string>& config_dir_override, bool& incomplete);
Result<std::vector<SessionMessage>> load_copilot_messages(const std::string& events_file);

}  // namespace tallowby::session_manager::providers
