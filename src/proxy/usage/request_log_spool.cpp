/*
 * Turns request-log rows into JSON lines and back, and keeps them in one size-bounded file in the
 * database's folder. An append serialises rows and adds them at the end; a read splits the file
 * and parses it line by line; a rewrite replaces the whole content with the rows it is given. The
 * drop counter and the full-spool flag are shared by these calls. No function here takes the lock
 * itself, so the caller holds it from a read through the following rewrite; a row appended between
 * the two would otherwise be lost.
 */
#include "proxy/usage/request_log_spool.hpp"

#include <fmt/format.h>

#include <fstream>
#include <system_error>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/log.hpp"

namespace tallowby::proxy::usage {
namespace {

constexpr std::string_view kSpoolLogTarget = "tallowby_lib::proxy::usage::logger";

// Guarded by request_log_spool_lock().
std::uint64_t g_spool_dropped = 0;
// Set by the first append that drops a row and cleared by a rewrite, so a spool that stays full is
// logged once, not on each append.
bool g_spool_full_reported = false;

// An absent value is written as null, which read_opt_text() turns back into an absent one.
json::Value opt_text(const std::optional<std::string>& s) {
  return s ? json::Value(*s) : json::Value(nullptr);
}

// A missing member, a null and a value of another type all read as absent, so optional text never
// makes a row unreadable.
std::optional<std::string> read_opt_text(const json::Value& v, std::string_view key) {
  const json::Value* m = json::find_member(v, key);
  if (m == nullptr || !m->is_string()) {
    return std::nullopt;
  }
  return m->get<std::string>();
}

Result<std::string> read_text(const json::Value& v, std::string_view key) {
  auto s = read_opt_text(v, key);
  if (!s) {
    return fail(AppError::invalid_input(fmt::format("spooled row without {}", key)));
  }
  return std::move(*s);
}

// A fraction, a quoted number and a null are refused just like a missing member.
template <class T>
Result<T> read_number(const json::Value& v, std::string_view key) {
  const json::Value* m = json::find_member(v, key);
  if (m == nullptr || !m->is_number_integer()) {
    return fail(AppError::invalid_input(fmt::format("spooled row without {}", key)));
  }
  return m->get<T>();
}

// Costs are stored as text, so their digits never pass through a binary floating-point number.
Result<core::Decimal> read_decimal(const json::Value& v, std::string_view key) {
  auto parsed = core::Decimal::parse(TRY(read_text(v, key)));
  if (!parsed) {
    return fail(AppError::invalid_input(fmt::format("spooled row with a bad {}", key)));
  }
  return *parsed;
}

// A missing, unopenable or empty file counts as ended, since there is no cut line to separate
// from.
bool ends_with_newline(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary | std::ios::ate);
  if (!in || in.tellg() <= 0) {
    return true;
  }
  in.seekg(-1, std::ios::end);
  // Starts as a newline so that a failed read also counts as ended.
  char last = '\n';
  in.get(last);
  return last == '\n';
}

}  // namespace

std::filesystem::path request_log_spool_path(const database::Database& db) {
  const auto& file = db.file_path();
  if (file.empty()) {
    return {};
  }
  return file.parent_path() / std::string(kRequestLogSpoolFileName);
}

// The mutex is not recursive: code that already holds it must not lock it again.
std::mutex& request_log_spool_lock() {
  static std::mutex mu;
  return mu;
}

