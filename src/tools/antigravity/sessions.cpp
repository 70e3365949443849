/*
 * Finds Antigravity's conversation stores and reads the sessions in them. agy_store_roots lists
 * the `brain` folders; from those come the JSON-lines transcripts below them and the SQLite
 * databases in the `conversations` folder beside them. Databases are opened read-only, and whether
 * a trajectory is hidden is remembered in a process-wide cache guarded by a mutex. The remaining
 * functions work on decoded records and text: they pick out user requests, model names, timestamps
 * and token counts. Most lookups treat what is missing as absent, while a transcript that cannot
 * be read is an error.
 */
#include "tools/antigravity/sessions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "core/fs.hpp"
#include "core/session_text.hpp"
#include "core/unicode.hpp"
#include "tools/antigravity/config.hpp"

namespace tallowby::tools::antigravity {

namespace fs = std::filesystem;

namespace {

// Text that is not valid UTF-8 is returned untrimmed, since a path may hold arbitrary bytes; valid
// text is trimmed and counts as unset when blank.
std::optional<std::string> env_nonblank(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) {
    return std::nullopt;
  }
  std::string_view s(v);
  if (!core::is_valid_utf8(s)) {
    return s.empty() ? std::nullopt : std::optional<std::string>(std::string(s));
  }
  const auto t = core::trim_white_space(s);
  return t.empty() ? std::nullopt : std::optional<std::string>(std::string(t));
}

// Leaves out links to folders, so the listings built on it do not walk through a link into another
// tree.
bool is_real_dir(const fs::directory_entry& e) {
  std::error_code ec;
  return !e.is_symlink(ec) && e.is_directory(ec);
}

bool is_regular(const Path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool within(const Path& base, const Path& p) { return core::fs::is_path_within(base, p); }

// Leaves plain text bare and puts the rest in single quotes, where a shell expands nothing. A
// quote inside closes the string, adds an escaped quote and reopens it: a'b becomes 'a'\''b'.
// Empty text becomes '' so that it still counts as an argument.
std::string posix_quote_dir_arg(std::string_view arg) {
  const bool plain = std::all_of(arg.begin(), arg.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("-./:=_").find(c) != std::string_view::npos;
  });
  if (plain && !arg.empty()) {
    return std::string(arg);
  }
  std::string out = "'";
  for (char c : arg) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Size and modification time together stand for a file's content; a cached answer holds while both
// are equal.
struct Stamp {
  std::uintmax_t size = 0;
  fs::file_time_type time;
  bool operator==(const Stamp&) const = default;
};
struct TrajectoryEntry {
  Stamp db;
  // Absent when there was no -wal file at the time of the answer, so a -wal that appears later
  // makes the entry stale.
  std::optional<Stamp> wal;
  bool hidden = false;
};
struct TrajectoryCache {
  std::mutex mutex;  // guards `entries`
  // Keyed by the path text as the caller gave it. Pruning and forgetting must use the same
  // spelling to reach an entry.
  std::unordered_map<std::string, TrajectoryEntry> entries;
};
TrajectoryCache& trajectory_cache() {
  static TrajectoryCache cache;
  return cache;
}

// Leaves the error in `ec`, which lets is_hidden_trajectory tell a missing file from one it cannot
// inspect.
std::optional<Stamp> stamp_of(const Path& p, std::error_code& ec) {
  const auto size = fs::file_size(p, ec);
  if (ec) {
    return std::nullopt;
  }
  const auto time = fs::last_write_time(p, ec);
  if (ec) {
    return std::nullopt;
  }
  return Stamp{size, time};
}

// SQLite opens files lazily, so a connection can succeed on a database that cannot be read.
// Preparing this query forces the schema to be read; the zero timeout makes a locked database fail
// at once instead of waiting.
bool probe(database::Connection& conn) {
  conn.set_busy_timeout(0);
  return conn.prepare("SELECT 1 FROM sqlite_master LIMIT 1").has_value();
}

// A -wal file that is not empty (or whose state cannot be read) means an open writer.
bool wal_refuses(const Path& db) {
  std::error_code ec;
  const auto wal = sqlite_wal_path(db);
  const auto size = fs::file_size(wal, ec);
  if (ec) {
    return ec != std::errc::no_such_file_or_directory;
  }
  return size > 0;
}

}  // namespace

// Sorted because directory order is unspecified, and the order of stores decides which copy of a
// conversation wins. An unreadable folder gives an empty list, and an error midway keeps what was
// found so far.
std::vector<Path> sorted_subdirs(const Path& dir) {
  std::vector<Path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    return out;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      break;
    }
    if (is_real_dir(*it)) {
      out.push_back(it->path());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The order matters: agy_all_transcripts keeps the first copy of an id. The command-line store
// comes first, then its sibling folders, the private profiles under the application folder, and
// last the provider folders under the T3 homes.
std::vector<AgyStoreRoot> agy_store_roots(const AgyStoreInputs& in) {
  std::vector<AgyStoreRoot> out;
  const auto root = agy_config_dir(in.config_dir_override, in.home);
  const auto cli = agy_cli_dir(root);
  if (in.config_dir_override) {
    out.push_back({AgyStoreKind::ConfiguredCli, *in.config_dir_override, cli / "brain"});
  } else {
    out.push_back({AgyStoreKind::DefaultCli, std::nullopt, cli / "brain"});
  }
  for (const char* sibling : {"antigravity", "antigravity-ide", "antigravity-acp"}) {
    out.push_back({AgyStoreKind::External, std::nullopt, cli.parent_path() / sibling / "brain"});
  }
  if (!in.app_dir.empty()) {
    for (const auto& p : sorted_subdirs(in.app_dir / "agy")) {
      out.push_back({AgyStoreKind::PrivateProfile, p, p / "antigravity-cli" / "brain"});
    }
  }
  std::vector<Path> candidates;
  // T3CODE_HOME is ignored under a test home, so that a test does not read the real user's
  // sessions.
  if (!env_nonblank("TALLOWBY_TEST_HOME")) {
    if (auto t3 = env_nonblank("T3CODE_HOME")) {
      candidates.emplace_back(*t3);
    }
  }
  candidates.push_back(in.home / ".t3");
  std::vector<std::pair<Path, std::optional<Path>>> kept;
  for (const auto& c : candidates) {
    const auto canon = canonical_or_none(c);
    // Equal spelling or equal canonical path makes a duplicate, so T3CODE_HOME set to a link to
    // ~/.t3 does not list its stores twice. Homes that do not exist have no canonical path and are
    // compared by spelling alone.
    const bool dup = std::any_of(kept.begin(), kept.end(), [&](const auto& k) {
      return k.first == c || (canon && k.second && *canon == *k.second);
    });
    if (!dup) {
      kept.emplace_back(c, canon);
    }
  }
  for (const auto& [h, canon] : kept) {
    for (const char* sub : {"userdata", "dev"}) {
      for (const auto& e : sorted_subdirs(h / sub / "providers" / "antigravity")) {
        out.push_back({AgyStoreKind::External, std::nullopt, e / "antigravity-acp" / "brain"});
      }
    }
  }
  return out;
}

std::vector<Path> agy_brain_dirs(const AgyStoreInputs& in) {
  std::vector<Path> out;
  for (const auto& s : agy_store_roots(in)) {
    out.push_back(s.brain);
  }
  return out;
}

// The id goes in unquoted and must satisfy is_valid_agy_id. The folder option is quoted as one
// argument: a root of "/u/my dir" gives agy '--gemini_dir=/u/my dir' --conversation=ID. External
// stores have no resume command.
std::optional<std::string> agy_resume_command(const AgyStoreRoot& store, std::string_view id) {
  switch (store.kind) {
    case AgyStoreKind::DefaultCli:
      return fmt::format("agy --conversation={}", id);
    case AgyStoreKind::ConfiguredCli:
    case AgyStoreKind::PrivateProfile:
      return fmt::format(
          "agy {} --conversation={}",
          posix_quote_dir_arg("--gemini_dir=" + store.root.value_or(Path()).string()), id);
    case AgyStoreKind::External:
      return std::nullopt;
  }
  return std::nullopt;
}

// Allows just letters, digits and "-". As ids become file names and command arguments, this rules
// out "..", slashes, spaces and quotes.
bool is_valid_agy_id(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
  });
}

