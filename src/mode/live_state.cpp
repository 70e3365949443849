/*
 * Turns live-state.json into typed records and back, and runs reads and changes against the file
 * itself, with no copy of the state kept in memory. The queries and changes load the whole
 * document under one mutex; a change then prunes empty entries and replaces the file. The readers
 * stop at the first error, which makes the loader set the file aside and start empty. Keys the
 * readers do not know travel in the `extra` of the records that have one. The contract builders at
 * the end touch no file: they hash a canonical JSON value into a key.
 */
#include "mode/live_state.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <limits>
#include <mutex>
#include <set>
#include <system_error>

#include "core/fs.hpp"
#include "core/log.hpp"

namespace tallowby::mode {
namespace {

using Error = std::string;
// The readers fail with plain text, not an AppError, because the text ends up inside the loader's
// warning or behind the prefix of the tool it concerns.
template <class T>
using Read = std::expected<T, Error>;

// Guards every read-modify-write of live-state.json, file I/O included.
std::mutex& live_state_lock() {
  // Not recursive: `modify` and `query` hold it while their callback runs, so a callback must not
  // call a function that takes it again.
  static std::mutex lock;
  return lock;
}

// Saves (and set-asides of a corrupt file) by this process, for `live_state_stamp`. Bumped after
// the file changed, so a stamp whose count is current was taken after that change.
std::atomic<std::uint64_t> live_state_saves{0};

std::unexpected<Error> bad(std::string_view key, std::string_view what) {
  return std::unexpected(fmt::format("`{}`: {}", key, what));
}

// An absent key and an explicit null both read as no value; another type is an error, not a silent
// default.
Read<std::optional<std::string>> opt_string(const json::Value& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) {
    return std::optional<std::string>{};
  }
  if (!it->is_string()) {
    return bad(key, "expected a string");
  }
  return std::optional<std::string>(it->get<std::string>());
}

// Null is refused here as not a string, unlike in `opt_string`.
Read<std::string> req_string(const json::Value& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end()) {
    return bad(key, "missing field");
  }
  if (!it->is_string()) {
    return bad(key, "expected a string");
  }
  return it->get<std::string>();
}

// Absence means false, matching writers that leave a false flag out. Null is an error.
Read<bool> opt_bool(const json::Value& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end()) {
    return false;
  }
  if (!it->is_boolean()) {
    return bad(key, "expected a boolean");
  }
  return it->get<bool>();
}

Read<std::uint32_t> read_u32(const json::Value& v, std::string_view key) {
  // The type test comes first so that the 64-bit read is valid. 4294967295 passes; 4294967296
  // fails the range test instead of wrapping to 0.
  if (!v.is_number_unsigned() ||
      v.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
    return bad(key, "expected an unsigned 32-bit integer");
  }
  return static_cast<std::uint32_t>(v.get<std::uint64_t>());
}

