/*
 * Turns session logs into priced request-log rows, one log at a time, resuming where the last run
 * stopped. The directory walk hands a log to import_log, which takes the start offset and open
 * steps from the cursor snapshot; a plain or compressed reader then feeds text lines to a
 * DshLineSink, and write_log stores the collected records. Reading ends before the database is
 * locked, and rows, receipts and the new cursor commit together, so a failed log keeps its old
 * cursor and is read again from there. After a restart from byte 0, receipts keep known records
 * from being inserted twice.
 */
#include "services/usage/session_import/dsh.hpp"

#include <fmt/format.h>
#include <zstd.h>

#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "core/crypto.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/json_members.hpp"
#include "core/unicode.hpp"
#include "database/database.hpp"
#include "database/sqlite.hpp"
#include "database/usage_pricing.hpp"
#include "services/session_usage_filters.hpp"
#include "services/usage/session_import/ledger.hpp"
#include "services/usage/session_import/rows.hpp"
#include "tools/dsh/files.hpp"

namespace tallowby::services::usage::session_import {
namespace {

namespace fs = std::filesystem;
using database::SqlValue;

constexpr std::string_view kDataSource = "dsh_session";
constexpr std::array<unsigned char, 4> kZstdMagic = {0x28, 0xB5, 0x2F, 0xFD};
constexpr std::size_t kCompressedChunk = 128 * 1024;

// ---- records -----------------------------------------------------------------------------------

std::optional<std::int64_t> record_time(const json::Value& record) {
  return json_signed_integer(json::find_member(record, "time"));
}

// Half of a step's key. Missing, negative, fractional and too large values all become -1, so a
// start and an answer that both lack the field still meet under the same key.
std::int64_t step_part(const json::Value& data, std::string_view key) {
  const json::Value* v = json::find_member(data, key);
  if (v == nullptr || !v->is_number_unsigned()) {
    return -1;
  }
  const auto u = v->get<std::uint64_t>();
  return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? -1
             : static_cast<std::int64_t>(u);
}

// A missing, negative or fractional count reads as 0, and one above 2^32 - 1 is capped instead of
// wrapping.
std::uint32_t token(const json::Value& usage, std::string_view key) {
  const json::Value* v = json::find_member(usage, key);
  return v != nullptr && v->is_number_unsigned() ? saturate_u32(v->get<std::uint64_t>()) : 0;
}

// The four counts of `data` → `usage`; none when absent or all 0.
std::optional<::tallowby::proxy::usage::TokenUsage> dsh_usage_tokens(const json::Value& data) {
  const json::Value* usage = json::find_member(data, "usage");
  if (usage == nullptr || !usage->is_object()) {
    return std::nullopt;
  }
  ::tallowby::proxy::usage::TokenUsage u;
  u.input_tokens = token(*usage, "inputTokens");
  u.output_tokens = token(*usage, "outputTokens");
  u.cache_read_tokens = token(*usage, "cacheReadTokens");
  u.cache_creation_tokens = token(*usage, "cacheWriteTokens");
  if (u.input_tokens == 0 && u.output_tokens == 0 && u.cache_read_tokens == 0 &&
      u.cache_creation_tokens == 0) {
    return std::nullopt;
  }
  return u;
}

// Returns a pointer into `v`, valid only as long as the parsed document. Null stands for missing,
// non-string and empty alike, so callers can fall back with one test.
const std::string* non_empty_text(const json::Value* v) {
  return v != nullptr && v->is_string() && !v->get_ref<const std::string&>().empty()
             ? &v->get_ref<const std::string&>()
             : nullptr;
}

// Follows nested object keys and gives null at the first missing key or non-object on the way. The
// value found may have any type, so callers check it themselves.
const json::Value* pointer(const json::Value& v, std::initializer_list<std::string_view> keys) {
  const json::Value* cur = &v;
  for (auto k : keys) {
    if (!cur->is_object()) {
      return nullptr;
    }
    cur = json::find_member(*cur, k);
    if (cur == nullptr) {
      return nullptr;
    }
  }
  return cur;
}

struct DshRecord {
  std::string request_id;
  std::string model;
  ::tallowby::proxy::usage::TokenUsage usage;
  // Unix milliseconds; write_log converts it to seconds for the row.
  std::int64_t time_ms = 0;
  // 0 means that no plausible latency was found, and then `first_token_ms` is empty as well.
  std::int64_t latency_ms = 0;
  std::optional<std::int64_t> first_token_ms;
  // Selects the account variant of the provider id and type in write_log.
  bool account = false;
};

// Reads the lines of one log into records, carrying the open steps.
struct DshLineSink {
  // On a resumed read import_log fills this before the first line, so an answer can find a start
  // that an earlier run read.
  DshParserState state;
  std::vector<DshRecord> records;