Path sqlite_wal_path(const Path& p) {
  auto out = p;
  out += "-wal";
  return out;
}

std::optional<Path> canonical_or_none(const Path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  if (ec) {
    return std::nullopt;
  }
  return c;
}

// The canonical path is used for the check alone: a transcript that resolves outside the brain
// folder through a link is refused, but the path returned is the one under `brain` as given.
// Without a canonical brain folder there is no answer.
std::optional<Path> agy_transcript_path(const Path& brain, const std::optional<Path>& canon_brain,
                                        std::string_view id) {
  auto p = brain / std::string(id) / ".system_generated" / "logs" / "transcript_full.jsonl";
  if (!is_regular(p) || !canon_brain) {
    return std::nullopt;
  }
  const auto c = canonical_or_none(p);
  if (!c || !within(*canon_brain, *c)) {
    return std::nullopt;
  }
  return p;
}

// Unlike agy_transcript_path, returns the resolved path. The containment check applies when
// `canon_base` is given.
std::optional<Path> agy_conversation_db_path(const Path& conversations,
                                             const std::optional<Path>& canon_base,
                                             std::string_view id) {
  const auto d = conversations / fmt::format("{}.db", id);
  if (!is_regular(d)) {
    return std::nullopt;
  }
  auto c = canonical_or_none(d);
  if (!c || (canon_base && !within(*canon_base, *c))) {
    return std::nullopt;
  }
  return c;
}