// An absent key gives an empty list, but null or a single item that is not a string fails the
// whole list.
Read<std::vector<std::string>> string_array(const json::Value& obj, std::string_view key) {
  std::vector<std::string> out;
  auto it = obj.find(key);
  if (it == obj.end()) {
    return out;
  }
  if (!it->is_array()) {
    return bad(key, "expected an array");
  }
  for (const auto& item : *it) {
    if (!item.is_string()) {
      return bad(key, "expected an array of strings");
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Answers nullptr for an absent or null member. The pointer borrows from `obj`, so it holds while
// that value lives unchanged.
Read<const json::Value*> object_at(const json::Value& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) {
    return nullptr;
  }
  if (!it->is_object()) {
    return bad(key, "expected an object");
  }
  return &*it;
}

// `known` must name each key the matching reader consumes. A key left out would also land in
// `extra`, and where the writer omits a default it would come back: a stack read with `enabled`
// true and later switched off would be saved as true again.
json::Value extras_of(const json::Value& obj, std::initializer_list<std::string_view> known) {
  json::Value extra = json::Value::object();
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (std::find(known.begin(), known.end(), it.key()) == known.end()) {
      extra[it.key()] = it.value();
    }
  }
  return extra;
}

void append_extras(json::Value& out, const json::Value& extra) {
  for (auto it = extra.begin(); it != extra.end(); ++it) {
    // Typed fields are written before this runs and win over an extra of the same name.
    if (!out.contains(it.key())) {
      out[it.key()] = it.value();
    }
  }
}

// ---- readers --------------------------------------------------------------------------------

// A shared sub-record, read by its own rules; failures inside a member name the member.
template <class T>
Read<T> read_record(const json::Value& v, std::string_view key = {}) {
  auto r = models::from_value<T>(v);
  if (!r) {
    // With the key `state` the message becomes "`state`: ..."; without one the record's own
    // message stands alone, as for mode fields read from the entry itself.
    return key.empty() ? std::unexpected(std::move(r.error().message))
                       : bad(key, r.error().message);
  }
  return std::move(*r);
}

Read<StackState> read_stack(const json::Value& obj) {
  StackState s;
  s.enabled = TRY(opt_bool(obj, "enabled"));
  s.members = TRY(string_array(obj, "members"));
  const json::Value* keys = TRY(object_at(obj, "keys"));
  // Absent or null `keys` leaves the map empty; one value that is not a string fails the stack.
  if (keys) {
    for (auto it = keys->begin(); it != keys->end(); ++it) {
      if (!it->is_string()) {
        return bad("keys", "expected string values");
      }
      s.keys[it.key()] = it->get<std::string>();
    }
  }
  s.extra = extras_of(obj, {"enabled", "members", "keys"});
  return s;
}

// A part that is missing stays unset, which `apply_pending_target` takes as "leave the entry's
// value alone", so absence must not be turned into a default record here.
Read<PendingTarget> read_target(const json::Value& obj) {
  PendingTarget t;
  t.pointer = TRY(opt_string(obj, "pointer"));
  if (const json::Value* v = TRY(object_at(obj, "state"))) {
    t.state = TRY(read_record<ModeState>(*v, "state"));
  }
  if (const json::Value* v = TRY(object_at(obj, "written"))) {
    t.written = TRY(read_record<Written>(*v, "written"));
  }
  if (const json::Value* v = TRY(object_at(obj, "stack"))) {
    t.stack = TRY(read_stack(*v));
  }
  t.extra = extras_of(obj, {"pointer", "state", "written", "stack"});
  return t;
}

// `op` and `files` are required, while `target` and `published` fall back to an empty target and
// false. This record has no `extra`: unknown keys at this level are dropped by the next save.
Read<Pending> read_pending(const json::Value& obj) {
  Pending p;
  p.op = TRY(req_string(obj, "op"));
  auto files = obj.find("files");
  if (files == obj.end()) {
    return bad("files", "missing field");
  }
  if (!files->is_array()) {
    return bad("files", "expected an array");
  }
  for (const auto& f : *files) {
    if (!f.is_object()) {
      return bad("files", "expected an array of objects");
    }
    p.files.push_back(TRY(read_record<PendingFile>(f, "files")));
  }
  if (const json::Value* v = TRY(object_at(obj, "target"))) {
    p.target = TRY(read_target(*v));
  }
  p.published = TRY(opt_bool(obj, "published"));
  return p;
}

Read<AppLiveState> read_app(const json::Value& obj) {
  AppLiveState a;
  // The mode fields sit in the entry itself, next to the entry's other keys.
  a.set_mode_state(TRY(read_record<ModeState>(obj)));
  if (const json::Value* v = TRY(object_at(obj, "written"))) {
    a.written = TRY(read_record<Written>(*v, "written"));
  }
  if (const json::Value* v = TRY(object_at(obj, "pending"))) {
    a.pending = TRY(read_pending(*v));
  }
  if (const json::Value* v = TRY(object_at(obj, "stack"))) {
    a.stack = TRY(read_stack(*v));
  }
  // The first four names belong to the mode fields, which were read from this same object and
  // would otherwise be kept twice.
  a.extra = extras_of(
      obj, {"mode", "attached", "proxy_route", "contract", "written", "pending", "stack"});
  return a;
}

// ---- writers --------------------------------------------------------------------------------

void write_mode_fields(json::Value& out, const ModeState& s) {
  // Merges the fields into `out` instead of nesting them, so the entry carries them beside its
  // other keys while a target gets them inside its own `state` object.
  const json::Value fields = models::to_value(s);
  for (auto it = fields.begin(); it != fields.end(); ++it) {
    out[it.key()] = it.value();
  }
}

// Defaults are left out, so an empty stack becomes {}, which `read_stack` turns back into the same
// empty stack.
json::Value stack_json(const StackState& s) {
  json::Value out = json::Value::object();
  if (s.enabled) {
    out["enabled"] = true;
  }
  if (!s.members.empty()) {
    out["members"] = s.members;
  }
  if (!s.keys.empty()) {
    json::Value keys = json::Value::object();
    for (const auto& [k, v] : s.keys) {
      keys[k] = v;
    }
    out["keys"] = std::move(keys);
  }
  append_extras(out, s.extra);
  return out;
}

json::Value target_json(const PendingTarget& t) {
  json::Value out = json::Value::object();
  if (t.pointer) {
    out["pointer"] = *t.pointer;
  }
  if (t.state) {
    json::Value state = json::Value::object();
    write_mode_fields(state, *t.state);
    out["state"] = std::move(state);
  }
  if (t.written) {
    out["written"] = models::to_value(*t.written);
  }
  // Written even when the stack is empty: "stack": {} tells a later publish to reset the entry's
  // stack, whereas no key tells it to keep what is there.
  if (t.stack) {
    out["stack"] = stack_json(*t.stack);
  }
  append_extras(out, t.extra);
  return out;
}

json::Value pending_json(const Pending& p) {
  json::Value out = json::Value::object();
  out["op"] = p.op;
  // The array is written even with no files, because `read_pending` refuses a journal without it.
  json::Value files = json::Value::array();
  for (const auto& f : p.files) {
    files.push_back(models::to_value(f));
  }
  out["files"] = std::move(files);
  out["target"] = target_json(p.target);
  if (p.published) {
    out["published"] = true;
  }
  return out;
}

json::Value app_json(const AppLiveState& a) {
  json::Value out = json::Value::object();
  write_mode_fields(out, a.mode_state());
  if (a.written) {
    out["written"] = models::to_value(*a.written);
  }
  if (a.pending) {
    out["pending"] = pending_json(*a.pending);
  }
  // In an entry an empty stack and a missing one mean the same, so it can be omitted, unlike in a
  // target.
  if (!a.stack.is_empty()) {
    out["stack"] = stack_json(a.stack);
  }
  append_extras(out, a.extra);
  return out;
}

// ---- file -----------------------------------------------------------------------------------

std::string utc_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // Fills the caller's own struct, where gmtime would use a static one shared between threads.
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// The caller holds the lock. Even a plain read needs it, since a file that does not parse is
// renamed here.
Result<LiveState> load_unlocked(const Path& home) {
  const Path path = live_state_path(home);
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  // A missing file is the ordinary empty case, so that one error code goes on to the existence
  // test; others, such as a denied folder, are reported.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return fail(AppError::io(path.string(), ec));
  }
  if (!std::filesystem::exists(st)) {
    return LiveState{};
  }
  // A folder or an unreadable file in its place is an error, never an exception.
  auto read = core::fs::read_file_bytes(path);
  if (!read) {
    return fail(AppError::io(path.string(), read.error()));
  }
  const std::string& bytes = *read;
  std::string problem;
  auto parsed = json::parse(bytes);
  if (!parsed) {
    problem = parsed.error().display();
  } else {
    auto state = live_state_from_json(*parsed);
    if (state) {
      return std::move(*state);
    }
    problem = std::move(state.error());
  }
  Path aside = path;
  aside += ".corrupt-" + utc_stamp();
  TLOG_WARN(kLogTarget, "live-state.json 无法解析（{}），已移到 {} 并从空状态开始", problem,
            aside.string());
  std::filesystem::rename(path, aside, ec);
  live_state_saves.fetch_add(1, std::memory_order_release);
  // Answering an empty state after a failed rename would let the next save overwrite the content
  // that could not be parsed, so the caller gets an error and the file stays.
  if (ec) {
    return fail(AppError::io(path.string(), ec));
  }
  return LiveState{};
}