  // A line that is not a JSON object with a string `type` and an object `data` is passed over
  // without an error, so one damaged line does not stop the log.
  void line(std::string_view text) {
    if (core::trim_white_space(text).empty()) {
      return;
    }
    auto doc = json::parse(text);
    if (!doc || !doc->is_object()) {
      return;
    }
    const std::string* type = json::find_string(*doc, "type");
    const json::Value* data = json::find_member(*doc, "data");
    if (type == nullptr || data == nullptr || !data->is_object()) {
      return;
    }
    const auto time = record_time(*doc);
    if (*type == "step/start") {
      if (time) {
        // A repeated start for the same step replaces the earlier time.
        state.open_steps[{step_part(*data, "turn"), step_part(*data, "step")}] = *time;
      }
    } else if (*type == "assistant/message") {
      assistant(*doc, *data, time);
    } else if (*type == "compaction/summary") {
      const auto usage = dsh_usage_tokens(*data);
      const std::string* id = non_empty_text(json::find_member(*data, "compactionId"));
      // A compaction without an id is dropped, while an assistant message without one gets a hash
      // as its id.
      if (!usage || id == nullptr || !time) {
        return;
      }
      DshRecord r;
      // The longer prefix keeps a compaction and a message with the same id from sharing one
      // receipt.
      r.request_id = "dsh:compaction:" + *id;
      const std::string* model = non_empty_text(json::find_member(*data, "model"));
      r.model = model != nullptr ? *model : "unknown";
      const std::string* provider = json::find_string(*data, "provider");
      r.account = provider != nullptr && *provider == "deepseek-account";
      r.usage = *usage;
      r.time_ms = *time;
      records.push_back(std::move(r));
    }
  }

