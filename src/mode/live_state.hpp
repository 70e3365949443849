#pragma once
// The mode state file "live-state.json" in the engine home folder: per tool, the routing mode,
// the takeover contract, the journal of an unfinished live write and the stack membership.
// Nothing else reads or writes the file; every read-modify-write holds one process-wide lock.
// Also the takeover contract builders, whose keys are recorded in the mode fields.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/value_members.hpp"
#include "models/live_state_records.hpp"

namespace tallowby::mode {

using Path = std::filesystem::path;

inline constexpr std::string_view kLiveStateFile = "live-state.json";
inline constexpr std::string_view kLogTarget = "tallowby_lib::mode";

// The sub-records of an entry are the shared live-state records.
using Mode = models::LiveMode;
using Contract = models::Contract;
using ModeState = models::ModeState;
using Written = models::Written;
using PendingFile = models::PendingFile;

struct StackState {
  bool enabled = false;
  std::vector<std::string> members;
  std::map<std::string, std::string> keys;  // byte order
  json::Value extra = json::Value::object();
  bool is_empty() const;
  friend bool operator==(const StackState&, const StackState&) = default;
};

// What a journaled write publishes once its files are in place. Its stack is the typed
// StackState, so the target and the journal around it stay this module's records.
struct PendingTarget {
  std::optional<std::string> pointer;
  std::optional<ModeState> state;
  std::optional<Written> written;
  std::optional<StackState> stack;
  json::Value extra = json::Value::object();
  // Copy, move and destruction: defined once, in live_state.cpp (core/value_members.hpp).
  TALLOWBY_VALUE_MEMBERS(PendingTarget);
  friend bool operator==(const PendingTarget&, const PendingTarget&) = default;
};

struct Pending {
  std::string op;
  std::vector<PendingFile> files;
  PendingTarget target;
  bool published = false;
  friend bool operator==(const Pending&, const Pending&) = default;
};

struct AppLiveState {
  std::optional<Mode> mode;
  bool attached = false;
  std::optional<std::string> proxy_route;
  std::optional<Contract> contract;
  std::optional<Written> written;
  std::optional<Pending> pending;
  StackState stack;
  json::Value extra = json::Value::object();

  ModeState mode_state() const;
  void set_mode_state(const ModeState& state);
  bool is_empty() const;
};

struct LiveState {
  std::uint32_t version = 1;
  std::map<std::string, AppLiveState> apps;  // byte order of the tool ids
  json::Value extra = json::Value::object();
};

// JSON form, with the key order, omission rules and extra keys of the file.
json::Value live_state_to_json(const LiveState& state);
// Errors are the reader's text ("apps.claude: unknown variant `x`, expected `direct` or
// `proxy`" and the like).
std::expected<LiveState, std::string> live_state_from_json(const json::Value& value);

Path live_state_path(const Path& home);

// One version of the file, for callers that keep what they read from it: the count of this
// process's saves (bumped once each save is done, so a count is never seen again) and the file's
// identity, size and modification time (every save replaces it under a new inode; this also
// covers a hand edit). Taken before a read, an unchanged stamp means the read still holds; a
// change during the read only makes the stamp differ next time. Costs one stat, never a read.
struct LiveStateStamp {
  std::uint64_t saves = 0;
  bool exists = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  friend bool operator==(const LiveStateStamp&, const LiveStateStamp&) = default;
};
LiveStateStamp live_state_stamp(const Path& home);
// The same for a caller that keeps the file's path (`live_state_path`) and stamps it often.
LiveStateStamp live_state_file_stamp(const Path& file);

// A missing file is the default document. A file that does not parse is moved to
// "live-state.json.corrupt-<UTC stamp>" with a warning and the default document is answered.
Result<LiveState> load_live_state(const Path& home);
// Two-space pretty JSON, atomic, 0600.
Status save_live_state(const Path& home, const LiveState& state);

StackState read_app_stack_state_or_empty(const LiveState& state, std::string_view app);
Result<StackState> read_app_stack_state(const Path& home, std::string_view app);
Result<std::optional<Pending>> read_app_live_entry(const Path& home, std::string_view app);
Result<std::optional<Written>> read_app_written(const Path& home, std::string_view app);
Result<std::vector<ModeState>> read_mode_states(const Path& home,
                                                const std::vector<std::string>& apps);
// Tools whose entry holds a journal, in id order.
Result<std::vector<std::string>> list_pending_apps(const Path& home);
Status set_app_pending(const Path& home, std::string_view app, std::optional<Pending> pending);
// Applies the target's state, written and stack (not its pointer) to the tool's entry; answers
// whether the mode, attachment, route or stack flag changed.
Result<bool> apply_pending_target(const Path& home, std::string_view app,
                                  const PendingTarget& target);

PendingTarget new_mode_write_context(ModeState state);
PendingTarget new_live_write_context(std::string provider_id);

// ---- takeover contracts ---------------------------------------------------------------------

// [[key, value], ...] ordered by key bytes (a prefix first).
json::Value sorted_pairs(const json::Value& object);
// Lower-case hexadecimal SHA-256 of the compact JSON text.
std::string contract_key(const json::Value& canonical);

Contract claude_desktop_contract(const json::Value& profile);
Contract agy_contract(const json::Value& top);
// `projection` is the tool's live projection, or null when there is none.
Contract grokbuild_contract(const json::Value& projection);
Contract gemini_contract(const json::Value& projection);
// The three maps of the Claude settings parts; `exclusive` is kept in the contract.
Contract claude_contract(const json::Value& top, const json::Value& env,
                         const json::Value& exclusive);

}  // namespace tallowby::mode
