/*
 * Turns Claude session logs (JSONL) into rows of `proxy_request_logs`, resuming each file at the
 * cursor a former run stored. `sync_claude_projects` lists the files and hands them to a pipeline:
 * `prepare_file` reads one from its cursor and folds the lines that share a message id into one
 * record, then `write_files` stores records and cursors together in a transaction. Latency is not
 * in the logs as such; it is worked out from the links between lines, which is why bytes before
 * the cursor are read again for context. Rows are keyed by message id, so a response seen again
 * corrects its row and does not add another.
 */
#include "services/usage/session_import/claude.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "core/fs.hpp"
#include "core/json_reader.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "core/uuid.hpp"
#include "database/database.hpp"
#include "database/sqlite.hpp"
#include "database/usage_aggregates.hpp"
#include "models/json_pickers.hpp"
#include "proxy/usage/parser.hpp"
#include "services/usage/session_import/rows.hpp"
#include "tools/claude_code/paths.hpp"

namespace tallowby::services::usage::session_import {
namespace {

namespace fs = std::filesystem;
using database::Connection;
using database::SqlValue;

// How far before the resume point lines are read again. They supply links and times for `Context`;
// no usage record is taken from them.
constexpr std::int64_t kLookBackBytes = 262144;
// The wider window, read when the nearer context gives no start time for a response.
constexpr std::int64_t kSecondWindowBytes = 1048576;
// Bounds the walk up the parent links, so that a cycle in them (A's parent is B, B's parent is A)
// still ends.
constexpr int kMaxAncestorLookups = 32;
// Both latency limits are inclusive. A result outside 100 ms to 3,600,000 ms (one hour) is dropped
// and the record stays without a latency; it is not clamped.
constexpr std::int64_t kMinLatencyMs = 100;
constexpr std::int64_t kMaxLatencyMs = 3600000;

// ---- one line -------------------------------------------------------------------------------

// The members of a log line the importer looks at; everything else is read past unbuilt.
struct ParsedLine {
  bool object = false;
  std::optional<std::string> type, timestamp, session_id, request_ref, id;
  // Read as UUIDs, so the same id linked in another of its written forms (upper case, braced,
  // after "urn:uuid:") is the same node; a text that is no UUID links nothing.
  std::optional<core::UuidBytes> uuid, parent_uuid;
  // Absent and null both count as not given, which `track_assistant_block` reads as a first block.
  // A value that is no number counts as given but not zero.
  bool block_index_given = false;
  bool block_index_zero = false;
  std::optional<std::int64_t> thinking_ms;  // an integer above 0
  std::optional<std::string> message_id, model, stop_reason, first_content_type;
  bool has_usage = false;
  json::Value usage;
  std::optional<std::int64_t> ts_ms;  // `timestamp` read as RFC 3339
};

// False means that the reader itself failed. A value of another type is read past and clears
// `out`, so for a repeated key the last occurrence decides, even if it holds no string.
bool read_opt_string(json::Reader& r, std::optional<std::string>& out) {
  if (r.peek() == json::Next::String) {
    std::string s;
    if (!r.read_string(s)) {
      return false;
    }
    out = std::move(s);
    return true;
  }
  out.reset();
  return r.skip_value();
}

bool read_message(json::Reader& r, ParsedLine& p) {
  // Cleared up front so that a second `message` member in one line cannot mix its values with
  // those of the first, and so that a `message` that is no object leaves nothing behind.
  p.message_id.reset();
  p.model.reset();
  p.stop_reason.reset();
  p.first_content_type.reset();
  p.has_usage = false;
  p.usage = json::Value();
  if (r.peek() != json::Next::Object) {
    return r.skip_value();
  }
  return json::read_object(r, [&](const std::string& key) {
    if (key == "id") {
      return read_opt_string(r, p.message_id);
    }
    if (key == "model") {
      return read_opt_string(r, p.model);
    }
    if (key == "stop_reason") {
      return read_opt_string(r, p.stop_reason);
    }
    if (key == "usage") {
      // Set by the presence of the member, whatever its value, null included.
      p.has_usage = true;
      return r.read_value(p.usage);
    }
    if (key == "content") {
      p.first_content_type.reset();
      if (r.peek() != json::Next::Array) {
        return r.skip_value();
      }
      // The type of the first content element is enough: it tells whether the block is a thinking
      // block. Later elements are read past, and a first element that is no object leaves the type
      // unset.
      bool first = true;
      return json::read_array(r, [&] {
        if (!first || r.peek() != json::Next::Object) {
          first = false;
          return r.skip_value();
        }
        first = false;
        return json::read_object(r, [&](const std::string& k) {
          return k == "type" ? read_opt_string(r, p.first_content_type) : r.skip_value();
        });
      });
    }
    return r.skip_value();
  });
}

// False when the text is not one JSON value.
bool parse_line(std::string_view text, ParsedLine& p) {
  // `prepare_file` passes the same `ParsedLine` for line after line, so without this reset a
  // member missing from one line would keep the value of the line before.
  p = ParsedLine{};
  json::Value ids = json::Value::object();  // the two link members, read by json_uuid_field
  json::Reader r(text);
  // A number, string, array or other non-object that is valid JSON still succeeds, with no member
  // set, so the recording steps find nothing to take from it.
  if (r.peek() != json::Next::Object) {
    return r.skip_value() && r.finish();
  }
  p.object = true;
  const bool ok = json::read_object(r, [&](const std::string& key) {
    if (key == "type") {
      return read_opt_string(r, p.type);
    }
    if (key == "uuid" || key == "parentUuid") {
      return r.read_value(ids[key]);
    }
    if (key == "timestamp") {
      return read_opt_string(r, p.timestamp);
    }
    if (key == "sessionId") {
      return read_opt_string(r, p.session_id);
    }
    if (key == "requestRef") {
      return read_opt_string(r, p.request_ref);
    }
    if (key == "id") {
      return read_opt_string(r, p.id);
    }
    if (key == "message") {
      return read_message(r, p);
    }
    if (key == "apiBlockIndex" || key == "thinkingDurationMs") {
      // The two numeric members share this branch but differ on bad input. For `apiBlockIndex`,
      // the number 0 gives "given and zero", while the string "0", -1 or 0.5 gives "given, not
      // zero". For `thinkingDurationMs`, whatever is not a whole number above 0 that fits in 64
      // signed bits leaves the duration unset.
      const bool block = key == "apiBlockIndex";
      if (r.peek() == json::Next::Null) {
        if (block) {
          p.block_index_given = false;
        } else {
          p.thinking_ms.reset();
        }
        return r.read_null();
      }
      if (r.peek() != json::Next::Number) {
        if (block) {
          p.block_index_given = true;
          p.block_index_zero = false;
        } else {
          p.thinking_ms.reset();
        }
        return r.skip_value();
      }
      json::Number n;
      if (!r.read_number(n)) {
        return false;
      }
      const bool whole = n.kind == json::NumberKind::Unsigned;
      if (block) {
        p.block_index_given = true;
        p.block_index_zero = whole && n.u == 0;
      } else if (whole && n.u > 0 &&
                 n.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        p.thinking_ms = static_cast<std::int64_t>(n.u);
      } else {
        p.thinking_ms.reset();
      }
      return true;
    }
    return r.skip_value();
  });
  // `finish` also rejects text after the closing brace, so two objects run together on one line do
  // not count as a line.
  if (!ok || !r.finish()) {
    return false;
  }
  // Converted after the whole object has been read, so a repeated key is settled first. A
  // timestamp that cannot be read leaves `ts_ms` empty while the line stays usable.
  if (p.timestamp) {
    p.ts_ms = parse_timestamp_ms(*p.timestamp);
  }
  p.uuid = models::json_uuid_field(ids, "uuid");
  p.parent_uuid = models::json_uuid_field(ids, "parentUuid");
  return true;
}

// Spaces, tabs, carriage returns, line feeds and form feeds only.
bool is_blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f';
  });
}