  // Builds a record from an answer and closes its step. Without tokens or a time it returns early
  // and the step stays open for a later message with the same turn and step.
  void assistant(const json::Value& record, const json::Value& data,
                 std::optional<std::int64_t> time) {
    const auto usage = dsh_usage_tokens(data);
    if (!usage || !time) {
      return;
    }
    DshRecord r;
    const json::Value* message = json::find_member(data, "message");
    const std::string* id =
        message != nullptr && message->is_object() ? non_empty_text(json::find_member(*message, "id"))
                                                   : nullptr;
    // The hash covers the whole record, so reading the same record again gives the same id and its
    // receipt still matches.
    r.request_id = "dsh:" + (id != nullptr ? *id
                                           : core::crypto::hex_lower(core::crypto::sha256(
                                                 json::dump_compact(record))));
    const std::string* model =
        message != nullptr ? non_empty_text(pointer(*message, {"source", "model"})) : nullptr;
    r.model = model != nullptr ? *model : "unknown";
    const json::Value* provider = message != nullptr ? pointer(*message, {"source", "provider"})
                                                     : nullptr;
    r.account = provider != nullptr && provider->is_string() &&
                provider->get_ref<const std::string&>() == "deepseek-account";
    r.usage = *usage;
    r.time_ms = *time;
    const std::pair<std::int64_t, std::int64_t> key{step_part(data, "turn"),
                                                    step_part(data, "step")};
    if (auto it = state.open_steps.find(key); it != state.open_steps.end()) {
      const std::int64_t start = it->second;
      std::int64_t latency = 0;
      // Only 100 ms to one hour counts as a latency. A start at 1000 and an answer at 3500 give
      // 2500; an answer at 1050 gives 50, which is discarded, and the field stays 0.
      if (!__builtin_sub_overflow(*time, start, &latency) && latency >= 100 &&
          latency <= 3600000) {
        r.latency_ms = latency;
      }
      std::optional<std::int64_t> earliest;
      if (const json::Value* stream = json::find_member(data, "stream");
          stream != nullptr && stream->is_array()) {
        for (const auto& ev : *stream) {
          if (!ev.is_object()) {
            continue;
          }
          // An event may carry either time field or both, and nothing here relies on the events
          // being in order, so the minimum over all of them is taken.
          for (auto k : {"time", "time0"}) {
            if (const auto v = json_signed_integer(json::find_member(ev, k))) {
              earliest = earliest ? std::min(*earliest, *v) : *v;
            }
          }
        }
      }
      std::int64_t ft = 0;
      // The first token must come after the start and no later than the answer. With start 1000
      // and latency 2500, an earliest event at 1400 gives 400, while one at 900 gives -100 and
      // leaves the field empty.
      if (earliest && r.latency_ms > 0 && !__builtin_sub_overflow(*earliest, start, &ft) &&
          ft > 0 && ft <= r.latency_ms) {
        r.first_token_ms = ft;
      }
    }
    records.push_back(std::move(r));
    // Erased even when the latency was rejected, so the saved state does not keep answered steps.
    // A second message for the same step therefore gets no latency.
    state.open_steps.erase(key);
  }
};

// ---- reading -----------------------------------------------------------------------------------

struct TailRead {
  // Becomes the next run's start offset, so it has to lie on a line or frame boundary.
  std::uint64_t end = 0;   // just past the consumed data
  bool aligned = true;     // the start offset fell on a frame
  bool more_left = false;  // the budget stopped the read
};

AppError io_error(const fs::path& path, std::error_code ec) {
  return AppError::io(path.string(), ec);
}

Result<TailRead> read_plain(const fs::path& path, core::fs::ReadFile& file, std::uint64_t start,
                            std::uint64_t size, const DshLimits& limits, DshLineSink& sink) {
  TailRead out;
  out.end = start;
  if (auto sought = file.seek(start); !sought) {
    return fail(io_error(path, sought.error()));
  }
  LogLineReader reader(file, start);
  // The budget is tested before a line is read, so the line that crosses it is still taken whole
  // and the end may lie beyond the budget.
  while (reader.position() - start < limits.read_budget) {
    auto next = reader.next();
    if (!next) {
      return fail(io_error(path, next.error()));
    }
    // The last line may still be in the middle of being written, so one without its line feed ends
    // the read and does not reach the sink.
    if (!*next || !(*next)->terminated) {
      break;
    }
    // An oversized line is skipped rather than reported, so the lines after it are still imported.
    if (!(*next)->oversized) {
      sink.line((*next)->text);
    }
  }
  out.end = reader.position();
  // Both tests are needed: a read that uses up the budget exactly at the end of the file leaves
  // nothing for the next run.
  out.more_left = out.end - start >= limits.read_budget && out.end < size;
  return out;
}

// Decodes one complete frame with a bounded output buffer, handing its lines to `lines`.
Status decode_frame(const fs::path& path, core::fs::ReadFile& file, std::uint64_t offset,
                    std::uint64_t length, const DshLimits& limits, ZSTD_DCtx* ctx,
                    std::string& pending, DshLineSink& sink) {
  auto frame_error = [&](std::string_view why) {
    return fail(AppError::message(fmt::format("解压 DSH 会话日志帧失败（{} 第 {} 字节处）: {}",
                                              path.string(), offset, why)));
  };
  // The context is shared by the frames of a log. This reset clears the progress of the previous
  // frame but keeps the context's memory and parameters.
  ZSTD_DCtx_reset(ctx, ZSTD_reset_session_only);
  std::vector<char> in(kCompressedChunk);
  std::vector<char> out(ZSTD_DStreamOutSize());
  std::uint64_t produced = 0;
  std::uint64_t read = 0;
  // Must start nonzero: 0 is the decoder's sign that a frame is decoded and flushed, and the drain
  // loop below stops on it.
  std::size_t last_ret = 1;
  auto flush_lines = [&] {
    std::size_t from = 0;
    // For pending text "a\nb\nc" this hands on "a\n" and "b\n" and keeps "c". The caller owns
    // `pending`, so a line may run on into the next frame. A single erase after the loop avoids
    // shifting the rest for each line.
    for (std::size_t nl; (nl = pending.find('\n', from)) != std::string::npos; from = nl + 1) {
      sink.line(std::string_view(pending).substr(from, nl + 1 - from));
    }
    pending.erase(0, from);
  };
  // Output of the decoder: counted against the frame's limit, its complete lines handed on.
  auto take_output = [&](std::size_t n) -> Status {
    // Counted per frame, and checked before the append so that output beyond the limit is not
    // stored.
    produced += n;
    if (produced > limits.max_frame_output) {
      return frame_error(
          fmt::format("解压后超过 {} MiB 上限", limits.max_frame_output / (1024 * 1024)));
    }
    pending.append(out.data(), n);
    flush_lines();
    return {};
  };
  while (read < length) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(in.size(), length - read));
    auto got = file.read_at(in.data(), want, offset + read);
    if (!got) {
      return fail(io_error(path, got.error()));
    }
    // The frame's length was measured beforehand, so a short read means that the file changed
    // since then.
    if (*got != want) {
      return frame_error("unexpected end of file");
    }
    read += want;
    ZSTD_inBuffer input{in.data(), want, 0};
    // One chunk can inflate to many output buffers, so the decoder is called until the chunk is
    // used up, and the buffer is emptied after each call.
    while (input.pos < input.size) {
      ZSTD_outBuffer output{out.data(), out.size(), 0};
      last_ret = ZSTD_decompressStream(ctx, &output, &input);
      if (ZSTD_isError(last_ret)) {
        return frame_error(ZSTD_getErrorName(last_ret));
      }
      TRY_VOID(take_output(output.pos));
    }
  }
  // Output the decoder still holds once all input is in.
  for (;;) {
    ZSTD_inBuffer input{in.data(), 0, 0};
    ZSTD_outBuffer output{out.data(), out.size(), 0};
    // The frame is complete and flushed; another call would make the decoder expect a new frame.
    if (last_ret == 0) {
      break;
    }
    last_ret = ZSTD_decompressStream(ctx, &output, &input);
    if (ZSTD_isError(last_ret)) {
      return frame_error(ZSTD_getErrorName(last_ret));
    }
    // Neither input nor output is left, so a nonzero return here means that the frame ends too
    // early.
    if (output.pos == 0) {
      if (last_ret != 0) {
        return frame_error("incomplete frame");
      }
      break;
    }
    TRY_VOID(take_output(output.pos));
  }
  return {};
}

