/*
 * Describes a transcript without reading all of it: the first lines give the id, folder, creation
 * time and first prompt, and the last lines give the latest activity, title and text. Facts from
 * the head gather in one HeadFacts, which a second, longer pass goes on filling when the folder is
 * still unknown. A folder recorded by a late relocation record outranks the one from the head.
 * Scanning collects the files and hands them to the cache with the same parser that deletion runs
 * again, so the id checked before a delete is derived just as the listed one was.
 */
#include "session_manager/providers/claude/listing.hpp"

#include <fstream>

#include "core/fs.hpp"
#include "session_manager/providers/blocks.hpp"
#include "session_manager/text.hpp"

namespace tallowby::session_manager::providers::claude {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kHeadLines = 10;
constexpr std::size_t kExtendedLines = 190;
constexpr std::uint64_t kRelocationWindow = 65536;
constexpr std::string_view kSnapshotPrefix = R"({"type":"file-history-snapshot",)";

bool excluded_name(std::string_view name) {
  return name == "journal.jsonl" || (name.size() > 5 && name.starts_with("agent-"));
}

const std::string* string_member(const json::Value& v, std::string_view key) {
  return json::find_string(v, key);
}

std::string message_text(const json::Value& record) {
  const auto* message = json::find_member(record, "message");
  if (message == nullptr || !message->is_object()) {
    return {};
  }
  const auto* content = json::find_member(*message, "content");
  return content == nullptr ? std::string() : json_content_text(*content);
}

// Expects text already trimmed, since the prefix tests miss a tag that has white space before it.
bool usable_text(std::string_view trimmed) {
  return !trimmed.empty() && !trimmed.starts_with("<command-name>") &&
         !is_local_command_noise(trimmed);
}

// Facts gathered line by line in file order. Titles are overwritten by later lines, so the newest
// one read wins, while id, folder, creation time and prompt keep the first value found. The same
// object can therefore be passed on to the extended pass without losing what it holds.
struct HeadFacts {
  std::optional<std::string> ai_title;
  std::optional<std::string> custom_title;
  std::optional<std::string> session_id;
  std::optional<std::string> cwd;
  std::optional<std::int64_t> created;
  std::optional<std::string> prompt;

  void take(std::string_view line) {
    std::string lossy;
    // Invalid UTF-8 is replaced before parsing, so a few damaged bytes do not cost the whole
    // record. A line that is still no JSON object is ignored.
    auto v = json::parse(utf8_lossy_view(line, lossy));
    if (!v || !v->is_object()) {
      return;
    }
    const auto* type = string_member(*v, "type");
    if (type && *type == "ai-title") {
      if (const auto* t = string_member(*v, "aiTitle"); t && !trim_white_space(*t).empty()) {
        ai_title = std::string(trim_white_space(*t));
      }
    }
    if (type && *type == "custom-title") {
      if (const auto* t = string_member(*v, "customTitle"); t && !trim_white_space(*t).empty()) {
        custom_title = std::string(trim_white_space(*t));
      }
    }
    if (!session_id) {
      if (const auto* s = string_member(*v, "sessionId")) {
        session_id = *s;
      }
    }
    if (!cwd) {
      if (const auto* c = string_member(*v, "cwd"); c && !trim_white_space(*c).empty()) {
        cwd = *c;
      }
    }
    if (!created) {
      created = core::json_timestamp_millis(json::find_member(*v, "timestamp"));
    }
    if (!prompt) {
      bool user = type && *type == "user";
      if (!user) {
        const auto* m = json::find_member(*v, "message");
        const auto* role = m && m->is_object() ? string_member(*m, "role") : nullptr;
        user = role && *role == "user";
      }
      if (user) {
        const auto text = message_text(*v);
        const auto t = trim_white_space(text);
        // A command or notification leaves the prompt unset, so the next user record gets its
        // chance to supply it.
        if (usable_text(t)) {
          prompt = std::string(t);
        }
      }
    }
  }
};

// Searches the last 65536 bytes from the end, so the newest relocation wins. Failing to open or
// read gives nothing rather than an error, and the caller then falls back to the folder from the
// head.
std::optional<std::string> relocated_cwd(const Path& path) {
  std::ifstream in;
  if (core::fs::open_regular_stream(path, in)) {
    return std::nullopt;
  }
  in.seekg(0, std::ios::end);
  const auto size = static_cast<std::uint64_t>(in.tellg());
  const auto start = size > kRelocationWindow ? size - kRelocationWindow : 0;
  in.seekg(static_cast<std::streamoff>(start));
  std::string bytes(size - start, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!in) {
    return std::nullopt;
  }
  const auto text = utf8_lossy(bytes);
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(nl + 1);
  }
  // A window that starts inside the file probably cuts a line in two: with 100000 bytes it starts
  // at byte 34464. The first piece is dropped because it may be only the end of a record.
  if (size > kRelocationWindow && !lines.empty()) {
    lines.erase(lines.begin());
  }
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    // A cheap text search comes before the JSON parse, so only lines that mention the word are
    // parsed. The type is still checked afterwards, since the word can also stand inside message
    // text.
    if (it->find("\"relocated\"") == std::string_view::npos) {
      continue;
    }
    auto v = json::parse(*it);
    if (!v || !v->is_object()) {
      continue;
    }
    const auto* type = string_member(*v, "type");
    const auto* cwd = string_member(*v, "relocatedCwd");
    if (type && *type == "relocated" && cwd && !trim_white_space(*cwd).empty()) {
      return std::string(trim_white_space(*cwd));
    }
  }
  return std::nullopt;
}