// A count that is missing, negative, fractional or too large for 32 bits becomes 0: 4294967295 is
// kept, 4294967296 gives 0 and not the maximum.
std::uint32_t count_of(const json::Value& usage, std::string_view key) {
  const json::Value* v = json::find_member(usage, key);
  if (v == nullptr || !v->is_number_unsigned()) {
    return 0;
  }
  const auto n = v->get<std::uint64_t>();
  return n <= std::numeric_limits<std::uint32_t>::max() ? static_cast<std::uint32_t>(n) : 0;
}

// ---- context of one pass ---------------------------------------------------------------------

struct UuidNode {
  std::optional<core::UuidBytes> parent_uuid;
  std::optional<std::int64_t> ts_ms;
  // Attachment lines can stand between a response and what it answers; `ancestor_time` steps
  // through them to their parent.
  bool attachment = false;
};

// What is known of one response across its lines. The first line seen fixes everything but
// `latest_ms`, which moves on with later lines.
struct AssistantTrack {
  // True when the first line seen was the response's first block. If false, the response began
  // before the context that was read, and no timing is computed for it.
  bool first_block = false;
  std::optional<std::string> request_ref;
  std::optional<core::UuidBytes> parent_uuid;
  std::optional<std::int64_t> first_ms;  // first block's time less the thinking time
  std::optional<std::int64_t> latest_ms;
};

// Folds the 16 bytes into one word. Multiplying one half by an odd constant keeps ids with two
// equal halves from all landing on 0, as a plain xor would put them. `memcpy` avoids any alignment
// demand on the byte array.
struct UuidHash {
  std::size_t operator()(const core::UuidBytes& u) const {
    std::uint64_t a = 0, b = 0;
    std::memcpy(&a, u.data(), 8);
    std::memcpy(&b, u.data() + 8, 8);
    return static_cast<std::size_t>(a ^ (b * 0x9E3779B97F4A7C15ull));
  }
};

// Kept apart from the tracks because the wider window fills only these maps: it may add ancestors
// and request times but must not alter what is known of a response.
struct LinkMaps {
  std::unordered_map<core::UuidBytes, UuidNode, UuidHash> nodes;
  std::unordered_map<std::string, std::int64_t> api_requests;
};

struct Context {
  LinkMaps links;
  std::unordered_map<std::string, AssistantTrack> tracks;
};

void record_uuid_node(LinkMaps& m, const ParsedLine& p) {
  if (p.uuid) {
    // A later line with the same uuid replaces the earlier node. The node is kept even without a
    // time, since its parent link still leads on.
    m.nodes.insert_or_assign(*p.uuid, UuidNode{p.parent_uuid, p.ts_ms, p.type == "attachment"});
  }
}

void record_api_request(LinkMaps& m, const ParsedLine& p) {
  if (p.type == "api-request" && p.id && p.ts_ms) {
    m.api_requests.insert_or_assign(*p.id, *p.ts_ms);
  }
}

// The first line of a message id creates its track; further lines of that id can only raise
// `latest_ms`. This relies on lines being passed in file order, look-back window first, then the
// new part.
void track_assistant_block(Context& ctx, const ParsedLine& p) {
  if (p.type != "assistant" || !p.message_id) {
    return;
  }
  auto [it, created] = ctx.tracks.try_emplace(*p.message_id);
  AssistantTrack& t = it->second;
  if (created) {
    t.first_block = !p.block_index_given || p.block_index_zero;
    t.request_ref = p.request_ref;
    t.parent_uuid = p.parent_uuid;
    if (t.first_block && p.ts_ms && p.thinking_ms && p.first_content_type == "thinking") {
      // The line is stamped when the thinking block was done, so its duration is taken off to get
      // the block's start: a line at 10,000 ms with 3,000 ms of thinking gives 7,000.
      t.first_ms = *p.ts_ms - *p.thinking_ms;
    }
  }
  if (p.ts_ms && (!t.latest_ms || *p.ts_ms > *t.latest_ms)) {
    t.latest_ms = p.ts_ms;
  }
}

// Used for look-back lines and new lines alike, so a response whose blocks lie on both sides of
// the cursor has one track with its true first block.
void record_context(Context& ctx, const ParsedLine& p) {
  record_uuid_node(ctx.links, p);
  record_api_request(ctx.links, p);
  track_assistant_block(ctx, p);
}