Status save_unlocked(const Path& home, const LiveState& state) {
  std::string text;
  // The serializer can throw; turning that into an error here means the existing file has not been
  // touched yet.
  try {
    text = json::dump_pretty(live_state_to_json(state));
  } catch (const std::exception& e) {
    return fail(AppError::json_serialize(e.what()));
  }
  core::fs::WriteOptions options;
  options.secret = true;
  // The journal lives in this file and has to survive a crash while the tool's files are being
  // moved.
  options.flush_to_disk = true;
  Status written = core::fs::write_file_atomic(live_state_path(home), text, options);
  // Also after a failure: the file may have been replaced before a later step failed.
  live_state_saves.fetch_add(1, std::memory_order_release);
  return written;
}

// Entries appear as soon as `modify` callbacks index the map, so clearing the journal of an
// unknown tool would otherwise leave an empty entry behind.
void prune(LiveState& state) {
  std::erase_if(state.apps, [](const auto& entry) { return entry.second.is_empty(); });
}

// One locked load-change-prune-save cycle.
template <class Change>
auto modify(const Path& home, Change&& change) -> Result<std::invoke_result_t<Change, LiveState&>> {
  // Held from the load to the end of the save, so two changes cannot both start from the same old
  // document. The file is saved even when `change` altered nothing, and a failed save answers the
  // error in place of the callback's result.
  std::lock_guard guard(live_state_lock());
  LiveState state = TRY(load_unlocked(home));
  auto out = change(state);
  prune(state);
  TRY_VOID(save_unlocked(home, state));
  return out;
}

