/*
 * Imports token usage from the JSONL session files of Pi and Oh My Pi, with one code path steered
 * by a profile. A run first fixes the cutoff for child sessions and gathers the known files, then
 * handles the files one by one. For each file a stored fingerprint decides whether to skip it, go
 * on from the old end or read it from the start. Entries become usage rows, and one transaction
 * writes the rows, their ledger entries and the file's cursor. A file that fails is recorded as an
 * error and the others still run.
 */
#include "services/usage/session_import/pi.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/fs.hpp"
#include "core/json_members.hpp"
#include "core/log.hpp"
#include "core/session_text.hpp"
#include "core/unicode.hpp"
#include "database/database.hpp"
#include "database/sqlite.hpp"
#include "services/usage/session_import/cursors.hpp"
#include "services/usage/session_import/ledger.hpp"
#include "services/usage/session_import/rows.hpp"
#include "tools/omp/session_discovery.hpp"
#include "tools/pi/session_discovery.hpp"

namespace tallowby::services::usage::session_import {

// The prefix and the hash namespace are part of stored ids, so changing either would make usage
// already imported look new. This profile opens up sub-agent results and uses a cutoff for child
// sessions.
const PiFamilySyncProfile kPiSyncProfile{
    .child_cutoff_key = "pi:child-cutoff",
    .app_id = "pi",
    .data_source = "pi_session",
    .provider_id = "_pi_session",
    .id_prefix = "pi_session",
    .hash_namespace = "pi-session",
    .display_name = "Pi",
    .discover = &tools::pi::discover_pi_session_files,
    .reads_model_usage_entries = false,
    .allows_title_before_header = false,
    .expands_subagent_results = true,
};
// No cutoff key means rows of child files are kept whatever their age. This format may have a
// title line before the header and has model_usage entries of its own.
const PiFamilySyncProfile kOmpSyncProfile{
    .child_cutoff_key = std::nullopt,
    .app_id = "omp",
    .data_source = "omp_session",
    .provider_id = "_omp_session",
    .id_prefix = "omp_session",
    .hash_namespace = "omp-session",
    .display_name = "Oh My Pi",
    .discover = &tools::omp::discover_omp_session_files,
    .reads_model_usage_entries = true,
    .allows_title_before_header = true,
    .expands_subagent_results = false,
};

namespace {

namespace fs = std::filesystem;
using core::Decimal;

// Milliseconds, lower bound included and upper bound excluded. The clamp on created_at in
// parse_pi_usage_entry uses the same range in seconds: 253402300800000 / 1000 - 1 is 253402300799.
constexpr std::int64_t kMinTimestampMs = -62167219200000;
constexpr std::int64_t kMaxTimestampMs = 253402300800000;
constexpr std::size_t kLimitedTextBytes = 512;

// ---- reading rules -----------------------------------------------------------------------------

std::uint32_t json_u32_field(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.is_object() ? json::find_member(obj, key) : nullptr;
  // A negative, fractional or text count becomes 0, so one odd field does not lose the row.
  return v != nullptr && v->is_number_unsigned() ? saturate_u32(v->get<std::uint64_t>()) : 0;
}

// Tries the text as it stands, then as mantissa and exponent. For "1.5e-5" the mantissa 1.5 is
// divided by ten to the fifth, giving 0.000015; "2e3" is multiplied by ten three times and gives
// 2000.
std::optional<Decimal> parse_decimal_text(std::string_view text) {
  if (auto d = Decimal::parse(text)) {
    return *d;
  }
  const auto e = text.find_first_of("eE");
  if (e == std::string_view::npos) {
    return std::nullopt;
  }
  auto mantissa = Decimal::parse(text.substr(0, e));
  std::string_view exp_text = text.substr(e + 1);
  if (!mantissa || exp_text.empty()) {
    return std::nullopt;
  }
  bool negative = false;
  if (exp_text.front() == '+' || exp_text.front() == '-') {
    negative = exp_text.front() == '-';
    exp_text.remove_prefix(1);
  }
  // Three digits at most keep the conversion to int in range and the loop below under 1000 rounds.
  if (exp_text.empty() || exp_text.size() > 3 ||
      !std::all_of(exp_text.begin(), exp_text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const int exp = std::stoi(std::string(exp_text));
  if (negative) {
    return mantissa->div_pow10(exp);
  }
  Decimal out = *mantissa;
  for (int i = 0; i < exp; ++i) {
    // A value too large for the decimal type gives nothing instead of a wrong amount.
    auto next = out.checked_mul(Decimal::from_i64(10));
    if (!next) {
      return std::nullopt;
    }
    out = *next;
  }
  return out;
}

// Accepts numbers and numeric text. A float is read from its printed form, which may have an
// exponent. Missing, unreadable and negative values all become zero, so sums of these fields
// cannot shrink.
Decimal json_decimal_field(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.is_object() ? json::find_member(obj, key) : nullptr;
  std::optional<Decimal> d;
  if (v == nullptr) {
    return Decimal();
  }
  if (v->is_number_unsigned()) {
    d = Decimal::from_u64(v->get<std::uint64_t>());
  } else if (v->is_number_integer()) {
    d = Decimal::from_i64(v->get<std::int64_t>());
  } else if (v->is_number_float()) {
    d = parse_decimal_text(json::format_float(v->get<double>()));
  } else if (v->is_string()) {
    d = parse_decimal_text(core::trim_white_space(v->get_ref<const std::string&>()));
  }
  return d && !d->is_negative() ? *d : Decimal();
}

// Blank text counts as missing, so the defaults of the callers apply to it as well.
std::optional<std::string> json_trimmed_string(const json::Value* obj, std::string_view key) {
  const json::Value* v = obj != nullptr && obj->is_object() ? json::find_member(*obj, key) : nullptr;
  if (v == nullptr || !v->is_string()) {
    return std::nullopt;
  }
  const auto t = core::trim_white_space(v->get_ref<const std::string&>());
  return t.empty() ? std::nullopt : std::optional<std::string>(std::string(t));
}

std::string limited(std::string s) {
  if (s.size() <= kLimitedTextBytes) {
    return s;
  }
  // Steps back to the start of a UTF-8 character so that none is split. If a character takes bytes
  // 511 to 513, the cut moves from 512 to 511 and the whole character is dropped.
  std::size_t cut = kLimitedTextBytes;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) {
    --cut;
  }
  s.resize(cut);
  return s;
}

std::optional<std::string> limited_text(const json::Value* obj, std::string_view key) {
  auto t = json_trimmed_string(obj, key);
  return t ? std::optional<std::string>(limited(std::move(*t))) : std::nullopt;
}

// Accepts a null parent, so lookups can be chained and checked once at the end.
const json::Value* pi_member(const json::Value* obj, std::string_view key) {
  return obj != nullptr && obj->is_object() ? json::find_member(*obj, key) : nullptr;
}

std::string text_of(const json::Value* v) {
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// Cuts to at most `n` characters.
std::string first_chars(std::string s, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Continuation bytes of UTF-8 are not counted, so the limit is in characters and the text may
    // have more bytes than that.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == n) {
        s.resize(i);
        break;
      }
      ++count;
    }
  }
  return s;
}

// Uses the stated total when it is above zero, otherwise the sum of the parts: 0.01 for input and
// 0.02 for output give 0.03. Zero tells write_file to work out the price itself.
Decimal positive_total(const PiUsageRow& r) {
  if (r.cost_total.signum() > 0) {
    return r.cost_total;
  }
  Decimal sum;
  for (const Decimal* d : {&r.cost_input, &r.cost_output, &r.cost_cache_read, &r.cost_cache_write}) {
    auto next = sum.checked_add(*d);
    if (!next) {
      return Decimal();  // beyond the decimal range: priced locally instead
    }
    sum = *next;
  }
  return sum;
}

// This finishes the hash, so it must come after the last piece has been put in.
std::string hex_digest(core::crypto::Sha256& h) {
  const auto d = h.finish();
  return core::crypto::hex_lower(d);
}

}  // namespace