// The complete lines of `bytes` (the first dropped when the window starts inside one).
template <class F>
void for_each_window_line(std::string_view bytes, bool skip_first, F&& f) {
  std::size_t pos = 0;
  // The window may start in mid-line, so everything up to the first line feed is dropped; if there
  // is none, no line is passed on. The slices given to `f` keep their line feed, and a last piece
  // without one is passed too.
  if (skip_first) {
    const auto nl = bytes.find('\n');
    pos = nl == std::string_view::npos ? bytes.size() : nl + 1;
  }
  while (pos < bytes.size()) {
    const auto nl = bytes.find('\n', pos);
    const std::size_t end = nl == std::string_view::npos ? bytes.size() : nl + 1;
    f(bytes.substr(pos, end - pos));
    pos = end;
  }
}

// The `n` bytes before `end` (fewer at the start of the file); none on a read failure.
std::optional<std::string> read_window(core::fs::ReadFile& file, std::int64_t end, std::int64_t n) {
  // With `end` at 100,000 and `n` at 262,144 the start is clamped to 0 and 100,000 bytes are asked
  // for.
  const std::int64_t start = std::max<std::int64_t>(0, end - n);
  std::string out(static_cast<std::size_t>(end - start), '\0');
  auto got = file.read_at(out.data(), out.size(), static_cast<std::uint64_t>(start));
  if (!got) {
    return std::nullopt;
  }
  // Cut to what was really read; otherwise a short read would leave zero bytes at the end of the
  // window.
  out.resize(*got);
  return out;
}

// ---- one response ----------------------------------------------------------------------------

struct ClaudeMessageUsage {
  std::string message_id;
  std::string model;
  std::optional<std::string> stop_reason;
  std::optional<std::string> timestamp;
  std::optional<std::string> session_id;
  proxy::usage::TokenUsage usage;
  std::optional<std::int64_t> latency_ms;
  std::optional<std::int64_t> first_token_ms;
};

// Keeps one record per message id, as the lines of a response repeat its usage and must not be
// added up. A record with a stop reason beats one without, whatever the counts; between equals the
// larger output count wins, and a tie keeps the earlier one. So 5 output tokens without a stop
// reason give way to 3 with one, which then give way to 40 with one.
void merge_message(std::map<std::string, ClaudeMessageUsage>& messages, ClaudeMessageUsage m) {
  auto it = messages.find(m.message_id);
  if (it == messages.end()) {
    // The key gets its own copy because the record, id included, is moved in the same call.
    std::string id = m.message_id;
    messages.emplace(std::move(id), std::move(m));
    return;
  }
  const ClaudeMessageUsage& kept = it->second;
  const bool new_stop = m.stop_reason.has_value();
  const bool kept_stop = kept.stop_reason.has_value();
  if ((new_stop && !kept_stop) ||
      (new_stop == kept_stop && m.usage.output_tokens > kept.usage.output_tokens)) {
    it->second = std::move(m);
  }
}

// The time of the first ancestor that is not an attachment (which may have none).
std::optional<std::int64_t> ancestor_time(const LinkMaps& m,
                                          const std::optional<core::UuidBytes>& parent) {
  // Walks from the direct parent upwards. An unknown id ends the search with no time, and so does
  // a non-attachment without a timestamp: the walk does not go on past it. For a response under
  // attachment X, whose parent is a user line at 5,000 ms, the result is 5,000.
  const core::UuidBytes* cur = parent ? &*parent : nullptr;
  for (int i = 0; i < kMaxAncestorLookups && cur != nullptr; ++i) {
    auto it = m.nodes.find(*cur);
    if (it == m.nodes.end()) {
      return std::nullopt;
    }
    if (!it->second.attachment) {
      return it->second.ts_ms;
    }
    cur = it->second.parent_uuid ? &*it->second.parent_uuid : nullptr;
  }
  return std::nullopt;
}

// With both sources known the later one counts, since the request cannot have begun before either:
// an ancestor at 1,000 and a request at 1,400 give 1,400. One of them alone is enough.
std::optional<std::int64_t> start_time(const LinkMaps& m, const AssistantTrack& t) {
  const auto ancestor = ancestor_time(m, t.parent_uuid);
  std::optional<std::int64_t> request;
  if (t.request_ref) {
    if (auto it = m.api_requests.find(*t.request_ref); it != m.api_requests.end()) {
      request = it->second;
    }
  }
  if (ancestor && request) {
    return std::max(*ancestor, *request);
  }
  return ancestor ? ancestor : request;
}

// Fills in the timing of finished responses with some usage; the others are left without. Example:
// start 1,000, thinking begun at 1,800 and last block at 4,000 give a latency of 3,000 ms and a
// first token after 800 ms.
void compute_message_timing(std::map<std::string, ClaudeMessageUsage>& messages, const Context& ctx,
                            core::fs::ReadFile& file, std::int64_t pass_start) {
  std::optional<LinkMaps> second;  // the wider window before the pass, read at most once
  for (auto& [id, m] : messages) {
    const auto& u = m.usage;
    if ((u.input_tokens == 0 && u.output_tokens == 0 && u.cache_read_tokens == 0 &&
         u.cache_creation_tokens == 0) ||
        !m.stop_reason) {
      continue;
    }
    auto t = ctx.tracks.find(id);
    if (t == ctx.tracks.end() || !t->second.first_block || !t->second.latest_ms) {
      continue;
    }
    const AssistantTrack& track = t->second;
    auto start = start_time(ctx.links, track);
    // The wider read is worth it only if there is a link to look up and the first look-back did
    // not already reach the start of the file. With `pass_start` at 200,000 everything before the
    // pass is in `ctx` already.
    if (!start && (track.request_ref || track.parent_uuid) && pass_start > kLookBackBytes) {
      if (!second) {
        // Created before the read, so a window that cannot be read stays empty and is not tried
        // again for each further message.
        second.emplace();
        if (auto bytes = read_window(file, pass_start, kSecondWindowBytes)) {
          for_each_window_line(*bytes, pass_start > kSecondWindowBytes, [&](std::string_view l) {
            ParsedLine p;
            if (!is_blank(l) && parse_line(l, p)) {
              record_uuid_node(*second, p);
              record_api_request(*second, p);
            }
          });
        }
      }
      start = start_time(*second, track);
    }
    if (!start) {
      continue;
    }
    const std::int64_t latency = *track.latest_ms - *start;
    if (latency < kMinLatencyMs || latency > kMaxLatencyMs) {
      continue;
    }
    m.latency_ms = latency;
    if (track.first_ms) {
      // Accepted only above 0 and up to the latency; clocks or links that disagree cost the
      // first-token time but not the latency.
      const std::int64_t ft = *track.first_ms - *start;
      if (ft > 0 && ft <= latency) {
        m.first_token_ms = ft;
      }
    }
  }
}