template <class Query>
auto query(const Path& home, Query&& q) -> Result<std::invoke_result_t<Query, const LiveState&>> {
  // The loaded state dies on return, so `q` must answer by value and never hand out a pointer or
  // reference into it.
  std::lock_guard guard(live_state_lock());
  LiveState state = TRY(load_unlocked(home));
  return q(static_cast<const LiveState&>(state));
}

// `exclusive` is not part of what this fills in; `claude_contract` sets it afterwards.
Contract build_contract(json::Value canonical) {
  Contract c;
  c.version = 1;
  c.key = contract_key(canonical);
  return c;
}

// Tool and version are hashed along with the content, so equal content for two tools gives
// different keys. Changing this head changes the keys of all the builders, and recorded keys stop
// matching.
json::Value canonical_head(std::string_view app) {
  json::Value obj = json::Value::object();
  obj["app"] = std::string(app);
  obj["version"] = 1;
  return obj;
}

}  // namespace

TALLOWBY_VALUE_MEMBERS_DEFAULT(PendingTarget);

bool StackState::is_empty() const {
  // A null `extra` counts as empty, the same as {}.
  return !enabled && members.empty() && keys.empty() && (extra.is_null() || extra.empty());
}

ModeState AppLiveState::mode_state() const {
  return ModeState{mode, attached, proxy_route, contract};
}

// Replaces the four mode fields together and leaves `written`, `pending`, `stack` and `extra` as
// they are.
void AppLiveState::set_mode_state(const ModeState& state) {
  mode = state.mode;
  attached = state.attached;
  proxy_route = state.proxy_route;
  contract = state.contract;
}

// Decides what `prune` may drop, so a new field must be tested here or entries holding nothing
// else would vanish at the next save. A journal alone keeps its entry.
bool AppLiveState::is_empty() const {
  return !pending && !written && stack.is_empty() && mode_state().is_default() &&
         (extra.is_null() || extra.empty());
}

json::Value live_state_to_json(const LiveState& state) {
  json::Value out = json::Value::object();
  out["version"] = state.version;
  json::Value apps = json::Value::object();
  for (const auto& [id, app] : state.apps) {
    apps[id] = app_json(app);
  }
  out["apps"] = std::move(apps);
  append_extras(out, state.extra);
  return out;
}

// One bad entry fails the whole document, and through `load_unlocked` that moves the file aside
// with the good entries in it.
std::expected<LiveState, std::string> live_state_from_json(const json::Value& value) {
  if (!value.is_object()) {
    return std::unexpected(std::string("expected an object"));
  }
  LiveState state;
  // A missing version keeps the default 1. Another 32-bit number is accepted and written back
  // unchanged.
  if (auto v = value.find("version"); v != value.end()) {
    state.version = TRY(read_u32(*v, "version"));
  }
  if (const json::Value* apps = TRY(object_at(value, "apps"))) {
    for (auto it = apps->begin(); it != apps->end(); ++it) {
      if (!it->is_object()) {
        return bad(it.key(), "expected an object");
      }
      auto app = read_app(*it);
      // Handled without TRY so the tool can be put in front: a journal of claude without its `op`
      // reads "apps.claude: `op`: missing field".
      if (!app) {
        return std::unexpected(fmt::format("apps.{}: {}", it.key(), app.error()));
      }
      state.apps[it.key()] = std::move(*app);
    }
  }
  state.extra = extras_of(value, {"version", "apps"});
  return state;
}