Result<TailRead> read_compressed(const fs::path& path, core::fs::ReadFile& file,
                                 std::uint64_t start, std::uint64_t size, const DshLimits& limits,
                                 DshLineSink& sink) {
  TailRead out;
  out.end = start;
  // With fewer than four bytes left there is nothing to compare; the size check in the loop below
  // then finds no complete frame and nothing is consumed.
  if (size - start >= 4) {
    std::array<unsigned char, 4> magic{};
    auto got = file.read_at(reinterpret_cast<char*>(magic.data()), 4, start);
    if (!got) {
      return fail(io_error(path, got.error()));
    }
    if (*got == 4 && magic != kZstdMagic) {
      out.aligned = false;
      return out;
    }
  }
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> ctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  std::string pending;
  std::uint64_t pos = start;
  while (pos < size) {
    // Measuring first keeps a frame that is still being written from being half decoded: the loop
    // stops and the cursor stays at its start.
    const auto length = dsh_complete_frame_size(file, pos, size);
    if (!length) {
      break;
    }
    // `pos > start` lets the first frame through whatever its size, since one larger than the
    // budget would otherwise block the log for good. The budget counts compressed bytes: at 64
    // MiB, frames of 40 and 30 MiB would make 70, so the second waits.
    if (pos > start && pos - start + *length > limits.read_budget) {
      out.more_left = true;
      break;
    }
    TRY_VOID(decode_frame(path, file, pos, *length, limits, ctx.get(), pending, sink));
    pos += *length;
  }
  if (!pending.empty()) {
    sink.line(pending);  // the last line counts without its line feed
  }
  out.end = pos;
  return out;
}