// ---- writing ---------------------------------------------------------------------------------

AppError db_error(std::string_view prefix, const AppError& e) {
  return AppError::database(std::string(prefix) + e.text);
}

// The usage statistics' derived tables brought up to date once for the rows a transaction
// inserts, instead of by a trigger per row. An update or delete of a row settles the rows
// inserted before it first (a row inserted in the batch has no sums yet to take out), and runs
// with its triggers.
class InsertUpkeep {
 public:
  explicit InsertUpkeep(Connection& conn) : conn_(conn) {}
  // To be called inside the open transaction and before its first new row, since from here on the
  // insert triggers no longer keep the derived tables up to date.
  Status begin() {
    batch_ = TRY(database::begin_batched_upkeep(conn_, {.set_aside_insert_triggers = true}));
    return {};
  }
  // Closes the batch. Rows still waiting in a `GatheredRows` have to be flushed before this, or
  // the sums would be settled without them.
  Status finish() {
    const database::UsageUpkeepBatch batch = std::exchange(batch_, {});
    return database::finish_batched_upkeep(conn_, batch);
  }
  Status before_change() {
    // Settles the batch so far and goes on with a new one. Callers run it directly before their
    // UPDATE or DELETE.
    auto next = database::settle_batched_upkeep(conn_, std::exchange(batch_, {}));
    Status st;
    if (next) {
      batch_ = std::move(*next);
    } else {
      st = fail(std::move(next.error()));
    }
    // Once set it stays set. `write_file` merely counts a failing record as skipped, so this flag
    // is how `write_files` learns that the whole attempt must be rolled back.
    failed_ = failed_ || !st;
    return st;
  }
  // A settling that failed halfway leaves the sums wrong: the transaction is not to be kept.
  bool failed() const { return failed_; }

 private:
  Connection& conn_;
  database::UsageUpkeepBatch batch_;
  bool failed_ = false;
};

// The columns of a new row, in the order of its values.
constexpr std::string_view kInsertColumns =
    "request_id, provider_id, app_type, model, request_model, input_tokens, output_tokens, "
    "cache_read_tokens, cache_creation_tokens, input_cost_usd, output_cost_usd, "
    "cache_read_cost_usd, cache_creation_cost_usd, total_cost_usd, latency_ms, first_token_ms, "
    "status_code, error_message, session_id, provider_type, is_streaming, cost_multiplier, "
    "created_at, data_source";
// Has to equal the number of names in `kInsertColumns`. The assertion in `write_record` ties it to
// the value list, but nothing ties it to the text above, so a new column means changing all three.
constexpr std::size_t kInsertWidth = 24;

// The writer's new rows, gathered while its transaction is written without savepoints; a
// failure to write them fails that attempt.
struct GatheredRows {
  NewRowGroup rows{kInsertColumns, kInsertWidth};
  // The first failure stays: later flushes do nothing, and the error remains here for `write_file`
  // and `write_files` to find.
  Status status;
  void flush(Connection& conn) {
    if (status) {
      status = rows.flush(conn);
    }
  }
};