Status read_extended_head(const Path& path, HeadFacts& facts) {
  std::ifstream in;
  if (const auto ec = core::fs::open_regular_stream(path, in)) {
    return fail(AppError::io(path.string(), ec));
  }
  std::string line;
  // These lines were already given to the same facts by the caller, so they are read and thrown
  // away.
  for (std::size_t i = 0; i < kHeadLines && std::getline(in, line); ++i) {
  }
  for (std::size_t n = 0; n < kExtendedLines && (!facts.cwd || !facts.prompt); ++n) {
    if (!std::getline(in, line)) {
      // The end of the file is a normal stop; only a stream error makes the pass fail.
      if (in.bad()) {
        return fail(AppError::io(path.string(), std::error_code(EIO, std::generic_category())));
      }
      break;
    }
    if (line.ends_with('\r')) {
      line.pop_back();
    }
    // Snapshot records are recognised by their opening bytes and skipped before the cost of
    // parsing them.
    if (std::string_view(line).substr(0, kSnapshotPrefix.size()) == kSnapshotPrefix) {
      continue;
    }
    facts.take(line);
  }
  return {};
}

}  // namespace

bool is_local_command_noise(std::string_view text) {
  return text.find("<local-command-caveat>") != std::string_view::npos ||
         text.starts_with("<local-command-stdout>") || text.starts_with("<local-command-stderr>") ||
         text.starts_with("<task-notification>");
}

void collect_claude_transcripts(const Path& dir, bool& incomplete, std::vector<Path>& out) {
  collect_files_recursive(
      dir, incomplete, [](const Path& p) { return p.extension() == ".jsonl"; }, out);
}