// ---- one log -----------------------------------------------------------------------------------

Status write_log(const database::Database& db, const std::string& key, const LogFileStat& st,
                 const std::string& session_id, std::uint64_t end, const DshLineSink& sink,
                 SessionSyncResult& part) {
  // Declared before `tx`, so on an early return the transaction ends while the connection is still
  // locked.
  auto guard = TRY(db.lock_conn());
  auto tx = TRY(database::Transaction::begin(*guard));
  ModelPriceCache prices;
  for (const DshRecord& r : sink.records) {
    if (!TRY(claim_usage_receipt(*guard, kDataSource, r.request_id))) {
      ++part.skipped;
      continue;
    }
    ImportedRow row;
    row.request_id = r.request_id;
    row.provider_id = r.account ? "_dsh_account_session" : "_dsh_session";
    row.provider_type = r.account ? "dsh_account_session" : "dsh_session";
    row.app_type = "dsh";
    row.model = r.model;
    row.usage = r.usage;
    row.latency_ms = r.latency_ms;
    row.first_token_ms = r.first_token_ms;
    row.session_id = session_id;
    row.data_source = std::string(kDataSource);
    row.created_at = millis_to_secs(r.time_ms);
    std::string pricing = r.model;
    // Only when the full name has no price is the part after the first colon tried: "a:b:c" is
    // priced as "b:c". The row keeps the full name as its model. A colon at the very end changes
    // nothing.
    if (!cached_prices(*guard, prices, r.model)) {
      const auto colon = r.model.find(':');
      if (colon != std::string::npos && colon + 1 < r.model.size()) {
        pricing = r.model.substr(colon + 1);
        row.pricing_model = pricing;
      }
    }
    price_imported_row(*guard, prices, row, pricing);
    TRY(insert_imported_row(*guard, row));
    ++part.imported;
  }
  // `last_line_offset` holds the file size here; the resume point is `last_byte_offset`. The
  // modification time was taken before reading, so a later append still shows up as a change.
  auto saved = guard->execute(
      "INSERT OR REPLACE INTO session_log_sync\n"
      "(file_path, last_modified, last_line_offset, last_synced_at, last_byte_offset, "
      "parser_state)\n"
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
      {key, st.mtime_ns, st.size, current_unix_secs(), static_cast<std::int64_t>(end),
       dsh_parser_state_json(sink.state)});
  if (!saved) {
    return fail(AppError::database("更新同步状态失败: " + saved.error().text));
  }
  TRY_VOID(tx.commit());
  return {};
}