std::vector<std::pair<std::string, Path>> list_agy_conversation_dirs(
    const Path& brain, const std::optional<Path>& canon_brain) {
  std::vector<std::pair<std::string, Path>> out;
  std::error_code ec;
  fs::directory_iterator it(brain, ec);
  if (ec) {
    return out;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      break;
    }
    if (!is_real_dir(*it)) {
      continue;
    }
    const auto name = it->path().filename().string();
    // The name is checked before it is used to build the transcript path; folders that are not
    // conversations drop out here.
    if (!core::is_valid_utf8(name) || !is_valid_agy_id(name)) {
      continue;
    }
    if (auto t = agy_transcript_path(brain, canon_brain, name)) {
      out.emplace_back(name, std::move(*t));
    }
  }
  return out;
}

std::string agy_immutable_uri(const Path& absolute) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : absolute.string()) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out + "?immutable=1";
}

// Tries a normal read-only open first. That can fail on a database in WAL mode when SQLite cannot
// create the shared-memory file beside it. For that failure alone a second open in immutable mode
// follows, which needs no side files.
std::optional<database::Connection> open_agy_db(const Path& path) {
  auto conn = database::Connection::open(path, {.read_only = true, .uri = false});
  bool cant_open = false;
  if (conn) {
    if (probe(*conn)) {
      return std::move(*conn);
    }
    cant_open = conn->last_error_code() == 14;  // SQLITE_CANTOPEN
  } else {
    // There is no connection to ask for an error code here, so the message text decides.
    cant_open = conn.error().display().find("unable to open") != std::string::npos;
  }
  if (!cant_open || !is_regular(path)) {
    return std::nullopt;
  }
  // Immutable mode ignores locks and the WAL, so changes still waiting in a WAL would be missed
  // without notice. Such a database is given up instead.
  if (wal_refuses(path)) {
    return std::nullopt;
  }
  // When the path is a link, the WAL may lie beside the target, so that place is checked as well.
  if (auto canon = canonical_or_none(path); canon && *canon != path && wal_refuses(*canon)) {
    return std::nullopt;
  }
  std::error_code ec;
  const auto absolute = fs::absolute(path, ec);
  if (ec) {
    return std::nullopt;
  }
  auto immutable =
      database::Connection::open(agy_immutable_uri(absolute), {.read_only = true, .uri = true});
  if (!immutable || !probe(*immutable)) {
    return std::nullopt;
  }
  return std::move(*immutable);
}

