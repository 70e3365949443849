/*
 * Reads a session database inside a WSL distribution by way of a Python program embedded as text.
 * A UNC path is split into a distribution and a Linux path, which together with a JSON request
 * become the argument list for the reader. The reader's standard output comes back as lines that
 * each hold a JSON string; the lines are joined and the result is parsed a second time as the real
 * answer. Failures in the process, the framing or the answer become errors with their own wording.
 */
#include "session_manager/hermes_wsl.hpp"

#include "platform/spawn.hpp"
#include "session_manager/text.hpp"

namespace tallowby::session_manager {

// The argument order is fixed: argv[1] is the database, argv[2] the request. The scan is bounded
// to the 500 sessions with the highest rowid. BEGIN keeps the reads of one request on one
// snapshot, so the length checked in cell still holds when the value is fetched. A column name
// cannot be a bound parameter, hence the closed list of three before it is joined into the SQL.
// as_rows turns blobs into None because JSON cannot carry them. The answer is emitted only after
// the connection closes, and an exception ends in stderr text and status 1.
const std::string_view kHermesWslReaderSource = R"PY(
"""Performs fixed read-only Hermes session database operations; never run through a shell."""
import json
import pathlib
import sqlite3
import sys

PIECE = 128 * 1024
BLOBS = (bytes, bytearray, memoryview)


def visible_clause(conn):
    cols = {row[1] for row in conn.execute("PRAGMA table_info(messages)")}
    if "active" not in cols:
        return "1=1"
    if "compacted" not in cols:
        return "active=1"
    return "(active=1 OR compacted=1)"


def as_rows(cursor):
    out = []
    for row in cursor:
        out.append({k: (None if isinstance(row[k], BLOBS) else row[k]) for k in row.keys()})
    return out


def has_messages(conn):
    found = conn.execute(
        "SELECT 1 FROM sqlite_master WHERE type='table' AND name='messages'").fetchone()
    return found is not None


def scan(conn):
    selection = "SELECT id FROM sessions ORDER BY rowid DESC LIMIT 500"
    sessions = as_rows(conn.execute("SELECT * FROM sessions ORDER BY rowid DESC LIMIT 500"))
    first, last = [], []
    if has_messages(conn):
        vis = visible_clause(conn)
        first = as_rows(conn.execute(
            "SELECT m.session_id AS session_id, m.content AS content FROM messages m JOIN "
            "(SELECT MIN(id) AS edge FROM messages WHERE role='user' AND " + vis +
            " AND session_id IN (" + selection + ") GROUP BY session_id) e ON m.id=e.edge"))
        last = as_rows(conn.execute(
            "SELECT m.session_id AS session_id, m.content AS content FROM messages m JOIN "
            "(SELECT MAX(id) AS edge FROM messages WHERE role IN ('user','assistant') "
            "AND content IS NOT NULL AND content<>'' AND " + vis +
            " AND session_id IN (" + selection + ") GROUP BY session_id) e ON m.id=e.edge"))
    return {"sessions": sessions, "first": first, "last": last}


def messages(conn, request):
    return as_rows(conn.execute(
        "SELECT * FROM messages WHERE session_id=? AND " + visible_clause(conn) +
        " ORDER BY id ASC", (request.get("session_id"),)))


def cell(conn, request):
    column = request.get("column")
    if column not in ("content", "reasoning", "tool_calls"):
        raise RuntimeError("Unsupported Hermes content column")
    key = (request.get("id"), request.get("session_id"))
    size = conn.execute("SELECT length(CAST(" + column + " AS BLOB)) FROM messages "
                        "WHERE id=? AND session_id=?", key).fetchone()
    if size is None:
        raise RuntimeError("Hermes content is no longer available")
    if size[0] is not None and size[0] > int(request.get("max_bytes")):
        raise RuntimeError("Hermes content is too large")
    row = conn.execute("SELECT " + column + " FROM messages WHERE id=? AND session_id=?",
                       key).fetchone()
    if row is None:
        raise RuntimeError("Hermes content is no longer available")
    value = row[0]
    if isinstance(value, BLOBS):
        value = bytes(value).decode("utf-8", "replace")
    if not isinstance(value, str):
        raise RuntimeError("Hermes content is not text")
    return value


def emit(response):
    out = sys.stdout
    for chunk in json.JSONEncoder(ensure_ascii=False).iterencode(response):
        for start in range(0, len(chunk), PIECE):
            out.write(json.dumps(chunk[start:start + PIECE], ensure_ascii=False))
            out.write("\n")
    out.flush()


def main():
    sys.stdout.reconfigure(encoding="utf-8")
    request = json.loads(sys.argv[2])
    uri = pathlib.Path(sys.argv[1]).as_uri() + "?mode=ro"
    conn = sqlite3.connect(uri, uri=True, timeout=2.0, isolation_level=None)
    conn.row_factory = sqlite3.Row
    conn.text_factory = lambda b: b.decode("utf-8", "replace")
    try:
        conn.execute("PRAGMA query_only=ON")
        conn.execute("BEGIN")
        operation = request.get("operation")
        if operation == "scan":
            response = scan(conn)
        elif operation == "messages":
            response = messages(conn, request)
        elif operation == "cell":
            response = cell(conn, request)
        else:
            raise RuntimeError("Unsupported Hermes read operation")
    finally:
        if conn.in_transaction:
            conn.rollback()
        conn.close()
    emit(response)


try:
    main()
except Exception as error:
    sys.stderr.write(str(error) + "\n")
    sys.exit(1)
)PY";