// `total` changes only after the commit, so a log that fails adds no counts, and neither does one
// with nothing new.
Status import_log(const database::Database& db, const CursorSnapshot& snapshot,
                  const fs::path& path, const std::string& session_id, const DshLimits& limits,
                  SessionSyncResult& total) {
  auto st = stat_log_file(path);
  if (!st) {
    return fail(io_error(path, st.error()));
  }
  const std::string key = "dsh:" + core::utf8_lossy(path.native());
  const SessionLogCursor* cursor = nullptr;
  if (auto it = snapshot.find(key); it != snapshot.end()) {
    cursor = &it->second;
  }
  // An equal time alone is not enough: a log stopped by the budget or ending in a partial line has
  // an offset below its size and must be read on.
  if (cursor != nullptr && cursor->last_modified == st->mtime_ns && cursor->last_byte_offset &&
      *cursor->last_byte_offset == st->size && cursor->parser_state) {
    return {};
  }
  std::uint64_t start = 0;
  // Resuming needs the saved steps as well as an offset inside the file. With an offset of 900 and
  // a size of 500 the file was cut or replaced, so it is read from 0.
  if (cursor != nullptr && cursor->parser_state && cursor->last_byte_offset &&
      *cursor->last_byte_offset >= 0 && *cursor->last_byte_offset <= st->size) {
    start = static_cast<std::uint64_t>(*cursor->last_byte_offset);
  }
  auto opened = core::fs::open_regular_file(path);
  if (!opened) {
    return fail(io_error(path, opened.error()));
  }
  if (!*opened) {
    return {};
  }
  core::fs::ReadFile& file = **opened;
  const bool compressed = path.extension() == ".zstd";
  const auto size = static_cast<std::uint64_t>(st->size);
  DshLineSink sink;
  // Steps are restored only for a resumed read. Unreadable state fails the log instead of silently
  // dropping the start times.
  if (start > 0) {
    auto state = parse_dsh_parser_state(*cursor->parser_state);
    if (!state) {
      return fail(AppError::config("Invalid DSH session parser state: " + state.error()));
    }
    sink.state = std::move(*state);
  }
  auto read = [&](std::uint64_t from) {
    return compressed ? read_compressed(path, file, from, size, limits, sink)
                      : read_plain(path, file, from, size, limits, sink);
  };
  TailRead tail = TRY(read(start));
  // The old offset does not fit the file's present content, so the restored steps are dropped with
  // it. A file that has no frame at byte 0 either comes back with its end at 0 and leaves through
  // the next test.
  if (!tail.aligned) {
    sink = DshLineSink{};
    start = 0;
    tail = TRY(read(0));
  }
  // No complete line or frame was added, so the cursor stays as it is.
  if (tail.end == start) {
    return {};
  }
  SessionSyncResult part;
  part.files_scanned = 1;
  part.deferred_files = tail.more_left ? 1 : 0;
  TRY_VOID(write_log(db, key, *st, session_id, tail.end, sink, part));
  total.merge(part);
  return {};
}

// The prefix and suffix may share a dot, so `session.jsonl` passes as well as
// `session.2.jsonl.zstd`.
bool is_log_name(const std::string& name) {
  return core::is_valid_utf8(name) && name.starts_with("session.") &&
         (name.ends_with(".jsonl") || name.ends_with(".jsonl.zstd"));
}

}  // namespace

// Turn 1, step 2, started at 5000, becomes [[[1,2],5000]]. Pairs are stored as arrays because a
// JSON object key can only be a string.
std::string dsh_parser_state_json(const DshParserState& state) {
  json::Value arr = json::Value::array();
  for (const auto& [k, start] : state.open_steps) {
    arr.push_back(json::Value::array({json::Value::array({k.first, k.second}), start}));
  }
  return json::dump_compact(arr);
}

// One malformed entry rejects the whole text. Negative parts are accepted because step_part
// produces -1. Of two entries for the same step the later one wins.
std::expected<DshParserState, std::string> parse_dsh_parser_state(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) {
    return std::unexpected(doc.error().display());
  }
  auto as_i64 = [](const json::Value& v) { return json::signed_integer(&v); };
  if (!doc->is_array()) {
    return std::unexpected("invalid type: expected a sequence");
  }
  DshParserState state;
  for (const auto& e : *doc) {
    if (!e.is_array() || e.size() != 2 || !e[0].is_array() || e[0].size() != 2) {
      return std::unexpected("invalid entry: expected [[turn, step], start]");
    }
    const auto turn = as_i64(e[0][0]);
    const auto step = as_i64(e[0][1]);
    const auto start = as_i64(e[1]);
    if (!turn || !step || !start) {
      return std::unexpected("invalid entry: expected integers");
    }
    state.open_steps[{*turn, *step}] = *start;
  }
  return state;
}