// `complete` tells a caller whether the rows are the whole index. When the database or both
// queries fail, the result is returned as default-constructed.
AgyIndex read_agy_index(const Path& base) {
  AgyIndex out;
  auto conn = open_agy_db(base / "conversation_summaries.db");
  if (!conn) {
    return out;
  }
  auto stmt = conn->prepare(
      "SELECT conversation_id, title, workspace_uris, preview, last_modified_time, step_count, "
      "nesting_depth, agent_name FROM conversation_summaries");
  if (!stmt) {
    // For a table without the last three columns. Constants take their places, so the column
    // numbers below hold for both queries.
    stmt = conn->prepare(
        "SELECT conversation_id, title, workspace_uris, preview, last_modified_time, 1, 0, '' "
        "FROM conversation_summaries");
  }
  if (!stmt) {
    return out;
  }
  bool complete = true;
  for (;;) {
    auto more = stmt->step();
    if (!more) {
      complete = false;
      break;
    }
    if (!*more) {
      break;
    }
    const auto r = stmt->row();
    auto id = r.get_text(0);
    auto title = r.get_opt_text(1);
    auto uris = r.get_opt_text(2);
    auto preview = r.get_opt_text(3);
    auto modified = r.get_opt_text(4);
    auto steps = r.get_opt_i64(5);
    auto depth = r.get_opt_i64(6);
    auto agent = r.get_opt_text(7);
    // A column that cannot be read as its type drops the row and marks the index incomplete, but
    // reading goes on. A NULL is no failure and takes the default below, such as a step count of
    // 1.
    if (!id || !title || !uris || !preview || !modified || !steps || !depth || !agent) {
      complete = false;
      continue;
    }
    out.rows.push_back({std::move(*id), title->value_or(""), uris->value_or(""),
                        preview->value_or(""), modified->value_or(""), steps->value_or(1),
                        depth->value_or(0), agent->value_or("")});
  }
  out.complete = complete;
  return out;
}

// Answers from the cache while the stamps of the database and its WAL are unchanged. The mutex is
// not held while the database is read, so two threads may do the same work, but neither blocks the
// other on disk access.
bool is_hidden_trajectory(const Path& db) {
  std::error_code ec;
  // Taken before the read. If the file changes meanwhile, the answer is stored under the old stamp
  // and the next call reads again.
  auto db_stamp = stamp_of(db, ec);
  std::optional<Stamp> wal_stamp;
  bool cacheable = db_stamp.has_value();
  if (cacheable) {
    wal_stamp = stamp_of(sqlite_wal_path(db), ec);
    // No WAL is a normal state and can be cached; any other error means the state is unknown, so
    // the cache is bypassed.
    if (!wal_stamp && ec != std::errc::no_such_file_or_directory) {
      cacheable = false;
    }
  }
  auto& cache = trajectory_cache();
  if (cacheable) {
    std::lock_guard lock(cache.mutex);
    if (auto it = cache.entries.find(db.string());
        it != cache.entries.end() && it->second.db == *db_stamp && it->second.wal == wal_stamp) {
      return it->second.hidden;
    }
  }
  bool hidden = false;
  {
    auto conn = open_agy_db(db);
    if (!conn) {
      // Not cached, so a database that is only briefly unavailable is tried again on the next
      // call.
      return false;
    }
    auto v = conn->query_row_optional("SELECT trajectory_type FROM trajectory_meta LIMIT 1", {},
                                      [](const database::Row& r) { return r.get_opt_i64(0); });
    if (v) {
      // Three layers are unwrapped: the query worked, a row exists, and its value is not NULL.
      hidden = *v && **v && ***v == 22;
    } else if (v.error().display().find("no such") == std::string::npos) {
      return false;
    }
  }
  if (cacheable) {
    std::lock_guard lock(cache.mutex);
    cache.entries[db.string()] = TrajectoryEntry{*db_stamp, wal_stamp, hidden};
  }
  return hidden;
}