// ---- ids ---------------------------------------------------------------------------------------

void sha256_put(core::crypto::Sha256& h, std::string_view bytes) {
  // Each piece is preceded by its length in eight bytes, highest byte first. Without it, "ab" then
  // "c" would hash the same as "a" then "bc".
  std::array<char, 8> len{};
  const std::uint64_t n = bytes.size();
  for (int i = 0; i < 8; ++i) {
    len[i] = static_cast<char>((n >> (56 - 8 * i)) & 0xFF);
  }
  h.update(std::string_view(len.data(), len.size()));
  h.update(bytes);
}

namespace {
// Counts mark where nested values end: without them [[1],2] and [[1,2]] would feed the same pieces
// to the hash.
void put_count(core::crypto::Sha256& h, std::uint64_t n) {
  std::array<char, 8> b{};
  for (int i = 0; i < 8; ++i) {
    b[i] = static_cast<char>((n >> (56 - 8 * i)) & 0xFF);
  }
  sha256_put(h, std::string_view(b.data(), b.size()));
}
}  // namespace

// Puts a type tag before each value, so the number 1 and the text "1" differ. The result goes into
// stored ids, so a change to a tag or to the order here changes the ids of entries already
// imported.
void hash_json_value(core::crypto::Sha256& h, const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::null:
    case json::Value::value_t::discarded:
      sha256_put(h, "null");
      return;
    case json::Value::value_t::boolean:
      sha256_put(h, "bool");
      sha256_put(h, v.get<bool>() ? "true" : "false");
      return;
    case json::Value::value_t::number_unsigned:
      sha256_put(h, "number");
      sha256_put(h, std::to_string(v.get<std::uint64_t>()));
      return;
    // Signed and unsigned numbers share one tag, so the parser's choice of integer type does not
    // affect the id.
    case json::Value::value_t::number_integer:
      sha256_put(h, "number");
      sha256_put(h, std::to_string(v.get<std::int64_t>()));
      return;
    case json::Value::value_t::number_float:
      sha256_put(h, "number");
      sha256_put(h, json::format_float(v.get<double>()));
      return;
    case json::Value::value_t::string:
      sha256_put(h, "string");
      sha256_put(h, v.get_ref<const std::string&>());
      return;
    case json::Value::value_t::array:
    case json::Value::value_t::binary:
      sha256_put(h, "array");
      put_count(h, v.size());
      for (const auto& e : v) {
        hash_json_value(h, e);
      }
      return;
    case json::Value::value_t::object: {
      sha256_put(h, "object");
      put_count(h, v.size());
      // Members are sorted by name first, so two objects that differ only in the order of their
      // keys hash the same.
      std::vector<std::pair<const std::string*, const json::Value*>> members;
      members.reserve(v.size());
      for (const auto& [k, val] : v.items()) {
        members.emplace_back(&k, &val);
      }
      std::sort(members.begin(), members.end(),
                [](const auto& a, const auto& b) { return *a.first < *b.first; });
      for (const auto& [k, val] : members) {
        sha256_put(h, *k);
        hash_json_value(h, *val);
      }
      return;
    }
  }
}

// Builds two ids: the semantic one from the content, and the request one from kind, entry id and
// timestamp. The session id is in neither, so an entry copied unchanged into another session file
// has the same ids and counts once.
PiEntryIds pi_entry_ids(const PiFamilySyncProfile& profile, const json::Value& entry,
                        std::string_view kind, const json::Value& usage,
                        const json::Value* message) {
  core::crypto::Sha256 semantic;
  sha256_put(semantic, fmt::format("{}-semantic-v1", profile.hash_namespace));
  sha256_put(semantic, kind);
  const json::Value* entry_ts = pi_member(&entry, "timestamp");
  if (entry_ts != nullptr) {
    sha256_put(semantic, "entry_timestamp");
    hash_json_value(semantic, *entry_ts);
  }
  if (const json::Value* ts = pi_member(message, "timestamp")) {
    sha256_put(semantic, "message_timestamp");
    hash_json_value(semantic, *ts);
  }
  if (message != nullptr) {
    // Each field that is present is hashed under its name, so a missing one cannot be mistaken for
    // its neighbour. The order of this list is part of the id.
    for (const char* key : {"provider", "model", "responseModel", "responseId", "api",
                            "toolCallId", "toolName", "stopReason", "errorMessage", "content"}) {
      if (const json::Value* v = pi_member(message, key)) {
        sha256_put(semantic, key);
        hash_json_value(semantic, *v);
      }
    }
  } else if (const json::Value* summary = pi_member(&entry, "summary")) {
    sha256_put(semantic, "summary");
    hash_json_value(semantic, *summary);
  }
  sha256_put(semantic, "usage");
  hash_json_value(semantic, usage);
  PiEntryIds ids;
  ids.semantic_id = fmt::format("{}_semantic:{}", profile.id_prefix, hex_digest(semantic));
  if (auto id = json_trimmed_string(&entry, "id")) {
    core::crypto::Sha256 request;
    sha256_put(request, fmt::format("{}-request-v3", profile.hash_namespace));
    sha256_put(request, kind);
    sha256_put(request, *id);
    if (entry_ts != nullptr) {
      hash_json_value(request, *entry_ts);
    }
    ids.request_id = fmt::format("{}:{}", profile.id_prefix, hex_digest(request));
    ids.has_entry_id = true;
  } else {
    // Without an entry id the content has to identify the row, so both ids are equal and
    // has_entry_id is left alone.
    ids.request_id = ids.semantic_id;
  }
  return ids;
}