// True when the record changed the table. `proxy_rows`: whether a proxy row may be stored
// (`proxy_rows_may_exist`); without one no record can be a proxy row's copy. `upkeep`: the
// transaction's batched upkeep, if it has one. `gathered`: where a new row waits to be written
// with others (none: it is written at once).
Result<bool> write_record(Connection& conn, const ClaudeMessageUsage& m, ModelPriceCache& prices,
                          bool proxy_rows, InsertUpkeep* upkeep, GatheredRows* gathered) {
  // The row's identity is the message id and not the file or the line, so a response met again in
  // a later run, or in another file, leads to the same row.
  const std::string request_id = "session:" + m.message_id;
  const std::int64_t created_at = created_at_of(m.timestamp);
  if (gathered != nullptr && gathered->rows.holds(request_id)) {
    gathered->flush(conn);  // the look-up below must see it
  }
  auto stored_or = find_imported_row(conn, request_id);
  if (!stored_or) {
    return fail(db_error("查询已入库的会话日志失败: ", stored_or.error()));
  }
  const auto& stored = *stored_or;
  const auto& u = m.usage;
  // What a row logged by the proxy is compared by. The token counts are part of it, so an
  // unfinished response may miss its proxy twin and match only once its final counts are in.
  const ImportedUsageKey key{"claude",
                             "session_log",
                             m.model,
                             created_at,
                             u.input_tokens,
                             u.output_tokens,
                             u.cache_read_tokens,
                             u.cache_creation_tokens};
  // Called only on the paths that write a cost, so a record that changes nothing needs no price
  // look-up. The multiplier of 1 agrees with the "1.0" stored in the row.
  auto cost = [&] {
    return cost_breakdown("claude", u, cached_prices(conn, prices, m.model),
                          core::Decimal::from_i64(1));
  };
  if (!stored) {
    if (proxy_rows && TRY(proxy_duplicate_exists(conn, key))) {
      return false;
    }
    const UsageCost c = cost();
    // The order must follow `kInsertColumns` one for one. An unknown latency is stored as 0, which
    // any latency found later exceeds, while an unknown first-token time stays NULL so that it can
    // still be filled in.
    SqlValue params[] = {request_id,
                               "_session",
                               "claude",
                               m.model,
                               m.model,
                               u.input_tokens,
                               u.output_tokens,
                               u.cache_read_tokens,
                               u.cache_creation_tokens,
                               c.input,
                               c.output,
                               c.cache_read,
                               c.cache_creation,
                               c.total,
                               m.latency_ms.value_or(0),
                               m.first_token_ms,
                               200,
                               nullptr,
                               m.session_id,
                               "session_log",
                               1,
                               "1.0",
                               created_at,
                               "session_log"};
    static_assert(std::size(params) == kInsertWidth);
    if (gathered != nullptr) {
      // Reported as a change before it is in the table. That holds because a failed flush later
      // discards the whole attempt, counts included.
      gathered->rows.add(request_id, params);
      if (gathered->rows.full()) {
        gathered->flush(conn);
      }
      return true;
    }
    static const std::string insert = insert_row_sql(kInsertColumns, kInsertWidth);
    auto inserted = conn.execute(insert, std::span<const SqlValue>(params));
    if (!inserted) {
      return fail(db_error("插入会话日志失败: ", inserted.error()));
    }
    return *inserted > 0;
  }
  // The id may belong to a row of another source; such a row is left as it is.
  if (stored->data_source != "session_log") {
    return false;
  }
  // Latency can only grow and a first-token time is not replaced once there. Stored 1,200 ms with
  // 1,500 ms newly found gives 1,500; with nothing found it stays 1,200.
  const std::int64_t latency =
      m.latency_ms ? std::max(stored->latency_ms, *m.latency_ms) : stored->latency_ms;
  const std::optional<std::int64_t> first_token =
      stored->first_token_ms ? stored->first_token_ms : m.first_token_ms;
  if (stored->output_tokens < u.output_tokens) {
    // The row was written from an unfinished response.
    if (proxy_rows && TRY(proxy_duplicate_exists(conn, key))) {
      // With its full counts the response now matches a proxy row, so keeping the imported one
      // would count the same usage twice. The settling comes first so that a row inserted earlier
      // in this batch is in the sums before the delete takes it out.
      if (upkeep != nullptr) {
        TRY_VOID(upkeep->before_change());
      }
      auto removed =
          conn.execute("DELETE FROM proxy_request_logs WHERE request_id = ?1", {request_id});
      if (!removed) {
        return fail(db_error("删除重复的会话日志失败: ", removed.error()));
      }
      return true;
    }
    // Costs are computed anew from the larger counts. Model, session and creation time of the row
    // stay as first stored.
    const UsageCost c = cost();
    if (upkeep != nullptr) {
      TRY_VOID(upkeep->before_change());
    }
    const SqlValue params[] = {
        u.input_tokens, u.output_tokens, u.cache_read_tokens, u.cache_creation_tokens,
        c.input,        c.output,        c.cache_read,        c.cache_creation,
        c.total,        latency,         first_token,         request_id};
    auto updated = conn.execute(
        "UPDATE proxy_request_logs SET\n"
        "            input_tokens = ?1, output_tokens = ?2, cache_read_tokens = ?3,\n"
        "            cache_creation_tokens = ?4, input_cost_usd = ?5, output_cost_usd = ?6,\n"
        "            cache_read_cost_usd = ?7, cache_creation_cost_usd = ?8, total_cost_usd = ?9,\n"
        "            latency_ms = ?10, first_token_ms = ?11\n"
        "         WHERE request_id = ?12",
        std::span<const SqlValue>(params));
    if (!updated) {
      return fail(db_error("补全会话日志失败: ", updated.error()));
    }
    return true;
  }
  // Nothing new means no write, which also spares a settling of the batch. Comparing the presence
  // of the first-token time is enough, as a stored value is carried over unchanged.
  if (latency == stored->latency_ms &&
      first_token.has_value() == stored->first_token_ms.has_value()) {
    return false;
  }
  if (upkeep != nullptr) {
    TRY_VOID(upkeep->before_change());
  }
  auto updated = conn.execute(
      "UPDATE proxy_request_logs SET latency_ms = ?1, first_token_ms = ?2\n"
      "             WHERE request_id = ?3",
      {latency, first_token, request_id});
  if (!updated) {
    return fail(db_error("更新会话日志耗时失败: ", updated.error()));
  }
  return true;
}

// ---- one file --------------------------------------------------------------------------------

struct FileFacts {
  std::string key;  // the path as text, the cursor's key
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
};

// One file as a worker left it for the writer: its counts and texts so far and, when it was
// read, the records and the cursor to write.
struct PreparedFile {
  Status status;  // a failure fails the file: nothing of it is kept
  SessionSyncResult out;
  // False when there is nothing to store: the file is unchanged, is no regular file, or had its
  // cursor moved to the end already. `out` is then the whole outcome.
  bool write = false;
  std::map<std::string, ClaudeMessageUsage> messages;
  SessionSyncResult part;  // the counts that count only once the file is written
  std::string key;
  std::int64_t last_modified = 0;
  // Where the next run resumes. It belongs with `fingerprint`, which is taken over the bytes just
  // before it; one saved without the other would make the next run see a rewrite.
  std::int64_t position = 0;
  std::uint64_t fingerprint = 0;
};