// Removes entries under `key` that the caller did not meet, which keeps the cache from growing
// with deleted databases. Entries outside `key` stay, since the caller's scan says nothing about
// them.
void prune_trajectory_cache(const Path& key, const std::set<Path>& met) {
  auto& cache = trajectory_cache();
  std::lock_guard lock(cache.mutex);
  std::erase_if(cache.entries, [&](const auto& e) {
    const Path p(e.first);
    return within(key, p) && !met.contains(p);
  });
}

void forget_trajectory(const Path& db) {
  auto& cache = trajectory_cache();
  std::lock_guard lock(cache.mutex);
  cache.entries.erase(db.string());
}

namespace {

// Each non-blank line of a transcript that parses as JSON, with the line as read.
Status for_each_transcript_value(
    const Path& transcript,
    const std::function<void(const core::SessionLine& line, json::Value value)>& each) {
  auto error = [](std::string text) {
    return fail(AppError::message(fmt::format("Cannot read Antigravity transcript: {}", text)));
  };
  std::ifstream in;
  if (auto ec = core::fs::open_regular_stream(transcript, in)) {
    return error(fmt::format("Failed to open session file: {}", ec.message()));
  }
  core::LineReader reader(in);
  for (;;) {
    auto next = reader.next_line();
    if (!next) {
      return error(fmt::format("Failed to read session file: {}", next.error().display()));
    }
    if (!*next) {
      return {};
    }
    const auto& line = **next;
    const auto trimmed = core::trim_ascii_space(line.bytes);
    if (trimmed.empty()) {
      continue;
    }
    // A line that does not parse, such as a last line still being written, is skipped and does not
    // fail the transcript.
    if (auto v = json::parse(trimmed)) {
      each(line, std::move(*v));
    }
  }
}

}  // namespace

// Gives one record per step, in step order. A later line for the same step replaces the earlier
// one: steps 0, 2, 1, 2 give 0, 1 and the second 2. Offset and length keep each record tied to its
// line in the file.
Result<std::vector<AgyTranscriptRecord>> agy_transcript_records(const Path& transcript) {
  std::map<std::uint64_t, AgyTranscriptRecord> by_step;
  TRY_VOID(for_each_transcript_value(transcript, [&](const core::SessionLine& line, json::Value v) {
    if (!v.is_object()) {
      return;
    }
    const auto* step = json::find_member(v, "step_index");
    // Negative numbers are refused before the conversion below, which would turn -1 into the
    // largest step number.
    if (step == nullptr || !step->is_number_integer() ||
        (!step->is_number_unsigned() && step->get<std::int64_t>() < 0)) {
      return;
    }
    const auto idx = step->get<std::uint64_t>();
    by_step[idx] = AgyTranscriptRecord{idx, line.offset, line.length, std::move(v)};
  }));
  std::vector<AgyTranscriptRecord> out;
  out.reserve(by_step.size());
  for (auto& [_, r] : by_step) {
    out.push_back(std::move(r));
  }
  return out;
}

// Keeps file order, repeated steps and values that are not objects, so functions fed from it must
// check for an object themselves.
Result<std::vector<json::Value>> read_agy_transcript_lines(const Path& transcript) {
  std::vector<json::Value> out;
  TRY_VOID(for_each_transcript_value(
      transcript, [&](const core::SessionLine&, json::Value v) { out.push_back(std::move(v)); }));
  return out;
}