// Reads text or a whole number and gives milliseconds. A magnitude above 100000000000 is taken as
// milliseconds already, anything else as seconds, so 1700000000 becomes 1700000000000 and
// 1700000000000 stays. Fractions and times out of range give nothing.
std::optional<std::int64_t> pi_timestamp_ms(const json::Value* v) {
  if (v == nullptr) {
    return std::nullopt;
  }
  std::optional<std::int64_t> ms;
  if (v->is_string()) {
    ms = parse_timestamp_ms(v->get_ref<const std::string&>());
  } else if (v->is_number_integer()) {
    const auto signed_n = json::signed_integer(v);
    if (!signed_n) {
      return std::nullopt;
    }
    const std::int64_t n = *signed_n;
    // The magnitude is worked out in unsigned arithmetic because the smallest signed value has no
    // positive counterpart.
    const std::uint64_t mag = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
    std::int64_t out = 0;
    if (mag > 100000000000ull) {
      ms = n;
    } else if (!__builtin_mul_overflow(n, 1000, &out)) {
      ms = out;
    }
  }
  if (!ms || *ms < kMinTimestampMs || *ms >= kMaxTimestampMs) {
    return std::nullopt;
  }
  return ms;
}

// Keeps the first four bytes of the digest, which is the room pack_fingerprint has for it. The
// leading label is part of the hash, so changing it would make each stored tail look different.
std::uint32_t pi_tail_hash(std::string_view tail) {
  core::crypto::Sha256 h;
  sha256_put(h, "pi-session-tail-v1");
  sha256_put(h, tail);
  const auto d = h.finish();
  return (static_cast<std::uint32_t>(d[0]) << 24) | (static_cast<std::uint32_t>(d[1]) << 16) |
         (static_cast<std::uint32_t>(d[2]) << 8) | static_cast<std::uint32_t>(d[3]);
}

// ---- one entry ---------------------------------------------------------------------------------

std::optional<PiUsageRow> parse_pi_usage_entry(const PiFamilySyncProfile& profile,
                                               const json::Value& entry,
                                               const std::string& session_id, bool header_valid,
                                               std::int64_t header_secs, std::int64_t file_secs) {
  // Works out the kind of entry, then its figures, time and outcome, and the ids at the end. An
  // entry that is no usage record gives nothing and is not an error.
  if (!entry.is_object()) {
    return std::nullopt;
  }
  const std::string type = text_of(pi_member(&entry, "type"));
  std::string_view kind;
  const json::Value* message = nullptr;
  const json::Value* usage = nullptr;
  // Set for entries that stand for a call to a model. Only these get a model name, a failure
  // status and a latency; the other kinds are logged with model "unknown".
  bool model_call = false;
  if (type == "message") {
    message = pi_member(&entry, "message");
    if (message == nullptr || !message->is_object()) {
      return std::nullopt;
    }
    usage = pi_member(message, "usage");
    const std::string role = text_of(pi_member(message, "role"));
    if (usage == nullptr) {
      return std::nullopt;
    }
    if (role == "assistant") {
      kind = "assistant";
      model_call = true;
    } else if (role == "toolResult") {
      kind = "tool_result";
    } else {
      return std::nullopt;
    }
  } else if (type == "compaction" || type == "branch_summary") {
    usage = pi_member(&entry, "usage");
    if (usage == nullptr) {
      return std::nullopt;
    }
    kind = type == "compaction" ? "compaction" : "branch_summary";
  } else if (type == "model_usage" && profile.reads_model_usage_entries) {
    usage = pi_member(&entry, "usage");
    if (usage == nullptr) {
      return std::nullopt;
    }
    kind = "model_usage";
    // Such an entry holds the model fields itself, so it doubles as its message. The later
    // comparisons with &entry keep its one timestamp from being used as two different times.
    message = &entry;
    model_call = true;
  } else {
    return std::nullopt;
  }
  const auto entry_ms = pi_timestamp_ms(pi_member(&entry, "timestamp"));
  const auto message_ms = message != &entry ? pi_timestamp_ms(pi_member(message, "timestamp"))
                                            : entry_ms;
  // The time of the entry comes first, and that of the message fills in when it is missing or
  // unreadable.
  const auto time_ms = entry_ms ? entry_ms : message_ms;

  PiUsageRow r;
  r.input_tokens = json_u32_field(*usage, "input");
  r.output_tokens = json_u32_field(*usage, "output");
  r.cache_read_tokens = json_u32_field(*usage, "cacheRead");
  r.cache_write_tokens = json_u32_field(*usage, "cacheWrite");
  if (const json::Value* cost = pi_member(usage, "cost"); cost != nullptr && cost->is_object()) {
    r.cost_input = json_decimal_field(*cost, "input");
    r.cost_output = json_decimal_field(*cost, "output");
    r.cost_cache_read = json_decimal_field(*cost, "cacheRead");
    r.cost_cache_write = json_decimal_field(*cost, "cacheWrite");
    r.cost_total = json_decimal_field(*cost, "total");
  }
  std::optional<std::string> failure;
  if (model_call) {
    auto stop = json_trimmed_string(message, "stopReason");
    // Other stop reasons count as success.
    if (stop && (*stop == "aborted" || *stop == "error")) {
      failure = std::move(stop);
    }
  }
  // An entry without tokens or cost is dropped unless the call failed: a failure is kept so that
  // it shows in the log even with all figures at zero.
  if (r.input_tokens == 0 && r.output_tokens == 0 && r.cache_read_tokens == 0 &&
      r.cache_write_tokens == 0 && positive_total(r).signum() <= 0 && !failure) {
    return std::nullopt;
  }
  if (model_call) {
    r.provider_id = limited_text(message, "provider").value_or(std::string(profile.provider_id));
    const auto model = limited_text(message, "model");
    // The model that answered is preferred to the one asked for, and request_model keeps the
    // latter. With model "a" and responseModel "b" the row has model "b" and request_model "a".
    r.model = limited_text(message, "responseModel").value_or(model.value_or("unknown"));
    r.request_model = model.value_or("unknown");
  } else {
    r.provider_id = std::string(profile.provider_id);
    r.model = r.request_model = "unknown";
  }
  // Without a time of its own, the row takes that of the session header, and failing that the
  // file's modification time.
  std::int64_t created = time_ms ? *time_ms / 1000 : header_valid ? header_secs : file_secs;
  // The header and file times pass through here as well, so whichever source was used, the result
  // stays in the allowed range.
  r.created_at = std::clamp<std::int64_t>(created, -62167219200, 253402300799);
  if (failure) {
    // An aborted call is logged as 499 and an error as 500. When the entry has no message text, a
    // standard sentence with the display name is used.
    r.status_code = *failure == "aborted" ? 499 : 500;
    r.error_message = first_chars(
        json_trimmed_string(message, "errorMessage")
            .value_or(*failure == "aborted"
                          ? fmt::format("{} request aborted", profile.display_name)
                          : fmt::format("{} request failed", profile.display_name)),
        4096);
  }
  if (model_call) {
    // A latency counts only from 100 ms to one hour. Outside that range the row keeps its default.
    auto in_range = [](std::int64_t v) { return v >= 100 && v <= 3600000; };
    const json::Value* duration = pi_member(message, "duration");
    std::optional<std::int64_t> d;
    if (duration != nullptr && duration->is_number()) {
      // Converting a double outside the range of the integer type is undefined in C++, so large
      // values are capped before the cast.
      const double x = std::round(duration->get<double>());
      d = x >= 9.2233720368547758e18    ? std::numeric_limits<std::int64_t>::max()
          : x <= -9.2233720368547758e18 ? std::numeric_limits<std::int64_t>::min()
                                        : static_cast<std::int64_t>(x);
    }
    if (d && in_range(*d)) {
      r.latency_ms = *d;
    } else if (message != &entry) {
      const auto m = pi_timestamp_ms(pi_member(message, "timestamp"));
      std::int64_t diff = 0;
      if (entry_ms && m && !__builtin_sub_overflow(*entry_ms, *m, &diff) && in_range(diff)) {
        r.latency_ms = diff;
      }
    }
  }
  const PiEntryIds ids = pi_entry_ids(profile, entry, kind, *usage, message != &entry ? message : &entry);
  r.request_id = ids.request_id;
  r.semantic_id = ids.semantic_id;
  r.has_entry_id = ids.has_entry_id;
  r.session_id = session_id;
  return r;
}