// The member names must stay in step with entry_of_spool_line(). JSON escapes line breaks inside
// strings, so an error message of several lines still takes one line in the file.
std::string spool_line(const RequestLogEntry& e) {
  json::Value v = json::Value::object();
  v["request_id"] = e.request_id;
  v["provider_id"] = e.provider_id;
  v["app_type"] = e.app_type;
  v["model"] = e.model;
  v["request_model"] = e.request_model;
  v["pricing_model"] = e.pricing_model;
  v["cost_multiplier"] = e.cost_multiplier;
  v["usage_model"] = opt_text(e.usage.model);
  v["message_id"] = opt_text(e.usage.message_id);
  v["input_tokens"] = e.usage.input_tokens;
  v["output_tokens"] = e.usage.output_tokens;
  v["cache_read_tokens"] = e.usage.cache_read_tokens;
  v["cache_creation_tokens"] = e.usage.cache_creation_tokens;
  v["cache_creation_1h_tokens"] = e.usage.cache_creation_1h_tokens;
  v["error_message"] = opt_text(e.error_message);
  v["session_id"] = opt_text(e.session_id);
  v["provider_type"] = opt_text(e.provider_type);
  v["latency_ms"] = e.latency_ms;
  v["first_token_ms"] = e.first_token_ms ? json::Value(*e.first_token_ms) : json::Value(nullptr);
  if (e.cost) {
    v["cost"] = json::Value::object({{"input", e.cost->input_cost.to_string()},
                                     {"output", e.cost->output_cost.to_string()},
                                     {"cache_read", e.cost->cache_read_cost.to_string()},
                                     {"cache_creation", e.cost->cache_creation_cost.to_string()},
                                     {"total", e.cost->total_cost.to_string()}});
  } else {
    v["cost"] = nullptr;
  }
  v["status_code"] = e.status_code;
  v["is_streaming"] = e.is_streaming;
  v["created_at"] = e.created_at ? json::Value(*e.created_at) : json::Value(nullptr);
  std::string line = json::dump_compact(v);
  line.push_back('\n');
  return line;
}

// The first required member that is missing or of the wrong type fails the whole row; no
// half-filled entry is returned.
Result<RequestLogEntry> entry_of_spool_line(std::string_view line) {
  auto parsed = json::parse(line);
  if (!parsed || !parsed->is_object()) {
    return fail(AppError::invalid_input("spooled row is not a JSON object"));
  }
  const json::Value& v = *parsed;
  RequestLogEntry e;
  e.request_id = TRY(read_text(v, "request_id"));
  e.provider_id = TRY(read_text(v, "provider_id"));
  e.app_type = TRY(read_text(v, "app_type"));
  e.model = TRY(read_text(v, "model"));
  e.request_model = TRY(read_text(v, "request_model"));
  e.pricing_model = TRY(read_text(v, "pricing_model"));
  e.cost_multiplier = TRY(read_text(v, "cost_multiplier"));
  e.usage.model = read_opt_text(v, "usage_model");
  e.usage.message_id = read_opt_text(v, "message_id");
  e.usage.input_tokens = TRY(read_number<std::uint32_t>(v, "input_tokens"));
  e.usage.output_tokens = TRY(read_number<std::uint32_t>(v, "output_tokens"));
  e.usage.cache_read_tokens = TRY(read_number<std::uint32_t>(v, "cache_read_tokens"));
  e.usage.cache_creation_tokens = TRY(read_number<std::uint32_t>(v, "cache_creation_tokens"));
  e.usage.cache_creation_1h_tokens = TRY(read_number<std::uint32_t>(v, "cache_creation_1h_tokens"));
  e.error_message = read_opt_text(v, "error_message");
  e.session_id = read_opt_text(v, "session_id");
  e.provider_type = read_opt_text(v, "provider_type");
  e.latency_ms = TRY(read_number<std::uint64_t>(v, "latency_ms"));
  // Null or missing means no value, but anything else that is not an integer fails the row.
  if (const json::Value* f = json::find_member(v, "first_token_ms"); f && !f->is_null()) {
    e.first_token_ms = TRY(read_number<std::uint64_t>(v, "first_token_ms"));
  }
  // A cost that is not an object reads as none, while an object lacking one of its five parts
  // fails the row.
  if (const json::Value* c = json::find_member(v, "cost"); c && c->is_object()) {
    e.cost = CostBreakdown{
        .input_cost = TRY(read_decimal(*c, "input")),
        .output_cost = TRY(read_decimal(*c, "output")),
        .cache_read_cost = TRY(read_decimal(*c, "cache_read")),
        .cache_creation_cost = TRY(read_decimal(*c, "cache_creation")),
        .total_cost = TRY(read_decimal(*c, "total")),
    };
  }
  e.status_code = TRY(read_number<std::uint16_t>(v, "status_code"));
  const json::Value* streaming = json::find_member(v, "is_streaming");
  e.is_streaming = streaming != nullptr && streaming->is_boolean() && streaming->get<bool>();
  if (const json::Value* at = json::find_member(v, "created_at"); at && !at->is_null()) {
    e.created_at = TRY(read_number<std::int64_t>(v, "created_at"));
  }
  return e;
}