// Reads one file (its `filesScanned` is counted by the caller) up to its write phase.
Status prepare_file(const database::Database& db, const CursorSnapshot& snapshot,
                    const fs::path& path, PreparedFile& prepared) {
  // Runs on a worker and gathers everything in memory; rows and the usual cursor are left to
  // `write_file`. The one thing written from here is the cursor of a truncated or rewritten file.
  SessionSyncResult& out = prepared.out;
  FileFacts f;
  f.key = core::utf8_lossy(path.native());
  auto st = stat_log_file(path);
  if (!st) {
    return fail(AppError::config("无法读取文件元数据: " + st.error().message()));
  }
  f.size = st->size;
  f.mtime_ns = st->mtime_ns;
  // Points into the snapshot, which must outlive this call.
  const SessionLogCursor* cursor = nullptr;
  if (auto it = snapshot.find(f.key); it != snapshot.end()) {
    cursor = &it->second;
  }
  if (cursor != nullptr && cursor->last_modified >= f.mtime_ns) {
    return {};  // unchanged: not even opened
  }
  auto opened = core::fs::open_regular_file(path);
  if (!opened) {
    return fail(AppError::config("无法打开文件: " + opened.error().message()));
  }
  if (!*opened) {
    return {};  // a FIFO, device or folder under a log's name
  }
  core::fs::ReadFile& file = **opened;

  Context ctx;
  TailWindow window;
  std::int64_t pass_start = 0;
  std::uint64_t start = 0;
  if (cursor != nullptr && cursor->last_byte_offset) {
    const std::int64_t b = *cursor->last_byte_offset;
    std::string_view kind;
    std::string tail;
    // An offset beyond the end shows that the file shrank. Otherwise the bytes before the offset
    // are compared by fingerprint with those of the last run; a cursor without a fingerprint gets
    // the size check alone.
    if (b < 0 || b > f.size) {
      kind = "截断";
    } else {
      tail = TRY(read_tail_before(file, b));
      if (cursor->last_tail_fingerprint &&
          static_cast<std::int64_t>(tail_fingerprint(tail)) != *cursor->last_tail_fingerprint) {
        kind = "重写";
      }
    }
    if (!kind.empty()) {
      TLOG_WARN(kLogTarget, "[SESSION-SYNC] 文件被外部{}，游标钉至 EOF、不重放旧区间: {}", kind,
                f.key);
      // The new fingerprint is taken at the end of the file as it is now. With a cursor at 5,000
      // and a file of 3,000 bytes, the cursor moves to 3,000 and the next run reads only what is
      // appended after that.
      const std::string end_tail = TRY(read_tail_before(file, f.size));
      {
        // The block keeps the database lock to this one write, as other workers and the writer
        // need it too.
        auto guard = TRY(db.lock_conn());
        TRY_VOID(save_byte_cursor_with_fingerprint(*guard, f.key, f.mtime_ns, f.size,
                                                   tail_fingerprint(end_tail)));
      }
      out.errors.push_back(fmt::format(
          "{}: 检测到文件被外部{}，改写区间已跳过以防重复计数（不会再导入）", f.key, kind));
      return {};
    }
    if (auto sought = file.seek(static_cast<std::uint64_t>(b)); !sought) {
      return fail(AppError::config("无法定位文件偏移: " + sought.error().message()));
    }
    // Seeded with the bytes before the offset, so that the next fingerprint is right even when
    // this pass adds only a few bytes.
    window = TailWindow(std::move(tail));
    start = static_cast<std::uint64_t>(b);
    pass_start = b;
    if (b > 0) {
      if (auto bytes = read_window(file, b, kLookBackBytes)) {
        // The lines go to the context only. Their usage was handled by an earlier run, and taking
        // it again would cost a look-up and count it as skipped.
        for_each_window_line(*bytes, b > kLookBackBytes, [&](std::string_view l) {
          ParsedLine p;
          if (!is_blank(l) && parse_line(l, p)) {
            record_context(ctx, p);
          }
        });
      }
    }
  }
  std::optional<LogLineReader> reader;
  // Held in an optional so that it can be built anew at another offset after a seek, as the
  // conversion below does.
  reader.emplace(file, start);
  if (cursor != nullptr && !cursor->last_byte_offset && cursor->last_line_offset > 0) {
    // A cursor of the line-counting writers: skip that many lines, then go on in bytes.
    for (std::int64_t i = 0; i < cursor->last_line_offset; ++i) {
      // With `last_line_offset` at 3, three terminated lines are passed over and the main loop
      // starts with the fourth. If the file ends sooner, the reader is rebuilt at the position
      // reached.
      auto line = reader->next();
      if (!line) {
        return fail(AppError::config("转换旧行号游标失败: " + line.error().message()));
      }
      if (!*line || !(*line)->terminated) {
        // The end came first; an unfinished last line is read again below as usual.
        const std::uint64_t pos = reader->position();
        if (auto sought = file.seek(pos); !sought) {
          return fail(AppError::config("转换旧行号游标失败: " + sought.error().message()));
        }
        reader.emplace(file, pos);
        break;
      }
      // Skipped lines count for the fingerprint, since the saved position lies behind them.
      window.push((*line)->text);
    }
  }

  SessionSyncResult part;
  std::map<std::string, ClaudeMessageUsage> messages;
  std::optional<std::string> session_id;
  std::optional<std::error_code> read_error;
  bool deferred = false;
  ParsedLine p;
  for (;;) {
    auto next = reader->next();
    if (!next) {
      read_error = next.error();
      break;
    }
    if (!*next) {
      break;
    }
    const LogLine& line = **next;
    // The last line is still being written. It is parsed below all the same, so usage already
    // complete is stored now, but it stays out of the window and the file counts as deferred.
    // Reading it again later does no harm, as its message id leads to the same row.
    if (!line.terminated) {
      deferred = true;
    }
    if (line.oversized) {
      // An overlong line is not parsed. It is reported as skipped once it is terminated, so a line
      // still growing is not counted in run after run.
      if (line.terminated) {
        window.push(line.text);
        ++part.skipped;
        TLOG_WARN(kLogTarget, "[SESSION-SYNC] 跳过超长的日志行 ({} 字节): {}", line.length, f.key);
      }
      continue;
    }
    if (line.terminated) {
      window.push(line.text);
    }
    if (is_blank(line.text) || !parse_line(line.text, p)) {
      continue;
    }
    // The first session id met in this pass serves for the records that follow; those made before
    // it have none.
    if (!session_id && p.session_id) {
      session_id = p.session_id;
    }
    record_context(ctx, p);
    if (p.type == "assistant" && p.message_id && p.has_usage) {
      ClaudeMessageUsage m;
      m.message_id = *p.message_id;
      m.model = p.model.value_or("unknown");
      m.stop_reason = p.stop_reason;
      m.timestamp = p.timestamp;
      m.session_id = session_id;
      m.usage.input_tokens = count_of(p.usage, "input_tokens");
      m.usage.output_tokens = count_of(p.usage, "output_tokens");
      m.usage.cache_read_tokens = count_of(p.usage, "cache_read_input_tokens");
      m.usage.cache_creation_tokens = count_of(p.usage, "cache_creation_input_tokens");
      m.usage.cache_creation_1h_tokens = proxy::usage::cache_creation_1h_tokens_of(p.usage);
      merge_message(messages, std::move(m));
    }
  }
  // Runs after the loop because the last block's time and the stop reason are final only then. It
  // also runs after a read error, for the records gathered until there.
  compute_message_timing(messages, ctx, file, pass_start);

  if (read_error) {
    deferred = true;
    std::string text = fmt::format("{}: 读取中断，已入库部分保留、下轮从断点续读: {}", f.key,
                                   read_error->message());
    TLOG_WARN(kLogTarget, "[SESSION-SYNC] {}", text);
    part.errors.push_back(std::move(text));
  }
  if (deferred) {
    part.deferred_files = 1;
  }
  // After a read error the old time is kept, or 0 for a new file, so that the next run does not
  // take the file for unchanged. With 100 stored and the file at 200, 100 is saved again and the
  // file is opened once more, though from the advanced position.
  prepared.last_modified =
      read_error ? (cursor != nullptr ? cursor->last_modified : 0) : f.mtime_ns;
  prepared.position = static_cast<std::int64_t>(reader->position());
  prepared.fingerprint = tail_fingerprint(window.bytes());
  // Moved only here, as the messages above still need the key.
  prepared.key = std::move(f.key);
  prepared.messages = std::move(messages);
  prepared.part = std::move(part);
  prepared.write = true;
  return {};
}