// An empty optional means the file is not a session to list, which differs from an error while
// reading it. Excluded names and a file stem that is not valid UTF-8 when it is needed as the id
// both end this way.
Result<std::optional<SessionMeta>> parse_claude_session_meta(const Path& path) {
  const auto name = path.filename().string();
  if (excluded_name(name)) {
    return std::optional<SessionMeta>{};
  }
  auto lines = TRY(read_head_tail_lines(path, kHeadLines, 30));
  const auto relocated = relocated_cwd(path);
  HeadFacts head;
  for (const auto& l : lines.head) {
    head.take(l);
  }
  // Fewer than ten head lines means the file has no more to offer, so the longer pass runs only
  // when the head is full and the folder is missing.
  if (lines.head.size() == kHeadLines && !head.cwd) {
    TRY_VOID(read_extended_head(path, head));
  }
  std::optional<std::int64_t> last_active;
  std::optional<std::string> tail_title;
  std::optional<std::string> last_text;
  // Walks from the newest line back and stops once all three facts are known, so each holds its
  // latest value within the tail.
  for (auto it = lines.tail.rbegin();
       it != lines.tail.rend() && !(last_active && tail_title && last_text); ++it) {
    auto v = json::parse(*it);
    if (!v || !v->is_object()) {
      continue;
    }
    if (!last_active) {
      last_active = core::json_timestamp_millis(json::find_member(*v, "timestamp"));
    }
    const auto* type = string_member(*v, "type");
    if (!tail_title && type && *type == "custom-title") {
      if (const auto* t = string_member(*v, "customTitle"); t && !trim_white_space(*t).empty()) {
        tail_title = std::string(trim_white_space(*t));
      }
    }
    if (!last_text) {
      // A meta record still counts for the time and title read above; only its text is kept out of
      // the summary.
      const auto* meta = json::find_member(*v, "isMeta");
      if (meta && meta->is_boolean() && meta->get<bool>()) {
        continue;
      }
      auto text = message_text(*v);
      if (usable_text(trim_white_space(text))) {
        last_text = std::move(text);
      }
    }
  }
  SessionMeta m;
  m.provider_id = "claude";
  if (head.session_id) {
    m.session_id = *head.session_id;
  } else {
    const auto stem = path.stem().string();
    if (!is_valid_utf8(stem)) {
      return std::optional<SessionMeta>{};
    }
    m.session_id = stem;
  }
  m.project_dir = relocated ? relocated : head.cwd;
  // A title set by the user comes first, the tail's before the head's because it is newer. Then
  // follow the first prompt and the generated title, and after the loop the project folder.
  for (const auto* t : {&tail_title, &head.custom_title, &head.prompt, &head.ai_title}) {
    if (*t) {
      m.title = truncate_chars(**t, 80);
      break;
    }
  }
  if (!m.title && m.project_dir) {
    if (auto seg = split_path_segments(*m.project_dir); seg && !seg->empty()) {
      m.title = *seg;
    }
  }
  if (last_text) {
    m.summary = truncate_chars(*last_text, 160);
  }
  m.created_at = head.created;
  m.last_active_at = last_active;
  m.source_path = path.string();
  m.resume_command = "claude --resume " + resume_id_argument(m.session_id);
  return std::optional<SessionMeta>(std::move(m));
}

ScanCache& claude_scan_cache() {
  // Created on the first call and shared by all later callers in the process.
  static ScanCache cache;
  return cache;
}

std::vector<SessionMeta> scan_claude_sessions(const Path& projects_dir, ScanCache& cache,
                                              bool& incomplete) {
  std::vector<Path> files;
  collect_claude_transcripts(projects_dir, incomplete, files);
  return scan_files_cached(cache, files, incomplete, parse_claude_session_meta);
}

// Parses the file again instead of relying on the caller's listing, so a file whose id no longer
// matches is left alone. Excluded files are refused too, because they yield no metadata.
Result<bool> delete_claude_session(const Path& source, const std::string& session_id) {
  auto meta = parse_claude_session_meta(source);
  if (!meta || !*meta) {
    return fail(AppError::message(
        fmt::format("Failed to parse Claude session metadata: {}", source.string())));
  }
  if ((*meta)->session_id != session_id) {
    return fail(AppError::message(fmt::format("Claude session ID mismatch: expected {}, found {}",
                                              session_id, (*meta)->session_id)));
  }
  // With an empty stem the joined path would name the parent folder itself, and the removal would
  // then be aimed at that.
  if (!source.stem().empty()) {
    const auto sidecar = source.parent_path() / source.stem();
    std::error_code ec;
    (void)fs::symlink_status(sidecar, ec);
    // Only a missing sidecar may be passed over. Any other failure stops here with the transcript
    // still in place, so the session stays listed and the deletion can be repeated.
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return fail(AppError::message(fmt::format("Failed to delete Claude session sidecar {}: {}",
                                                sidecar.string(), os_error_text(ec))));
    }
    if (!ec) {
      if (auto err = remove_path_no_follow(sidecar)) {
        return fail(AppError::message(fmt::format("Failed to delete Claude session sidecar {}: {}",
                                                  sidecar.string(), os_error_text(err))));
      }
    }
  }
  std::error_code ec;
  // remove returns false without an error when the file is already gone, and that is reported as a
  // failure as well.
  if (!fs::remove(source, ec) || ec) {
    return fail(AppError::message(fmt::format("Failed to delete Claude session file {}: {}",
                                              source.string(), os_error_text(ec))));
  }
  return true;
}

}  // namespace tallowby::session_manager::providers::claude