SpoolAppend append_to_request_log_spool(const std::filesystem::path& spool,
                                        std::span<const RequestLogEntry> entries) {
  SpoolAppend out;
  if (entries.empty()) {
    return out;
  }
  std::error_code ec;
  // A file that does not exist yet gives an error here and counts as 0 bytes.
  std::uint64_t size = std::filesystem::file_size(spool, ec);
  if (ec) {
    size = 0;
  }
  // A line a crash cut short stays alone on its line.
  std::string bytes = size > 0 && !ends_with_newline(spool) ? "\n" : "";
  // Remembers whether bytes began with the added newline (1) or empty (0), so the check after the
  // loop writes only if a row was added.
  const std::size_t separator = bytes.size();
  for (const RequestLogEntry& e : entries) {
    std::string line = spool_line(e);
    // The bound covers the file, the rows gathered so far and this one. With 268435000 bytes on
    // disk, a 500-byte row would pass 268435456 and is dropped, yet a later 300-byte row still
    // fits; hence the loop goes on.
    if (size + bytes.size() + line.size() > kRequestLogSpoolLimitBytes) {
      ++out.dropped;
      continue;
    }
    bytes += line;
    ++out.kept;
  }
  if (bytes.size() > separator) {
    // All kept rows go out in one append, so a failure moves them all to dropped: 3 kept and 1
    // dropped become 0 and 4.
    if (auto failed = core::fs::append_file_once(spool, bytes, 0600, true)) {
      TLOG_ERROR(kSpoolLogTarget, "[USG-001] request-log spool {} not written: {}; {} rows lost",
                 spool.string(), failed.message(), out.kept);
      out.dropped += out.kept;
      out.kept = 0;
    }
  }
  g_spool_dropped += out.dropped;
  if (out.dropped > 0 && !std::exchange(g_spool_full_reported, true)) {
    TLOG_ERROR(kSpoolLogTarget,
               "[USG-001] request-log spool {} is full ({} MiB): rows it cannot take are dropped "
               "({} so far)",
               spool.string(), kRequestLogSpoolLimitBytes / (1024 * 1024), g_spool_dropped);
  }
  return out;
}

// A rewrite does not reset this total.
std::uint64_t request_log_spool_dropped() { return g_spool_dropped; }

Result<SpoolContent> read_request_log_spool(const std::filesystem::path& spool) {
  SpoolContent out;
  // Allows 1 MiB above the append bound, 269484032 bytes in all; a rewrite does not check that
  // bound.
  auto bytes = core::fs::read_file_bytes(spool, kRequestLogSpoolLimitBytes + (1u << 20));
  if (!bytes) {
    // No file is the normal empty spool, not an error.
    if (bytes.error() == std::errc::no_such_file_or_directory) {
      return out;
    }
    return fail(AppError::io(spool.string(), bytes.error()));
  }
  std::string_view rest = *bytes;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    // Without a final newline, end is npos and the line is all that remains, so a complete last
    // row still counts.
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty()) {
      continue;
    }
    if (auto e = entry_of_spool_line(line)) {
      out.entries.push_back(std::move(*e));
    } else {
      ++out.unreadable;  // a line cut by a crash while it was appended
    }
  }
  return out;
}

// The entries are the full new content: rows left out, and lines the read counted as unreadable,
// are gone afterwards.
Status rewrite_request_log_spool(const std::filesystem::path& spool,
                                 std::span<const RequestLogEntry> entries) {
  // Lets the next append that drops rows log again.
  g_spool_full_reported = false;
  if (entries.empty()) {
    return core::fs::remove_file_if_exists(spool);
  }
  std::string bytes;
  for (const RequestLogEntry& e : entries) {
    bytes += spool_line(e);
  }
  core::fs::WriteOptions options;
  options.file_mode = 0600;
  return core::fs::write_file_atomic(spool, bytes, options);
}

}  // namespace tallowby::proxy::usage