// Takes the text between the first tag pair, trimmed; without a complete pair the input is used.
// If that begins with the T3 instructions block, the request inside the `<user_request>` tags
// after the block is returned instead. Plain text that matches neither form comes back untrimmed.
std::string strip_user_request(std::string_view text) {
  std::string request;
  bool wrapped = false;
  if (const auto open = text.find("<USER_REQUEST>"); open != std::string_view::npos) {
    const auto start = open + 14;
    if (const auto close = text.find("</USER_REQUEST>", start); close != std::string_view::npos) {
      request = std::string(core::trim_white_space(text.substr(start, close - start)));
      wrapped = true;
    }
  }
  if (!wrapped) {
    request = std::string(core::trim_white_space(text));
  }
  constexpr std::string_view kT3 = "<t3_code_instructions>";
  if (core::code_point_count(request) > 21 && request.starts_with(kT3)) {
    const auto end = request.find("</t3_code_instructions>");
    // Searched from the end of the instructions, so a tag mentioned inside them is not taken for
    // the request.
    const auto open =
        end == std::string::npos ? std::string::npos : request.find("<user_request>", end);
    const auto close =
        open == std::string::npos ? std::string::npos : request.find("</user_request>", open);
    if (close != std::string::npos) {
      return std::string(
          core::trim_white_space(std::string_view(request).substr(open + 14, close - open - 14)));
    }
    if (request == kT3) {
      return "";
    }
  }
  return wrapped ? request : std::string(text);
}

std::optional<std::string> first_user_request(const std::vector<AgyTranscriptRecord>& records) {
  for (const auto& r : records) {
    const auto* type = json::find_string(r.value, "type");
    const auto* content = json::find_string(r.value, "content");
    if (type == nullptr || *type != "USER_INPUT" || content == nullptr) {
      continue;
    }
    // Trimmed again because unwrapped text comes back as it was. A request that ends up empty is
    // passed over for the next one.
    auto req = std::string(core::trim_white_space(strip_user_request(*content)));
    if (!req.empty()) {
      return req;
    }
  }
  return std::nullopt;
}

// Takes what follows the first " to " after "Model Selection". From "Model Selection from A to B
// 2.5. Done" it gives "B 2.5": the end is a dot followed by a space, so the dot in a version does
// not cut the name. A newline and then a backtick are tried when there is no such dot, and "None"
// counts as no model.
std::optional<std::string> model_from_selection_notice(std::string_view text) {
  const auto sel = text.find("Model Selection");
  if (sel == std::string_view::npos) {
    return std::nullopt;
  }
  const auto to = text.find(" to ", sel + 15);
  if (to == std::string_view::npos) {
    return std::nullopt;
  }
  auto rest = text.substr(to + 4);
  auto end = rest.find(". ");
  if (end == std::string_view::npos) {
    end = rest.find('\n');
  }
  if (end == std::string_view::npos) {
    end = rest.find('`');
  }
  auto cand = core::trim_white_space(rest.substr(0, end));
  while (!cand.empty() && cand.front() == '.') {
    cand.remove_prefix(1);
  }
  while (!cand.empty() && cand.back() == '.') {
    cand.remove_suffix(1);
  }
  cand = core::trim_white_space(cand);
  if (cand.empty() || core::ascii_lower(cand) == "none") {
    return std::nullopt;
  }
  return std::string(cand);
}

// Keeps the first eight characters that are neither ":" nor white space, counted as code points so
// that none is split. "agent:ab cd" gives "subagent-agentabc"; an id with nothing left gives
// "subagent".
std::string subagent_label(std::string_view id) {
  std::string kept;
  std::size_t count = 0;
  const auto t = core::trim_white_space(id);
  for (std::size_t i = 0; i < t.size() && count < 8;) {
    const auto ch = core::decode_utf8(t, i);
    if (t[i] != ':' && !core::is_white_space(ch.code_point)) {
      kept += t.substr(i, ch.len);
      ++count;
    }
    i += ch.len;
  }
  return kept.empty() ? "subagent" : "subagent-" + kept;
}

std::vector<std::pair<std::string, Path>> agy_all_transcripts(const AgyStoreInputs& in) {
  std::vector<std::pair<std::string, Path>> out;
  std::set<std::string> seen;
  for (const auto& brain : agy_brain_dirs(in)) {
    for (auto& [id, path] : list_agy_conversation_dirs(brain, canonical_or_none(brain))) {
      // The first store that holds an id wins, in the order of agy_store_roots.
      if (seen.insert(id).second) {
        out.emplace_back(id, std::move(path));
      }
    }
  }
  return out;
}