// ---- one file ----------------------------------------------------------------------------------

namespace {

// Filled by sync_pi_files before the first file is read and only read after that. A child
// directory is the path of a session file without its extension, and the cutoff is in seconds.
struct PiSyncContext {
  std::unordered_set<std::string> known_files;  // canonical
  std::vector<fs::path> child_dirs;
  std::optional<std::int64_t> child_cutoff;
};

// The rows of a child session file created before the child cutoff are left out (they belong to
// sub-agent runs older than the first import); rows of any other file, or without a cutoff,
// stay, in order.
std::vector<PiUsageRow> keep_rows_after_child_cutoff(std::vector<PiUsageRow> rows, bool child,
                                                     const PiSyncContext& ctx) {
  return skip_entries_before_cursor(std::move(rows), child && ctx.child_cutoff.has_value(),
                                    ctx.child_cutoff.value_or(0),
                                    [](const PiUsageRow& r) { return r.created_at; });
}

// Describes the file as it was before its lines were read. The hash covers the last 4096 bytes, or
// the whole file if it is shorter.
struct PiFileState {
  std::int64_t mtime_ns = 0;
  std::int64_t size = 0;
  std::uint32_t tail_hash = 0;
  bool ends_with_lf = false;
};

// Packs the file's state into one number: bits 61 to 63 mark the format, bit 60 a final newline,
// bits 32 to 59 the size and the low 32 bits the tail hash. The top three bits read as 7 when
// sub-agent results are expanded and as 5 when not. Bit 63 makes the stored number negative,
// unlike a present-day time in seconds.
std::int64_t pack_fingerprint(const PiFamilySyncProfile& p, const PiFileState& s) {
  std::uint64_t v = (1ull << 63) | (p.expands_subagent_results ? 1ull << 62 : 0) | (1ull << 61) |
                    (s.ends_with_lf ? 1ull << 60 : 0);
  // The size is capped at 28 bits so that it cannot spill into the flags. save_pi_cursor stores
  // the full size separately.
  v |= std::min<std::uint64_t>(static_cast<std::uint64_t>(s.size), 268435455) << 32;
  v |= s.tail_hash;
  return static_cast<std::int64_t>(v);
}

AppError cfg(std::string text) { return AppError::config(std::move(text)); }

// Searches at any depth, because the references may sit inside nested results.
void collect_session_file_refs(const json::Value& v, std::vector<std::string>& out) {
  if (v.is_object()) {
    for (const auto& [k, val] : v.items()) {
      if (k == "sessionFile" && val.is_string()) {
        out.push_back(val.get<std::string>());
      } else {
        collect_session_file_refs(val, out);
      }
    }
  } else if (v.is_array()) {
    for (const auto& e : v) {
      collect_session_file_refs(e, out);
    }
  }
}

// Walks up from the file's directory to the root. If /s/a.jsonl is a session, then /s/a is a child
// directory and /s/a/run/b.jsonl is a child file. Paths are compared as given, without resolving
// links.
bool is_child_file(const PiSyncContext& ctx, const fs::path& path) {
  for (fs::path p = path.parent_path(); !p.empty() && p != p.parent_path(); p = p.parent_path()) {
    if (std::find(ctx.child_dirs.begin(), ctx.child_dirs.end(), p) != ctx.child_dirs.end()) {
      return true;
    }
  }
  return false;
}

// True when the result names at least one session file and each of them is part of this run. Their
// own rows then carry the usage, and the parent's summary would count it twice.
bool refs_all_known(const PiSyncContext& ctx, const json::Value& details) {
  std::vector<std::string> refs;
  collect_session_file_refs(details, refs);
  if (refs.empty()) {
    return false;
  }
  for (const auto& r : refs) {
    std::error_code ec;
    // Both sides are in canonical form, so a different spelling of the same path still matches. A
    // file that no longer exists fails here, and the parent's figure is kept.
    const fs::path c = fs::canonical(r, ec);
    if (ec || !ctx.known_files.contains(c.string())) {
      return false;
    }
  }
  return true;
}

// The rows of a sub-agent tool result without child files; none when it is not one.
std::optional<std::vector<PiUsageRow>> expand_subagent(const PiFamilySyncProfile& profile,
                                                       const json::Value& entry,
                                                       const std::string& session_id,
                                                       bool header_valid, std::int64_t header_secs,
                                                       std::int64_t file_secs) {
  // Nothing means the entry is handled like any other. An empty list means it was a sub-agent
  // result that yields no rows, and the caller then leaves it at that.
  const json::Value* message = pi_member(&entry, "message");
  if (text_of(pi_member(&entry, "type")) != "message" || message == nullptr || !message->is_object() ||
      text_of(pi_member(message, "role")) != "toolResult" ||
      text_of(pi_member(message, "toolName")) != "subagent" || pi_member(message, "usage") != nullptr) {
    return std::nullopt;
  }
  const json::Value* details = pi_member(message, "details");
  const std::string mode = text_of(pi_member(details, "mode"));
  if (details == nullptr || !details->is_object() ||
      (mode != "chain" && mode != "parallel" && mode != "single")) {
    return std::nullopt;
  }
  std::vector<std::string> refs;
  collect_session_file_refs(*details, refs);
  // When session files are named, the usage is read from those files and not from here.
  if (!refs.empty()) {
    return std::nullopt;
  }
  const json::Value* results = pi_member(details, "results");
  if (results == nullptr || !results->is_array()) {
    return std::nullopt;
  }
  // This id is the base for the ids of the made-up entries below. It depends on the entry alone,
  // so a second reading gives the same ids and adds no rows.
  const std::string outer =
      pi_entry_ids(profile, entry, "subagent", json::Value(nullptr), message).request_id;
  const json::Value* outer_ts = pi_member(&entry, "timestamp");
  std::vector<PiUsageRow> rows;
  for (std::size_t i = 0; i < results->size(); ++i) {
    const json::Value& res = (*results)[i];
    if (!res.is_object()) {
      continue;
    }
    // Set once a single message with usage is found. The aggregate of the result is then ignored,
    // since it would count the same tokens again.
    bool any = false;
    if (const json::Value* msgs = pi_member(&res, "messages"); msgs != nullptr && msgs->is_array()) {
      for (std::size_t k = 0; k < msgs->size(); ++k) {
        const json::Value& m = (*msgs)[k];
        if (!m.is_object() || text_of(pi_member(&m, "role")) != "assistant") {
          continue;
        }
        const json::Value* u = pi_member(&m, "usage");
        if (u == nullptr || !u->is_object()) {
          continue;
        }
        any = true;
        json::Value synth = json::Value::object();
        synth["type"] = "message";
        // The positions of the result and of the message make the id unique within the entry.
        // Messages that are passed over still use up a position.
        synth["id"] = fmt::format("{}:result:{}:message:{}", outer, i, k);
        const json::Value* own_ts = pi_member(&m, "timestamp");
        // A message without its own time takes that of the enclosing entry.
        synth["timestamp"] = own_ts ? *own_ts : outer_ts ? *outer_ts : json::Value(nullptr);
        synth["message"] = m;
        if (auto row = parse_pi_usage_entry(profile, synth, session_id, header_valid, header_secs,
                                            file_secs)) {
          rows.push_back(std::move(*row));
        }
      }
    }
    const json::Value* u = pi_member(&res, "usage");
    if (!any && u != nullptr && u->is_object()) {
      json::Value usage = *u;
      const json::Value* cost = pi_member(u, "cost");
      // The cost is treated as one amount here, while the parser expects an object, so 0.02
      // becomes an object with total 0.02.
      usage["cost"] = json::Value::object({{"total", cost ? *cost : json::Value(nullptr)}});
      auto or_null = [&](std::string_view key) {
        const json::Value* v = pi_member(&res, key);
        return v ? *v : json::Value(nullptr);
      };
      json::Value synth = json::Value::object();
      synth["type"] = "message";
      synth["id"] = fmt::format("{}:result:{}:aggregate", outer, i);
      synth["timestamp"] = outer_ts ? *outer_ts : json::Value(nullptr);
      // Shaped like an assistant message so that the ordinary parser handles model, failure and
      // cost. It has no message time or duration, so the row gets no latency.
      synth["message"] = json::Value::object({{"role", "assistant"},
                                              {"model", or_null("model")},
                                              {"stopReason", or_null("stopReason")},
                                              {"errorMessage", or_null("errorMessage")},
                                              {"usage", usage}});
      if (auto row = parse_pi_usage_entry(profile, synth, session_id, header_valid, header_secs,
                                          file_secs)) {
        rows.push_back(std::move(*row));
      }
    }
  }
  return rows;
}

// The at most 4096 bytes that end at `end`; a failure, or a file that ends before, is the
// `failure` text ("…{}…: {}", the display name and the error).
Result<std::string> read_span(const PiFamilySyncProfile& p, core::fs::ReadFile& file,
                              std::int64_t end, std::string_view failure) {
  // For an end of 10000 this reads 4096 bytes from 5904; for an end of 1000 it reads 1000 bytes
  // from the start. The subtraction below therefore cannot go under zero.
  const auto n = static_cast<std::size_t>(std::min<std::int64_t>(end, 4096));
  std::string out(n, '\0');
  auto got = file.read_at(out.data(), n, static_cast<std::uint64_t>(end) - n);
  if (!got || *got != n) {
    return fail(cfg(fmt::format(fmt::runtime(failure), p.display_name,
                                got ? std::string("unexpected end of file") : got.error().message())));
  }
  return out;
}

// Whether the bytes before `offset` still end as they did when the cursor was stored: a file
// that only grew since. Failure: "无法校验 {} 会话追加边界: {}".
Result<bool> verify_pi_append_boundary(const PiFamilySyncProfile& p, core::fs::ReadFile& file,
                                       std::int64_t offset, std::uint32_t stored_hash) {
  // Reads the same span that was the tail when the cursor was stored, so the hashes match if those
  // bytes are unchanged.
  const std::string before = TRY(read_span(p, file, offset, "无法校验 {} 会话追加边界: {}"));
  return pi_tail_hash(before) == stored_hash;
}

// The file's cursor: its line count, then its packed fingerprint and size. Failure: "更新 {}
// 会话同步状态失败: {}".
Status save_pi_cursor(database::Connection& conn, const PiFamilySyncProfile& p,
                      const std::string& key, const PiFileState& st, std::int64_t lines) {
  // This call comes first because the update below needs the row to exist. The update then puts
  // the fingerprint in last_synced_at, so for these files that column is not a time.
  TRY_VOID(save_line_cursor(conn, key, st.mtime_ns, lines));
  auto updated = conn.execute(
      "UPDATE session_log_sync SET last_synced_at = ?2, last_byte_offset = ?3\n         WHERE "
      "file_path = ?1",
      {key, pack_fingerprint(p, st), st.size});
  if (!updated) {
    return fail(AppError::database(
        fmt::format("更新 {} 会话同步状态失败: {}", p.display_name, updated.error().text)));
  }
  return {};
}

Status write_file(const database::Database& db, const PiFamilySyncProfile& p, const std::string& key,
                  const PiFileState& st, std::int64_t lines, const std::vector<PiUsageRow>& rows,
                  SessionSyncResult& part) {
  // The connection stays locked until the function returns. Each early return leaves before the
  // commit, so rows, ledger and cursor are stored together or not at all, and the file is read
  // again next time.
  auto guard = TRY(db.lock_conn());
  database::Connection& conn = *guard;
  auto tx = database::Transaction::begin(conn);
  if (!tx) {
    return fail(AppError::database(
        fmt::format("启动 {} 用量导入事务失败: {}", p.display_name, tx.error().text)));
  }
  auto ledger_error = [&](std::string_view op, const AppError& e) {
    return AppError::database(fmt::format("{} {} 用量去重账本失败: {}", op, p.display_name, e.text));
  };
  ModelPriceCache prices;
  for (const PiUsageRow& r : rows) {
    // The ledger is asked first for the same request id, which catches entries met before in this
    // file or in a copy of it.
    auto by_id = conn.query_row(
        "SELECT EXISTS(\n         SELECT 1 FROM session_usage_dedup\n         WHERE data_source "
        "= ?1 AND request_id = ?2\n     )",
        {p.data_source, r.request_id}, [](const database::Row& row) { return row.get_i64(0); });
    if (!by_id) {
      return fail(ledger_error("查询", by_id.error()));
    }
    if (*by_id != 0) {
      ++part.skipped;
      continue;
    }
    // A row with an entry id is matched by content only against ledger rows without one, so two
    // entries with different ids and equal content both count. A row without an id is matched
    // against all of them, since content is all it has.
    auto by_content = conn.query_row(
        r.has_entry_id ? "SELECT EXISTS(\n         SELECT 1 FROM session_usage_dedup\n         "
                         "WHERE data_source = ?1 AND semantic_id = ?2 AND has_entry_id = 0\n     )"
                       : "SELECT EXISTS(\n         SELECT 1 FROM session_usage_dedup\n         "
                         "WHERE data_source = ?1 AND semantic_id = ?2\n     )",
        {p.data_source, r.semantic_id}, [](const database::Row& row) { return row.get_i64(0); });
    if (!by_content) {
      return fail(ledger_error("查询", by_content.error()));
    }
    if (*by_content != 0) {
      ++part.skipped;
      continue;
    }
    // The ledger entry is made before the log row and stays even when the log already has that
    // row, so the next run stops at the ledger.
    auto claimed = conn.execute(
        "INSERT OR IGNORE INTO session_usage_dedup\n         (data_source, request_id, "
        "semantic_id, has_entry_id)\n         VALUES (?1, ?2, ?3, ?4)",
        {p.data_source, r.request_id, r.semantic_id, r.has_entry_id ? 1 : 0});
    if (!claimed) {
      return fail(ledger_error("写入", claimed.error()));
    }
    ImportedRow row;
    row.request_id = r.request_id;
    row.provider_id = r.provider_id;
    row.app_type = std::string(p.app_id);
    row.model = r.model;
    row.request_model = r.request_model;
    row.pricing_model = r.model;
    row.usage.input_tokens = r.input_tokens;
    row.usage.output_tokens = r.output_tokens;
    row.usage.cache_read_tokens = r.cache_read_tokens;
    row.usage.cache_creation_tokens = r.cache_write_tokens;
    const Decimal total = positive_total(r);
    // Costs stated in the session file win over local prices. When the file gives just a total,
    // the parts are stored as zero beside it.
    if (total.signum() > 0) {
      row.cost = UsageCost{r.cost_input.to_string(), r.cost_output.to_string(),
                           r.cost_cache_read.to_string(), r.cost_cache_write.to_string(),
                           total.to_string()};
    } else {
      price_imported_row(conn, prices, row, r.model);
    }
    row.latency_ms = r.latency_ms;
    row.status_code = r.status_code;
    row.error_message = r.error_message;
    row.session_id = r.session_id;
    row.provider_type = std::string(p.data_source);
    row.data_source = std::string(p.data_source);
    row.cost_multiplier = "1.0";
    row.created_at = r.created_at;
    auto inserted = insert_imported_row(conn, row);
    if (!inserted) {
      return fail(AppError::database(
          fmt::format("插入 {} 会话用量失败: {}", p.display_name, inserted.error().text)));
    }
    ++(*inserted ? part.imported : part.skipped);
  }
  // Saved inside the transaction, after the rows, and also when there were none, so a file without
  // usage is not read again until it changes.
  TRY_VOID(save_pi_cursor(conn, p, key, st, lines));
  if (auto c = tx->commit(); !c) {
    return fail(AppError::database(
        fmt::format("提交 {} 用量导入事务失败: {}", p.display_name, c.error().text)));
  }
  return {};
}

Result<SessionSyncResult> sync_pi_session_file(const database::Database& db,
                                               const PiFamilySyncProfile& p, const fs::path& path,
                                               const CursorSnapshot& snapshot,
                                               const PiSyncContext& ctx) {
  const std::string_view name = p.display_name;
  std::error_code lec;
  // This looks at the path itself and does not follow it, so a symbolic link is refused even if it
  // leads to a regular file.
  const auto link = fs::symlink_status(path, lec);
  if (lec) {
    return fail(cfg(fmt::format("无法读取 {} 会话文件元数据: {}", name, lec.message())));
  }
  if (!fs::is_regular_file(link) || path.extension() != ".jsonl") {
    return fail(cfg(fmt::format("{} 会话路径不是普通 JSONL 文件", name)));
  }
  // Size and time are taken before any line is read, and the size marks where this run stops.
  // Lines appended later are left for the next run.
  auto stat = stat_log_file(path);
  if (!stat) {
    return fail(cfg(fmt::format("无法读取 {} 会话文件元数据: {}", name, stat.error().message())));
  }
  PiFileState st{stat->mtime_ns, stat->size, 0, false};
  auto opened = core::fs::open_regular_file(path);
  if (!opened || !*opened) {
    return fail(cfg(fmt::format("无法打开 {} 会话文件: {}", name,
                                opened ? "not a regular file" : opened.error().message())));
  }
  core::fs::ReadFile& file = **opened;
  const std::string tail =
      st.size > 0 ? TRY(read_span(p, file, st.size, "无法读取 {} 会话文件尾部: {}")) : std::string();
  st.tail_hash = pi_tail_hash(tail);
  st.ends_with_lf = !tail.empty() && tail.back() == '\n';

  // The path as text is the cursor's key, so a file that is moved starts without one. The ledger
  // then keeps its rows from being added twice.
  const std::string key = core::utf8_lossy(path.native());
  std::optional<std::int64_t> resume_offset;
  std::int64_t resume_lines = 0;
  if (auto it = snapshot.find(key); it != snapshot.end()) {
    const SessionLogCursor& c = it->second;
    const auto fp = static_cast<std::uint64_t>(c.last_synced_at);
    const unsigned top = static_cast<unsigned>(fp >> 61);
    // The top bits show whether the cursor was written under rules that fit this profile. A Pi
    // cursor marked 5, without expansion, is not accepted, so the file is read from the start and
    // its sub-agent results are picked up.
    const bool top_ok = p.expands_subagent_results ? top == 7 : (top == 5 || top == 6);
    std::optional<std::int64_t> offset;
    if (c.last_byte_offset) {
      if (*c.last_byte_offset >= 0) {
        offset = *c.last_byte_offset;
      }
    } else {
      // A cursor without a byte offset falls back on the size in the fingerprint. A negative
      // offset counts as none and leads to a full read.
      offset = static_cast<std::int64_t>((fp >> 32) & 0x0FFFFFFF);
    }
    if (top_ok && c.last_line_offset <= kPiMaxEntries + 1 && offset) {
      const auto stored_hash = static_cast<std::uint32_t>(fp & 0xFFFFFFFF);
      const bool stored_lf = (fp >> 60) & 1;
      // Hash, time, size and final newline must all agree before the file is passed over unread.
      if (stored_hash == st.tail_hash && c.last_modified == st.mtime_ns && *offset == st.size &&
          stored_lf == st.ends_with_lf) {
        return SessionSyncResult{};
      }
      // Going on from the old end needs a file that has grown and that ended with a newline then;
      // otherwise the last line may have been cut off in the middle. If the bytes before that end
      // have changed, everything is read again.
      if (stored_lf && *offset < st.size && *offset > 0) {
        if (TRY(verify_pi_append_boundary(p, file, *offset, stored_hash))) {
          resume_offset = offset;
          resume_lines = c.last_line_offset;
        }
      }
    }
  }

  const bool child = is_child_file(ctx, path);
  // Even when resuming, reading starts at the top, because the session id and time come from the
  // header.
  if (auto sought = file.seek(0); !sought) {
    return fail(cfg(fmt::format("无法读取 {} 会话文件: {}", name, sought.error().message())));
  }
  std::optional<LogLineReader> reader;
  reader.emplace(file, 0, kPiMaxLineBytes);
  SessionSyncResult part;
  std::int64_t lines = 0;
  bool header = false;
  std::string session_id;
  bool header_valid = false;
  std::int64_t header_secs = 0;
  const std::int64_t file_secs = st.mtime_ns / 1000000000;
  std::vector<PiUsageRow> rows;
  // Applies the child cutoff, then leaves out a tool result whose usage is already counted in its
  // own session files.
  auto keep = [&](PiUsageRow row, const json::Value& entry) {
    auto kept = keep_rows_after_child_cutoff({std::move(row)}, child, ctx);
    if (kept.empty()) {
      return;
    }
    row = std::move(kept.front());
    // Outside a child file a row from before the cutoff is kept without the test below.
    if (ctx.child_cutoff && row.created_at < *ctx.child_cutoff) {
      // Rows of child files this old are left out, so the parent's own figure is the one that
      // stands for them.
      rows.push_back(std::move(row));
      return;
    }
    const json::Value* message = pi_member(&entry, "message");
    const json::Value* details = pi_member(message, "details");
    if (text_of(pi_member(message, "role")) == "toolResult" && pi_member(message, "usage") != nullptr &&
        details != nullptr && refs_all_known(ctx, *details)) {
      return;
    }
    rows.push_back(std::move(row));
  };
  for (;;) {
    const std::uint64_t line_start = reader->position();
    if (line_start >= static_cast<std::uint64_t>(st.size)) {
      break;
    }
    auto next = reader->next();
    if (!next) {
      return fail(cfg(fmt::format("无法读取 {} 会话文件: {}", name, next.error().message())));
    }
    if (!*next) {
      // The size was taken before the read: a file that ends sooner was cut meanwhile.
      return fail(cfg(fmt::format("{} 会话文件在读取期间被截断", name)));
    }
    const LogLine& line = **next;
    if (line.oversized) {
      return fail(cfg(fmt::format("{} 会话单行超过 {} 字节安全上限", name, kPiMaxLineBytes)));
    }
    if (line_start + line.length > static_cast<std::uint64_t>(st.size)) {
      break;  // written after the size was taken: next run
    }
    const std::string_view text = core::trim_white_space(line.text);
    auto doc = text.empty() ? std::expected<json::Value, json::ParseError>(
                                  std::unexpected(json::ParseError{}))
                            : json::parse(text);
    // A final line without a newline that does not parse may still be in the middle of being
    // written. The lines before it are stored, and because the saved cursor then lacks the newline
    // flag, the next run after a change starts from the top.
    if (!doc && !text.empty() && !line.terminated) {
      part.deferred_files = 1;
      break;
    }
    if (lines < std::numeric_limits<std::int64_t>::max()) {
      ++lines;
    }
    // Blank and broken lines count too. The extra one makes room for the header.
    if (lines > kPiMaxEntries + 1) {
      return fail(cfg(fmt::format("{} 会话超过 {} 条 entry 安全上限", name, kPiMaxEntries)));
    }
    if (!doc) {
      // Broken lines that end with a newline are passed over. An unfinished line of blanks at the
      // end is deferred like a half-written entry.
      if (text.empty() && !line.terminated) {
        part.deferred_files = 1;
        break;
      }
      continue;
    }
    const json::Value& entry = *doc;
    if (!header) {
      const std::string type = text_of(pi_member(&entry, "type"));
      // This comes before the header test, so title lines are passed over until the header is
      // found.
      if (type == "title" && p.allows_title_before_header) {
        continue;
      }
      if (!entry.is_object() || type != "session") {
        return fail(cfg(fmt::format("{} 会话的首条有效 JSON 不是 session header", name)));
      }
      const json::Value* id = pi_member(&entry, "id");
      if (id == nullptr || !id->is_string() || !core::is_valid_session_id(id->get<std::string>())) {
        return fail(cfg(fmt::format("{} 会话 header 缺少 id", name)));
      }
      header = true;
      session_id = id->get<std::string>();
      if (auto ms = pi_timestamp_ms(pi_member(&entry, "timestamp"))) {
        header_valid = true;
        header_secs = *ms / 1000;
      }
      // With the header read, the reader jumps to the stored end, unless that lies before the
      // current position. For a cursor at byte 9000 after 120 lines, reading goes on at 9000 and
      // the next line counts as 121, so the limit still covers the whole file.
      if (resume_offset && *resume_offset >= static_cast<std::int64_t>(reader->position())) {
        if (auto sought = file.seek(static_cast<std::uint64_t>(*resume_offset)); !sought) {
          return fail(cfg(fmt::format("无法定位 {} 会话增量边界: {}", name, sought.error().message())));
        }
        reader.emplace(file, static_cast<std::uint64_t>(*resume_offset), kPiMaxLineBytes);
        lines = resume_lines;
      }
      continue;
    }
    if (p.expands_subagent_results) {
      // Tried before the ordinary parser, which would drop these entries because their message has
      // no usage of its own. The child cutoff applies to the expanded rows too.
      if (auto expanded =
              expand_subagent(p, entry, session_id, header_valid, header_secs, file_secs)) {
        for (auto& row : keep_rows_after_child_cutoff(std::move(*expanded), child, ctx)) {
          rows.push_back(std::move(row));
        }
        continue;
      }
    }
    if (auto row = parse_pi_usage_entry(p, entry, session_id, header_valid, header_secs, file_secs)) {
      keep(std::move(*row), entry);
    }
  }
  // A header that is still being written is no error. No cursor is saved then, so the next run
  // looks at the file again.
  if (!header) {
    if (part.deferred_files != 0) {
      return part;
    }
    return fail(cfg(fmt::format("{} 会话没有有效 header", name)));
  }
  TRY_VOID(write_file(db, p, key, st, lines, rows, part));
  return part;
}

}  // namespace