// Hops from block header to block header, so the length is found without decompressing. An
// incomplete frame, a rejected layout and a failed read all give none, and the caller cannot tell
// them apart.
std::optional<std::uint64_t> dsh_complete_frame_size(core::fs::ReadFile& file, std::uint64_t offset,
                                                     std::uint64_t size) {
  auto read = [&](std::uint64_t at, unsigned char* buf, std::size_t n) {
    // Bound by the size passed in, so data appended during the walk is not seen.
    if (at + n > size) {
      return false;
    }
    auto got = file.read_at(reinterpret_cast<char*>(buf), n, at);
    return got && *got == n;
  };
  std::array<unsigned char, 5> head{};
  if (!read(offset, head.data(), head.size()) ||
      !std::equal(kZstdMagic.begin(), kZstdMagic.end(), head.begin())) {
    return std::nullopt;
  }
  const unsigned fhd = head[4];
  if ((fhd & 0x18) != 0) {
    return std::nullopt;
  }
  const bool single = (fhd >> 5) & 1;
  const unsigned fcs_flag = fhd >> 6;
  const std::uint64_t fcs = fcs_flag == 0 ? (single ? 1 : 0) : fcs_flag == 1 ? 2 : fcs_flag == 2 ? 4 : 8;
  constexpr std::uint64_t kDidSize[] = {0, 1, 2, 4};
  // For a descriptor of 0x24 the single-segment bit is set, the dictionary id takes 0 bytes and
  // the content size 1, so the blocks begin at offset + 6.
  std::uint64_t pos = offset + 5 + (single ? 0 : 1) + kDidSize[fhd & 3] + fcs;
  if (pos > size) {
    return std::nullopt;
  }
  for (;;) {
    std::array<unsigned char, 3> b{};
    if (!read(pos, b.data(), b.size())) {
      return std::nullopt;
    }
    // Bit 0 marks the last block, bits 1 and 2 the type, the rest the size. 0x29 0 0 is a last,
    // raw block of 5 bytes and advances 8; 0x2B 0 0 is a repeated byte, stored once whatever its
    // size, and advances 4.
    const std::uint32_t h = b[0] | (b[1] << 8) | (b[2] << 16);
    const unsigned type = (h >> 1) & 3;
    if (type == 3) {
      return std::nullopt;
    }
    pos += 3 + (type == 1 ? 1 : (h >> 3));
    if (pos > size) {
      return std::nullopt;
    }
    if (h & 1) {
      break;
    }
  }
  // The checksum follows the last block: with descriptor 0x24 and the raw block above, 6 + 8 + 4
  // gives a frame of 18 bytes.
  if (fhd & 0x04) {
    pos += 4;
    if (pos > size) {
      return std::nullopt;
    }
  }
  return pos - offset;
}

SessionSyncResult import_dsh_sessions(const database::Database& db, const CursorSnapshot& snapshot,
                                      const fs::path& sessions_root, const DshLimits& limits) {
  SessionSyncResult total;
  std::error_code ec;
  // `end` also closes the two inner loops. A missing root sets `ec` and gives an empty result
  // without an error entry.
  for (fs::directory_iterator g(sessions_root, ec), end; !ec && g != end; g.increment(ec)) {
    std::error_code ge;
    // A plain file at this level makes the constructor set `ge`, so it is passed over without a
    // test of its own.
    for (fs::directory_iterator s(g->path(), ge); !ge && s != end; s.increment(ge)) {
      std::error_code de;
      if (!fs::is_directory(s->path(), de)) {
        continue;
      }
      const std::string session_id = core::utf8_lossy(s->path().filename().native());
      std::error_code fe;
      for (fs::directory_iterator f(s->path(), fe); !fe && f != end; f.increment(fe)) {
        std::error_code re;
        if (!fs::is_regular_file(f->path(), re) || !is_log_name(f->path().filename().native())) {
          continue;
        }
        // A failure is recorded for this log alone and the walk goes on.
        if (auto done = import_log(db, snapshot, f->path(), session_id, limits, total); !done) {
          total.errors.push_back(fmt::format("DeepSeek Harness 会话 {}: {}",
                                             core::utf8_lossy(f->path().native()),
                                             done.error().display()));
        }
      }
    }
  }
  return total;
}

Result<SessionSyncResult> sync_dsh_session_usage(const database::Database& db,
                                                 const CursorSnapshot& snapshot) {
  return import_dsh_sessions(db, snapshot, tools::dsh::get_dsh_home() / "sessions");
}

}  // namespace tallowby::services::usage::session_import