// Does not merge repeated ids: a conversation with databases in two stores is listed twice.
std::vector<std::pair<std::string, Path>> agy_all_conversation_dbs(const AgyStoreInputs& in) {
  std::vector<std::pair<std::string, Path>> out;
  for (const auto& brain : agy_brain_dirs(in)) {
    if (!brain.has_parent_path()) {
      continue;
    }
    // The databases lie beside `brain`, not in it. The canonical parent is both the starting point
    // and the limit for links.
    const auto base = canonical_or_none(brain.parent_path());
    if (!base) {
      continue;
    }
    const auto conversations = *base / "conversations";
    std::error_code ec;
    fs::directory_iterator it(conversations, ec);
    if (ec) {
      continue;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) {
        break;
      }
      const auto& p = it->path();
      const auto stem = p.stem().string();
      if (p.extension() != ".db" || !core::is_valid_utf8(stem) || !is_valid_agy_id(stem)) {
        continue;
      }
      if (auto db = agy_conversation_db_path(conversations, base, stem)) {
        out.emplace_back(stem, std::move(*db));
      }
    }
  }
  return out;
}

std::optional<std::int64_t> agy_record_time(const json::Value& record) {
  if (!record.is_object()) {
    return std::nullopt;
  }
  return core::json_timestamp_millis(json::find_member(record, "created_at"));
}

std::optional<std::uint64_t> agy_completed_planner_step(const json::Value& record) {
  if (!record.is_object()) {
    return std::nullopt;
  }
  const auto* type = json::find_string(record, "type");
  const auto* status = json::find_string(record, "status");
  const auto* step = json::find_member(record, "step_index");
  // A response still in progress has another status and gives none, so its unfinished counts are
  // not used.
  if (type == nullptr || *type != "PLANNER_RESPONSE" || status == nullptr || *status != "DONE" ||
      step == nullptr || !step->is_number_unsigned()) {
    return std::nullopt;
  }
  return step->get<std::uint64_t>();
}

std::vector<std::uint64_t> agy_completed_planner_steps(const std::vector<json::Value>& records) {
  std::vector<std::uint64_t> out;
  for (const auto& r : records) {
    if (auto step = agy_completed_planner_step(r)) {
      out.push_back(*step);
    }
  }
  return out;
}

// Each count stands at the index of its name. A missing, negative or fractional value gives 0.
std::array<std::uint64_t, 4> agy_step_token_counts(const json::Value& record,
                                                   const std::array<std::string_view, 4>& names) {
  std::array<std::uint64_t, 4> out{};
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto* v = record.is_object() ? json::find_member(record, names[i]) : nullptr;
    out[i] = v != nullptr && v->is_number_unsigned() ? v->get<std::uint64_t>() : 0;
  }
  return out;
}

std::optional<AgyStepUsage> agy_step_usage(const json::Value& record) {
  const auto step = agy_completed_planner_step(record);
  if (!step) {
    return std::nullopt;
  }
  // The order of the names must match the indexes used below.
  const auto counts = agy_step_token_counts(
      record, {"input_tokens", "output_tokens", "cache_read_tokens", "cache_write_tokens"});
  AgyStepUsage u;
  u.input_tokens = counts[0];
  u.output_tokens = counts[1];
  u.cache_read_tokens = counts[2];
  u.cache_write_tokens = counts[3];
  if (const auto* m = json::find_string(record, "model")) {
    const auto t = core::trim_white_space(*m);
    if (!t.empty()) {
      u.model = std::string(t);
    }
  }
  u.step_index = *step;
  // Milliseconds become whole seconds, so 5999 gives 5; a record without a readable time gets 0.
  u.time = agy_record_time(record).value_or(0) / 1000;
  return u;
}

}  // namespace tallowby::tools::antigravity