namespace {

constexpr std::string_view kFrameError = "Hermes WSL frame exceeds its limit or is incomplete";

// Windows compares server names without regard to case, so "WSL.LOCALHOST" must match too.
bool is_server_name(std::string_view s) {
  return core::ascii_iequals(s, "wsl.localhost") || core::ascii_iequals(s, "wsl$");
}

// Empty parts are kept, so a doubled or trailing backslash shows up as an empty string that the
// caller can refuse. The result has at least one part, even for empty input.
std::vector<std::string_view> split_backslashes(std::string_view s) {
  std::vector<std::string_view> out;
  while (true) {
    const auto at = s.find('\\');
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) {
      return out;
    }
    s.remove_prefix(at + 1);
  }
}

}  // namespace

std::optional<WslPath> split_wsl_unc_path(std::string_view path) {
  constexpr std::string_view kLong = "\\\\?\\UNC\\";
  if (!is_valid_utf8(path)) {
    return std::nullopt;
  }
  // The long prefix must be tested first, because it also begins with two backslashes; the shorter
  // branch would then take "?" for the server name.
  if (path.size() > 7 && path.starts_with(kLong)) {
    path.remove_prefix(kLong.size());
  } else if (path.starts_with("\\\\")) {
    path.remove_prefix(2);
  } else {
    return std::nullopt;
  }
  const auto parts = split_backslashes(path);
  // Three parts mean at least one component after the distribution, so linux_path cannot be empty.
  // A leading '-' is refused because the name becomes a command argument of its own and could be
  // read as an option.
  if (parts.size() < 3 || !is_server_name(parts[0]) || parts[1].empty() ||
      parts[1].starts_with('-')) {
    return std::nullopt;
  }
  WslPath out{std::string(parts[1]), std::string()};
  for (std::size_t i = 2; i < parts.size(); ++i) {
    if (parts[i].empty() || parts[i] == "." || parts[i] == "..") {
      return std::nullopt;
    }
    out.linux_path += '/';
    out.linux_path += parts[i];
  }
  return out;
}

bool is_hermes_wsl_db_path(std::string_view path) { return split_wsl_unc_path(path).has_value(); }

// The database and request must follow the source, where the script looks for them. --exec starts
// the command without a shell, so the source and JSON need no quoting. The 8 seconds inside the
// distribution are shorter than the 10 seconds of kHermesReaderTimeout, so the inner process
// normally stops first.
std::vector<std::string> hermes_wsl_command_args(const WslPath& path, const json::Value& request) {
  return {"--distribution",
          path.distribution,
          "--exec",
          "timeout",
          "8s",
          "python3",
          "-I",
          "-c",
          std::string(kHermesWslReaderSource),
          path.linux_path,
          json::dump_compact(request)};
}

// The two lines "[1," and "2]", each a quoted JSON string, join to the text [1,2]. Empty output
// gives empty text, which the caller's JSON parse then rejects.
Result<std::string> decode_hermes_wsl_frames(std::string_view output) {
  std::string joined;
  while (!output.empty()) {
    const auto nl = output.find('\n');
    // A last line without its newline counts as cut off. The limit includes the newline. A piece
    // of 131,072 characters takes at most 524,288 bytes of UTF-8 plus quotes and newline, so the
    // reader's own frames stay below it.
    if (nl == std::string_view::npos || nl + 1 > kHermesFrameLineLimit) {
      return fail(AppError::message(std::string(kFrameError)));
    }
    auto piece = json::parse(output.substr(0, nl));
    if (!piece) {
      return fail(AppError::message(piece.error().display()));
    }
    if (!piece->is_string()) {
      return fail(AppError::message("frame is not a JSON string"));
    }
    joined += piece->get_ref<const std::string&>();
    output.remove_prefix(nl + 1);
  }
  return joined;
}

// Overwrites whatever timeout the caller set; the run is taken by value, so the caller's copy is
// unchanged.
Result<json::Value> run_hermes_reader_process(platform::CapturedRun run) {
  run.timeout = kHermesReaderTimeout;
  auto out = platform::run_captured(run);
  if (!out) {
    if (out.error().code == std::errc::timed_out) {
      return fail(AppError::message("Hermes WSL reader timed out"));
    }
    return fail(AppError::message(
        fmt::format("Failed to start Hermes WSL reader: {}", out.error().display())));
  }
  // The script's exceptions arrive here through status 1 and stderr, as does an expired "timeout",
  // which exits with 124. The stderr bytes may not be UTF-8, so they are converted before they
  // enter the message.
  if (out->status != 0) {
    return fail(AppError::message(fmt::format("Hermes WSL read failed (python3 is required): {}",
                                              trim_white_space(utf8_lossy(out->stderr_text)))));
  }
  auto text = decode_hermes_wsl_frames(out->stdout_text);
  if (!text) {
    return fail(
        AppError::message(fmt::format("Invalid Hermes WSL response: {}", text.error().display())));
  }
  auto value = json::parse(*text);
  if (!value) {
    return fail(
        AppError::message(fmt::format("Invalid Hermes WSL response: {}", value.error().display())));
  }
  return std::move(*value);
}

Result<json::Value> run_hermes_wsl_reader(std::string_view database_path,
                                          const json::Value& request) {
  auto path = split_wsl_unc_path(database_path);
  if (!path) {
    return fail(AppError::message("Invalid Hermes WSL database path"));
  }
  // Linux has no wsl.exe, so no distribution can be started for `hermes_wsl_command_args`.
  (void)request;
  return fail(AppError::message("Failed to start Hermes WSL reader: no distribution"));
}

}  // namespace tallowby::session_manager