// The write phase of one file inside the writer's transaction, in a savepoint of its own when
// `savepoint` is set: then a failure of the savepoint or of the cursor write leaves nothing of
// the file. Without one, the caller rolls back the transaction when the file fails.
Result<SessionSyncResult> write_file(Connection& conn, const PreparedFile& f,
                                     ModelPriceCache& prices, bool proxy_rows, bool savepoint,
                                     InsertUpkeep* upkeep, GatheredRows* gathered) {
  // Copies: the file is written again when the transaction it was written in is rolled back.
  SessionSyncResult part = f.part;
  if (savepoint) {
    if (auto sp = conn.execute_batch("SAVEPOINT session_file"); !sp) {
      return fail(db_error("启动会话用量导入事务失败: ", AppError::database(sp.error().text)));
    }
  }
  for (const auto& [id, m] : f.messages) {
    auto wrote = write_record(conn, m, prices, proxy_rows, upkeep, gathered);
    // Looked at before `wrote`, since a failed flush may concern rows of earlier records or even
    // earlier files. Skipping one record would not make up for them, so the attempt has to end.
    if (gathered != nullptr && !gathered->status) {
      return fail(gathered->status.error());
    }
    if (!wrote) {
      TLOG_WARN(kLogTarget, "[SESSION-SYNC] 插入失败 ({}): {}", id, wrote.error().display());
      // A single record that fails does not fail its file: it counts as skipped, and the cursor
      // still moves past it.
      ++part.skipped;
    } else if (*wrote) {
      ++part.imported;
    } else {
      ++part.skipped;
    }
  }
  // Saved in the same transaction as the rows. If it were stored apart, a crash in between could
  // move the cursor past rows that were lost.
  auto saved = save_byte_cursor_with_fingerprint(conn, f.key, f.last_modified, f.position,
                                                 f.fingerprint);
  if (saved && savepoint) {
    if (auto released = conn.execute_batch("RELEASE session_file"); !released) {
      saved = fail(db_error("提交会话用量导入事务失败: ", AppError::database(released.error().text)));
    }
  }
  if (!saved) {
    if (savepoint) {
      (void)conn.execute_batch("ROLLBACK TO session_file; RELEASE session_file");
    }
    return fail(std::move(saved.error()));
  }
  // The counts of the reading stage and of this write are joined only now, after the cursor was
  // saved.
  SessionSyncResult total = f.out;
  total.merge(part);
  return total;
}

// Consecutive files in one transaction; each outcome lands in `results` at its position. The
// files are first written without a savepoint each (a savepoint copies every page its file
// changes into a journal of its own); when one of them fails, the transaction is rolled back
// and the files are written again, each in a savepoint, so that only the failed file is lost.
void write_files(const database::Database& db, std::vector<PreparedFile>& files,
                 std::vector<std::optional<Result<SessionSyncResult>>>& results, std::size_t first,
                 bool dry_run) {
  // Indexes into `files` of those that need the database. The others get their result at once, so
  // the lock is not taken for a batch without work.
  std::vector<std::size_t> pending;
  for (std::size_t k = 0; k < files.size(); ++k) {
    PreparedFile& f = files[k];
    if (!f.status) {
      results[first + k] = fail(std::move(f.status.error()));
    } else if (!f.write) {
      results[first + k] = std::move(f.out);
    } else if (dry_run) {
      f.out.merge(f.part);
      // A dry run counts each gathered message as imported without the look-ups of `write_record`,
      // so a real run may report fewer. The sum is made in 64 bits and capped at the 32-bit
      // maximum.
      f.out.imported = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(std::uint64_t{f.out.imported} + f.messages.size(),
                                  std::numeric_limits<std::uint32_t>::max()));
      results[first + k] = std::move(f.out);
    } else {
      pending.push_back(k);
    }
  }
  if (pending.empty()) {
    return;
  }
  auto fail_all = [&](const AppError& e) {
    for (std::size_t k : pending) {
      results[first + k] = fail(e);
    }
  };
  auto guard = db.lock_conn();
  if (!guard) {
    fail_all(guard.error());
    return;
  }
  Connection& conn = **guard;
  // Shared by all files and by both attempts, so a model's price need not be looked up for each
  // row.
  ModelPriceCache prices;
  // The fast attempt first, then the careful one. For three files of which the second fails, the
  // first attempt is rolled back as a whole; the second then stores files one and three and gives
  // file two its error.
  for (const bool savepoints : {false, true}) {
    auto tx = database::Transaction::begin(conn);
    if (!tx) {
      fail_all(db_error("启动会话用量导入事务失败: ", tx.error()));
      return;
    }
    const bool proxy_rows = proxy_rows_may_exist(conn, "claude");
    // The upkeep in bulk on the first attempt only: a savepoint rolled back could take the
    // settling of an earlier part of the batch with it.
    std::optional<InsertUpkeep> upkeep;
    // New rows together on the first attempt only: the second settles each row alone.
    std::optional<GatheredRows> gathered;
    if (!savepoints) {
      upkeep.emplace(conn);
      if (auto st = upkeep->begin(); !st) {
        (void)tx->rollback();
        continue;
      }
      gathered.emplace();
    }
    // Outcomes wait here, in the order of `pending`, until the commit succeeds; an attempt rolled
    // back must not leave counts in `results`.
    std::vector<Result<SessionSyncResult>> written;
    written.reserve(pending.size());
    bool failed = false;
    for (std::size_t k : pending) {
      written.push_back(write_file(conn, files[k], prices, proxy_rows, savepoints,
                                   upkeep ? &*upkeep : nullptr, gathered ? &*gathered : nullptr));
      // Without savepoints a half-written file cannot be undone alone, so the loop stops. With
      // them the loop goes on, as the failed file has already been rolled back.
      if (!savepoints && (!written.back() || upkeep->failed())) {
        failed = true;
        break;
      }
    }
    // The last, not yet full group is written before `finish`, so that the upkeep covers its rows.
    if (!failed && gathered) {
      gathered->flush(conn);
      failed = !gathered->status;
    }
    if (!failed && upkeep && !upkeep->finish()) {
      failed = true;
    }
    // Reached only from the first attempt, since nothing sets `failed` in the second. Each pending
    // file therefore has an outcome when the function returns.
    if (failed) {
      (void)tx->rollback();
      continue;
    }
    if (auto committed = tx->commit(); !committed) {
      fail_all(db_error("提交会话用量导入事务失败: ", committed.error()));
      return;
    }
    for (std::size_t j = 0; j < pending.size(); ++j) {
      results[first + pending[j]] = std::move(written[j]);
    }
    return;
  }
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

}  // namespace

