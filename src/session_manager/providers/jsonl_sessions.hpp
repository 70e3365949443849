#pragma once
// Line-by-line parsers of the tools that keep a conversation as a JSON Lines file: Hermes
// session files, WorkBuddy transcripts (and their listing pass), the record passes that feed
// OpenClaw and Pi-family files to the Pi entry reader, the identity of a Pi-family entry, and
// the usage and model that CodeBuddy-family records carry. The tools' loaders locate the files
// and finish the result (turn numbering, ordering).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "session_manager/model.hpp"
#include "tools/provider_data.hpp"

namespace tallowby::session_manager::providers {

Status parse_hermes_jsonl_session(const std::filesystem::path& path,
                                  std::vector<SessionMessage>& out);

// --- WorkBuddy

// The `text` of the array under `key` whose parts are text-like (or untyped), joined by "\n".
std::string workbuddy_content_text(const json::Value& record, std::string_view key);
// The text between "<user_query>" and "</user_query>" when present, else the whole text; trimmed.
std::string workbuddy_user_query(std::string_view text);
std::optional<std::string> workbuddy_first_prompt(const json::Value& record);
ToolResultStatus workbuddy_result_status(const json::Value& record);
std::optional<MessageUsage> workbuddy_message_usage(const json::Value& record);
// The counts that are not zero and the model; nothing when neither is there.
std::optional<MessageUsage> message_usage_of(std::optional<std::string> model,
                                             const tools::CodeBuddyUsage& counts);
Status parse_workbuddy_session(const std::filesystem::path& path, std::vector<SessionMessage>& out);

// What the WorkBuddy scanner learns from one transcript for the session list.
struct WorkBuddyDescription {
  std::optional<std::string> session_id;
  std::optional<std::string> cwd;
  std::optional<std::int64_t> first_active;
  std::optional<std::int64_t> last_active;
  std::optional<std::string> first_prompt;
  std::optional<std::string> ai_title;
};
Status scan_workbuddy_session_file(const std::filesystem::path& path, WorkBuddyDescription& out);

// --- Pi family and OpenClaw

// One entry handed to the Pi entry reader: the parsed record, its line position and its id.
using PiEntrySink = std::function<void(const json::Value& entry, std::uint64_t offset,
                                       std::uint32_t length, const std::optional<std::string>& id)>;

struct PiEntryIdentity {
  std::string id;
  std::optional<std::string> parent_id;
  friend bool operator==(const PiEntryIdentity&, const PiEntryIdentity&) = default;
};
// Version 0 and 1 entries are chained as "legacy-{position}"; later versions need a valid `id`
// and an absent, null or valid `parentId`.
std::optional<PiEntryIdentity> pi_entry_identity(const json::Value& entry, std::uint64_t version,
                                                 std::uint64_t position,
                                                 const std::optional<std::string>& previous_id);

inline constexpr std::uint64_t kMaxPiEntries = 500000;

struct PiFamilyPassOptions {
  std::string display_name;   // "Pi", "Oh My Pi"
  std::uint64_t version = 1;  // the header's format version (from the listing pass)
  // Indices (from 1) of the entries on the branch to show.
  const std::unordered_set<std::uint64_t>* shown = nullptr;
  // Called before the sink for shown entries when the caller tracks model changes.
  std::function<void(const json::Value& entry)> track_model;
};
// Feeds the shown entries after the "session" header to `sink`; `last_entry_id` ends as the id
// of the last entry with a valid identity.
Status read_pi_family_entries(const std::filesystem::path& path, const PiFamilyPassOptions& options,
                              std::optional<std::string>& last_entry_id, const PiEntrySink& sink);
// Feeds every record with its `id` (when a string) to `sink`.
Status read_openclaw_entries(const std::filesystem::path& path, const PiEntrySink& sink);

// --- CodeBuddy-family usage (shared with the usage import)

using tools::codebuddy_model_id;
using tools::codebuddy_usage_from_json;
using tools::CodeBuddyUsage;

}  // namespace tallowby::session_manager::providers