Path live_state_path(const Path& home) { return home / std::string(kLiveStateFile); }

LiveStateStamp live_state_stamp(const Path& home) {
  return live_state_file_stamp(live_state_path(home));
}

LiveStateStamp live_state_file_stamp(const Path& file) {
  LiveStateStamp stamp;
  // The count first: a save that lands after it shows in the count next time.
  stamp.saves = live_state_saves.load(std::memory_order_acquire);
  struct stat st {};
  // Takes no lock, so a save in progress does not hold it up. When stat fails, for whatever
  // reason, `exists` stays false and the other file fields stay 0.
  if (::stat(file.c_str(), &st) == 0) {
    stamp.exists = true;
    stamp.device = static_cast<std::uint64_t>(st.st_dev);
    stamp.inode = static_cast<std::uint64_t>(st.st_ino);
    stamp.size = static_cast<std::int64_t>(st.st_size);
    // Widened to 64 bits before multiplying; 5 s and 7 ns give 5000000007.
    stamp.mtime_ns =
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  }
  return stamp;
}

Result<LiveState> load_live_state(const Path& home) {
  std::lock_guard guard(live_state_lock());
  return load_unlocked(home);
}

// The lock covers this save alone: a caller that loaded the state earlier replaces whatever was
// saved in between. It also writes empty entries, since pruning belongs to `modify`.
Status save_live_state(const Path& home, const LiveState& state) {
  std::lock_guard guard(live_state_lock());
  return save_unlocked(home, state);
}

// Works on a state already loaded and takes no lock, which is why the query callback below may
// call it.
StackState read_app_stack_state_or_empty(const LiveState& state, std::string_view app) {
  auto it = state.apps.find(std::string(app));
  return it == state.apps.end() ? StackState{} : it->second.stack;
}

Result<StackState> read_app_stack_state(const Path& home, std::string_view app) {
  return query(home, [&](const LiveState& s) { return read_app_stack_state_or_empty(s, app); });
}

// Answers the entry's journal alone. No value covers both an unknown tool and a tool without a
// journal.
Result<std::optional<Pending>> read_app_live_entry(const Path& home, std::string_view app) {
  return query(home, [&](const LiveState& s) -> std::optional<Pending> {
    auto it = s.apps.find(std::string(app));
    return it == s.apps.end() ? std::nullopt : it->second.pending;
  });
}

Result<std::optional<Written>> read_app_written(const Path& home, std::string_view app) {
  return query(home, [&](const LiveState& s) -> std::optional<Written> {
    auto it = s.apps.find(std::string(app));
    return it == s.apps.end() ? std::nullopt : it->second.written;
  });
}

// The answer has one element for each requested id, at the same index, with the default state for
// an unknown tool. All come from a single load, so they belong to the same version of the file.
Result<std::vector<ModeState>> read_mode_states(const Path& home,
                                                const std::vector<std::string>& apps) {
  return query(home, [&](const LiveState& s) {
    std::vector<ModeState> out;
    for (const auto& app : apps) {
      auto it = s.apps.find(app);
      out.push_back(it == s.apps.end() ? ModeState{} : it->second.mode_state());
    }
    return out;
  });
}

Result<std::vector<std::string>> list_pending_apps(const Path& home) {
  return query(home, [](const LiveState& s) {
    std::vector<std::string> out;
    for (const auto& [id, app] : s.apps) {
      if (app.pending) {
        out.push_back(id);
      }
    }
    return out;
  });
}

// An empty `pending` clears the journal. Either way the rest of the entry is kept.
Status set_app_pending(const Path& home, std::string_view app, std::optional<Pending> pending) {
  auto done = modify(home, [&](LiveState& s) {
    s.apps[std::string(app)].pending = std::move(pending);
    // `modify` stores the callback's result, so it cannot be void; the value itself is not used.
    return true;
  });
  if (!done) {
    return fail(std::move(done.error()));
  }
  return {};
}