Result<std::optional<ImportedRowState>> find_imported_row(Connection& conn,
                                                          std::string_view request_id) {
  // A row without a source is read as 'proxy', so `write_record` treats it as not its own and
  // leaves it alone. The caller gets an empty optional when there is no such row.
  return conn.query_row_optional(
      "SELECT COALESCE(data_source, 'proxy'), output_tokens, latency_ms, first_token_ms\n"
      "         FROM proxy_request_logs WHERE request_id = ?1",
      {request_id}, [](const database::Row& row) -> Result<ImportedRowState> {
        ImportedRowState s;
        s.data_source = TRY(row.get_text(0));
        const std::int64_t out = TRY(row.get_i64(1));
        // The column is a signed 64-bit number and is clamped here: -5 becomes 0, and
        // 5,000,000,000 becomes 4,294,967,295.
        s.output_tokens = out < 0 ? 0
                          : out > std::numeric_limits<std::uint32_t>::max()
                              ? std::numeric_limits<std::uint32_t>::max()
                              : static_cast<std::uint32_t>(out);
        s.latency_ms = TRY(row.get_i64(2));
        s.first_token_ms = TRY(row.get_opt_i64(3));
        return s;
      });
}

// Looks at this one folder without descending and appends to `out`. A folder that cannot be read
// adds nothing and raises no error.
void collect_jsonl_files(const fs::path& dir, std::vector<fs::path>& out) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".jsonl") {
      out.push_back(it->path());
    }
  }
}

// Finds logs at three depths: directly in a project folder, in `subagents` of a folder within it,
// and in the folders under `subagents/workflows`. The order is that of the directory listing. Each
// level has its own error code, so an unreadable folder ends its own loop and not the ones around
// it.
std::vector<fs::path> claude_session_files(const fs::path& projects_root) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator p(projects_root, ec), end; !ec && p != end; p.increment(ec)) {
    std::error_code pe;
    if (!p->is_directory(pe)) {
      continue;
    }
    for (fs::directory_iterator e(p->path(), pe); !pe && e != end; e.increment(pe)) {
      // Chosen by extension alone, before any check for a folder; `prepare_file` turns away what
      // is no regular file.
      if (e->path().extension() == ".jsonl") {
        files.push_back(e->path());
        continue;
      }
      std::error_code de;
      if (!e->is_directory(de)) {
        continue;
      }
      const fs::path subagents = e->path() / "subagents";
      if (!is_dir(subagents)) {
        continue;
      }
      collect_jsonl_files(subagents, files);
      const fs::path workflows = subagents / "workflows";
      if (!is_dir(workflows)) {
        continue;
      }
      std::error_code we;
      for (fs::directory_iterator w(workflows, we); !we && w != end; w.increment(we)) {
        std::error_code wd;
        if (w->is_directory(wd)) {
          collect_jsonl_files(w->path(), files);
        }
      }
    }
  }
  return files;
}

SessionSyncResult sync_claude_projects(const database::Database& db, const CursorSnapshot& snapshot,
                                       const fs::path& projects_root,
                                       const FilePipelineOptions& options) {
  SessionSyncResult total;
  std::error_code ec;
  // No projects folder, or one that cannot be looked up, gives an empty result and no error.
  if (!fs::exists(projects_root, ec) || ec) {
    return total;
  }
  const std::vector<fs::path> files = claude_session_files(projects_root);
  // Outcomes merged in list order: the result reads as a pass over the files one by one.
  std::vector<std::optional<Result<SessionSyncResult>>> results(files.size());
  FilePipelineOptions pool = options;
  pool.workers = reading_pool_workers(options.workers);
  pool.window = std::min(options.window, kImportReadAhead);
  run_file_pipeline<PreparedFile>(
      files.size(), pool,
      [&](std::size_t i) {
        PreparedFile f;
        // The preparation fills `f` in place and its status is stored beside it, so a failure
        // travels to the writer like any other outcome.
        f.status = prepare_file(db, snapshot, files[i], f);
        return f;
      },
      [](std::size_t) {
        // Stands in for a file whose worker ended abnormally, so that its slot is filled with an
        // error and the other files go on.
        PreparedFile f;
        f.status = fail(AppError::message("同步线程异常退出"));
        return f;
      },
      [](const PreparedFile& f) { return f.messages.size(); },
      [&](std::size_t first, std::vector<PreparedFile>& batch) {
        // `first` is the position of the batch's first file in the list; it maps batch indexes
        // back to slots in `results`.
        write_files(db, batch, results, first, options.dry_run);
      });
  for (std::size_t i = 0; i < files.size(); ++i) {
    ++total.files_scanned;
    // Read without a check: this needs `write_files` to have filled the slot of each file in its
    // batch, also when the lock, the begin or the commit fails.
    auto& done = *results[i];
    if (done) {
      total.merge(*done);
    } else {
      // One failed file becomes one entry in `errors` and still counts as scanned; the run as a
      // whole does not fail for it.
      std::string text =
          fmt::format("{}: {}", core::utf8_lossy(files[i].native()), done.error().display());
      TLOG_WARN(kLogTarget, "[SESSION-SYNC] 文件解析失败: {}", text);
      total.errors.push_back(std::move(text));
    }
  }
  if (total.imported > 0) {
    TLOG_INFO(kLogTarget, "[SESSION-SYNC] 同步完成: 导入 {} 条, 跳过 {} 条, 扫描 {} 个文件",
              total.imported, total.skipped, total.files_scanned);
  }
  return total;
}

Result<SessionSyncResult> sync_claude_session_usage(const database::Database& db,
                                                    const CursorSnapshot& snapshot) {
  const fs::path root =
      tools::claude_code::claude_config_dir(core::fs::get_home_dir()) / "projects";
  return sync_claude_projects(db, snapshot, root);
}

}  // namespace tallowby::services::usage::session_import