// Runs all files of one profile and returns the sum. Errors of single files are put in the result,
// not returned as a failure.
SessionSyncResult sync_pi_files(const database::Database& db, const CursorSnapshot& snapshot,
                                const PiFamilySyncProfile& p, const std::vector<fs::path>& files) {
  SessionSyncResult total;
  total.files_scanned = saturate_u32(files.size());
  PiSyncContext ctx;
  if (p.child_cutoff_key) {
    const std::string key(*p.child_cutoff_key);
    if (auto it = snapshot.find(key); it != snapshot.end()) {
      // Under this key last_synced_at holds a plain time in seconds, not a fingerprint.
      ctx.child_cutoff = it->second.last_synced_at;
    } else {
      // The first run fixes the cutoff at the present time, and later runs read it back from the
      // snapshot. If it cannot be stored, no file is read, because a later run would then choose
      // another cutoff.
      const std::int64_t now = current_unix_secs();
      auto recorded = [&]() -> Status {
        auto guard = TRY(db.lock_conn());
        auto done = guard->execute(
            "INSERT INTO session_log_sync (file_path, last_modified, last_line_offset, "
            "last_synced_at)\n         VALUES (?1, 0, 0, ?2)",
            {key, now});
        if (!done) {
          return fail(AppError::database(
              fmt::format("写入 {} 子会话起算时间失败: {}", p.display_name, done.error().text)));
        }
        return {};
      }();
      if (!recorded) {
        total.errors.push_back(fmt::format("记录 {} 子会话起算时间失败: {}", p.display_name,
                                           recorded.error().display()));
        return total;
      }
      ctx.child_cutoff = now;
    }
  }
  // This needs a loop of its own ahead of the import, because a parent session may be listed
  // before the child files it names.
  for (const auto& f : files) {
    std::error_code ec;
    const fs::path c = fs::canonical(f, ec);
    if (!ec) {
      ctx.known_files.insert(c.string());
    }
    // The copy is needed because replace_extension changes the path in place: /s/a.jsonl is stored
    // as /s/a.
    fs::path dir = f;
    ctx.child_dirs.push_back(dir.replace_extension());
  }
  for (const auto& f : files) {
    // When this fails, nothing of that file was committed and its old cursor stands, so the next
    // run tries it again.
    auto part = sync_pi_session_file(db, p, f, snapshot, ctx);
    if (part) {
      total.merge(*part);
      continue;
    }
    std::string text = fmt::format("{}: {}", core::utf8_lossy(f.native()), part.error().display());
    TLOG_WARN(kPiLogTarget, "[{}-SYNC] 会话文件解析失败: {}", p.display_name, text);
    total.errors.push_back(std::move(text));
  }
  if (total.imported > 0) {
    TLOG_INFO(kPiLogTarget, "[{}-SYNC] 同步完成: 导入 {} 条, 跳过 {} 条, 扫描 {} 个文件",
              p.display_name, total.imported, total.skipped, total.files_scanned);
  }
  return total;
}

Result<SessionSyncResult> sync_pi_session_usage(const database::Database& db,
                                                const CursorSnapshot& snapshot,
                                                const PiFamilySyncProfile& profile) {
  auto files = profile.discover();
  // Without a list of files there is nothing to go on with, so this fails the whole sync, unlike
  // an error in a single file.
  if (!files) {
    return fail(AppError::config(fmt::format("无法发现 {} 会话: {}", profile.display_name,
                                             files.error().display())));
  }
  return sync_pi_files(db, snapshot, profile, *files);
}

Result<SessionSyncResult> sync_pi_usage(const database::Database& db,
                                        const CursorSnapshot& snapshot) {
  return sync_pi_session_usage(db, snapshot, kPiSyncProfile);
}

Result<SessionSyncResult> sync_omp_usage(const database::Database& db,
                                         const CursorSnapshot& snapshot) {
  return sync_pi_session_usage(db, snapshot, kOmpSyncProfile);
}

}  // namespace tallowby::services::usage::session_import