// Leaves the entry's journal in place, so clearing it is a separate, later save. A tool without an
// entry is compared with the defaults.
Result<bool> apply_pending_target(const Path& home, std::string_view app,
                                  const PendingTarget& target) {
  return modify(home, [&](LiveState& s) {
    AppLiveState& entry = s.apps[std::string(app)];
    bool changed = false;
    if (target.state) {
      const ModeState& next = *target.state;
      // Compared before the assignment below overwrites the old values. The contract is left out:
      // a target that differs only there is saved but answers false.
      if (next.mode != entry.mode || next.attached != entry.attached ||
          next.proxy_route != entry.proxy_route) {
        changed = true;
      }
      entry.set_mode_state(next);
    }
    if (target.written) {
      // An unset `written` keeps the recorded one, so a target cannot clear it.
      entry.written = target.written;
    }
    if (target.stack) {
      // Only the flag counts as a change. New members or keys under the same flag are stored by
      // the assignment below and still answer false.
      if (target.stack->enabled != entry.stack.enabled) {
        changed = true;
      }
      entry.stack = *target.stack;
    }
    return changed;
  });
}

PendingTarget new_mode_write_context(ModeState state) {
  PendingTarget t;
  t.state = std::move(state);
  return t;
}

// With just the pointer set, `publish_target` updates the device settings and the database row and
// returns before it reaches live-state.json.
PendingTarget new_live_write_context(std::string provider_id) {
  PendingTarget t;
  t.pointer = std::move(provider_id);
  return t;
}

// Makes the hashed text independent of the order of the top-level keys: {"b":1,"a":2} gives
// [["a",2],["b",1]]. Nested values are copied as they stand, and a value that is not an object
// gives [].
json::Value sorted_pairs(const json::Value& object) {
  std::vector<std::pair<std::string, const json::Value*>> entries;
  if (object.is_object()) {
    for (auto it = object.begin(); it != object.end(); ++it) {
      // Points into `object` to sort without copying the values; they are copied once, into the
      // result.
      entries.emplace_back(it.key(), &it.value());
    }
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  json::Value out = json::Value::array();
  for (const auto& [k, v] : entries) {
    out.push_back(json::Value::array({k, *v}));
  }
  return out;
}

// The hash covers the exact text, so a different number form or nested key order gives another
// key.
std::string contract_key(const json::Value& canonical) {
  return core::fs::sha256_hex(json::dump_compact(canonical));
}

// The profile goes in as given, not as sorted pairs.
Contract claude_desktop_contract(const json::Value& profile) {
  json::Value c = canonical_head("claude-desktop");
  c["profile"] = profile;
  return build_contract(std::move(c));
}

Contract agy_contract(const json::Value& top) {
  json::Value c = canonical_head("agy");
  c["top"] = sorted_pairs(top);
  return build_contract(std::move(c));
}

Contract grokbuild_contract(const json::Value& projection) {
  json::Value c = canonical_head("grokbuild");
  // A null projection is hashed as null, so having none yields a stable key that differs from that
  // of an empty object.
  c["projection"] = projection;
  return build_contract(std::move(c));
}

Contract gemini_contract(const json::Value& projection) {
  json::Value c = canonical_head("gemini");
  c["projection"] = projection;
  return build_contract(std::move(c));
}

Contract claude_contract(const json::Value& top, const json::Value& env,
                         const json::Value& exclusive) {
  json::Value c = canonical_head("claude");
  c["env"] = sorted_pairs(env);
  c["exclusive"] = sorted_pairs(exclusive);
  // `top` is left out when empty, so null and {} give the same key. `env` and `exclusive` are
  // always present, as [] when empty.
  if (top.is_object() && !top.empty()) {
    c["top"] = sorted_pairs(top);
  }
  Contract out = build_contract(std::move(c));
  // Set after hashing and in its original object form, while the key covers the sorted pairs. A
  // value that is not an object is kept as {}, in line with the [] that was hashed.
  out.exclusive = exclusive.is_object() ? exclusive : json::Value::object();
  return out;
}

}  // namespace tallowby::mode
