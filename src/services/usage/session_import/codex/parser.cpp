/*
 * Turns one rollout, read line by line, into usage rows, per-request timings, a parent link and
 * the model in force at each row. parse_codex_rollout hands readable lines to a Scanner, which
 * first updates its timing marks from the start of the line and then parses in full only lines
 * that can change the scan. Lines must come in file order, because the model, the running totals,
 * the last pairs seen and the timing marks carry over from line to line. A token_usage_record
 * waits until the next token_count with usage info decides whether it needs a row of its own.
 */
#include "services/usage/session_import/codex/parser.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/unicode.hpp"
#include "core/unicode_case.hpp"
#include "services/usage/session_import/codex/parents.hpp"
#include "services/usage/session_import/codex/usage_json.hpp"
#include "services/usage/session_import/rows.hpp"
#include "tools/codex/history/rollout.hpp"

namespace tallowby::services::usage::session_import::codex {

namespace {

using json::Value;

// Type, role and timestamp markers are looked for only in this many leading bytes, so the cost of
// a long line stays bounded.
constexpr std::size_t kWindowBytes = 512;
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Saturates instead of wrapping: 4294967296 becomes 4294967295, not 0.
std::uint32_t clamp_u32(std::uint64_t v) { return static_cast<std::uint32_t>(std::min(v, kU32Max)); }

// The result points into `v` and is valid only while `v` lives. A key whose value is JSON null
// still gives a non-null pointer, so "absent" and "present but unusable" stay distinct for callers
// that try a second key.
const Value* parser_member(const Value& v, const char* key) {
  if (!v.is_object()) {
    return nullptr;
  }
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// Takes whole non-negative numbers only; -1, 12.0 and "12" give none. The unsigned test comes
// first so that values above the int64 range are not read through the signed type.
std::optional<std::uint64_t> parser_unsigned_of(const Value* v) {
  if (v != nullptr && v->is_number_unsigned()) {
    return v->get<std::uint64_t>();
  }
  if (v != nullptr && v->is_number_integer() && v->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(v->get<std::int64_t>());
  }
  return std::nullopt;
}

const std::string* parser_text_of(const Value* v) {
  return v != nullptr && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

std::optional<std::string> nonempty_text(const Value* v) {
  const std::string* s = parser_text_of(v);
  if (s == nullptr || s->empty()) {
    return std::nullopt;
  }
  return *s;
}

}  // namespace

// Keeps a missing count apart from a zero one, which read_usage_counts does not: {"input_tokens":
// 5} gives input 5 and the rest empty here, but zeros there. Pairs built from this are what the
// repeat check compares.
CodexTokenUsage read_token_usage(const Value& usage) {
  CodexTokenUsage u;
  u.input = parser_unsigned_of(parser_member(usage, "input_tokens"));
  const Value* cached = parser_member(usage, "cached_input_tokens");
  // The second key is tried only when the first is absent; a first key with an unusable value
  // gives none.
  u.cached_input = parser_unsigned_of(cached != nullptr ? cached : parser_member(usage, "cache_read_input_tokens"));
  u.output = parser_unsigned_of(parser_member(usage, "output_tokens"));
  u.reasoning = parser_unsigned_of(parser_member(usage, "reasoning_output_tokens"));
  u.total = parser_unsigned_of(parser_member(usage, "total_tokens"));
  return u;
}

// One of the two objects is enough, and the other side stays empty. With neither there is no pair,
// and the event is skipped.
std::optional<TokenUsagePair> read_token_usage_pair(const Value& info) {
  const Value* total = parser_member(info, "total_token_usage");
  const Value* last = parser_member(info, "last_token_usage");
  const bool t = total != nullptr && total->is_object();
  const bool l = last != nullptr && last->is_object();
  if (!t && !l) {
    return std::nullopt;
  }
  TokenUsagePair p;
  if (t) {
    p.total = read_token_usage(*total);
  }
  if (l) {
    p.last = read_token_usage(*last);
  }
  return p;
}

// None unless one of the listed keys is present, whatever its value; after that each missing or
// unusable count reads as 0. So an empty object is "no usage", while {"total_tokens": 7} is usage
// with all counts zero.
std::optional<UsageCounts> read_usage_counts(const Value* usage) {
  if (usage == nullptr || !usage->is_object()) {
    return std::nullopt;
  }
  static const char* const kKeys[] = {"input_tokens",  "cached_input_tokens",
                                      "cache_read_input_tokens", "output_tokens",
                                      "reasoning_output_tokens", "total_tokens"};
  if (std::none_of(std::begin(kKeys), std::end(kKeys),
                   [&](const char* k) { return usage->contains(k); })) {
    return std::nullopt;
  }
  UsageCounts c;
  c.input = parser_unsigned_of(parser_member(*usage, "input_tokens")).value_or(0);
  const Value* cached = parser_member(*usage, "cached_input_tokens");
  c.cache_read =
      parser_unsigned_of(cached != nullptr ? cached : parser_member(*usage, "cache_read_input_tokens")).value_or(0);
  c.cache_write = parser_unsigned_of(parser_member(*usage, "cache_write_input_tokens")).value_or(0);
  c.output = parser_unsigned_of(parser_member(*usage, "output_tokens")).value_or(0);
  return c;
}

// The marker includes the opening quote, and the value ends at the next quote without unescaping,
// so this suits plain names and timestamps. None when the closing quote is cut off by the window.
// The view points into `text`.
std::optional<std::string_view> quoted_value_after(std::string_view text, std::string_view marker) {
  const auto at = text.find(marker);
  if (at == std::string_view::npos) {
    return std::nullopt;
  }
  const auto from = at + marker.size();
  const auto end = text.find('"', from);
  if (end == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view v = text.substr(from, end - from);
  if (!core::is_valid_utf8(v)) {
    return std::nullopt;
  }
  return v;
}

// Lowercases, keeps what follows the last slash, then drops a date-shaped suffix:
// "Vendor/Model-X-1234-56-78" becomes "model-x". Only the digit and dash positions are checked,
// not whether they form a real date.
std::string normalize_codex_model(std::string_view model) {
  std::string m = core::unicode_lower(model);
  if (const auto slash = m.rfind('/'); slash != std::string::npos) {
    m = m.substr(slash + 1);
  }
  auto digits = [&](std::size_t from, std::size_t n) {
    for (std::size_t i = from; i < from + n; ++i) {
      if (m[i] < '0' || m[i] > '9') {
        return false;
      }
    }
    return true;
  };
  // The strict comparison guarantees at least one character in front of the 11-character suffix,
  // so a name is never cut to nothing.
  if (m.size() > 11) {
    const std::size_t s = m.size() - 11;
    if (m[s] == '-' && digits(s + 1, 4) && m[s + 5] == '-' && digits(s + 6, 2) &&
        m[s + 8] == '-' && digits(s + 9, 2)) {
      m.resize(s);
    }
  }
  // Runs on the result of the step above, so both forms can go in turn: "x-12345678-1234-56-78"
  // becomes "x-12345678" and then "x".
  if (m.size() >= 10) {
    const auto dash = m.rfind('-');
    if (dash != std::string::npos && m.size() - dash - 1 == 8 && digits(dash + 1, 8)) {
      m.resize(dash);
    }
  }
  return m;
}

namespace {

// What a line means for request timing; None leaves the marks as they are.
enum class Activity { None, Input, Output, ToolOutput, NewTurn, ItemStart, UsageRecord };

// Time marks in milliseconds for the response in progress. `last_input` and `last_token_count`
// outlive a response; the other marks belong to a single one and are dropped by clear_response.
struct Tracker {
  std::optional<std::int64_t> last_input, last_token_count, response_start, last_output,
      tool_after_output, usage_record_time, earliest_item;
  std::optional<UsageCounts> usage_record_counts;

  // Moves a mark forward only, so a line with an earlier timestamp than its predecessors cannot
  // pull it back.
  static void later(std::optional<std::int64_t>& slot, std::int64_t t) {
    slot = slot ? std::max(*slot, t) : t;
  }
  void clear_response() {
    response_start.reset();
    last_output.reset();
    tool_after_output.reset();
    usage_record_time.reset();
    usage_record_counts.reset();
    earliest_item.reset();
  }
};

// A token_usage_record held until a token_count settles it. Model and timestamp are taken when the
// record is read, since the model may change before then.
struct PendingRecord {
  std::string id;
  std::string model;
  std::optional<std::string> timestamp;
  UsageCounts counts;
};

// Cheap text checks come first, so the full parse is paid only for the two item types that matter.
// The search starts at the item because the payload's own type stands before it.
std::optional<std::int64_t> item_started_at_ms(std::string_view line, std::string_view payload) {
  const auto item = payload.find("\"item\":{");
  if (item == std::string_view::npos) {
    return std::nullopt;
  }
  auto t = quoted_value_after(payload.substr(item), "\"type\":\"");
  if (!t || (*t != "AgentMessage" && *t != "Reasoning")) {
    return std::nullopt;
  }
  auto v = json::parse(line);
  if (!v) {
    return std::nullopt;
  }
  const Value* p = parser_member(*v, "payload");
  const Value* started = p != nullptr ? parser_member(*p, "started_at_ms") : nullptr;
  if (started == nullptr || !started->is_number_integer()) {
    return std::nullopt;
  }
  if (started->is_number_unsigned()) {
    const auto u = started->get<std::uint64_t>();
    // A value above the int64 maximum would turn negative in the cast below, so it is refused.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(u);
  }
  return started->get<std::int64_t>();
}

// State for a single file. It keeps references to the path, the index and the scan, so all three
// must outlive it.
class Scanner {
 public:
  Scanner(const Path& path, const UuidIndex& index, CodexRolloutScan& scan)
      : path_(path), index_(index), scan_(scan) {}

  // False when the reading must stop here.
  bool line(std::string_view text, std::uint64_t line_no);
  // A record still waiting at the end of the file gets no row, because no token_count followed to
  // settle it.
  void finish() { pending_.reset(); }

 private:
  void activity(std::string_view line, std::string_view head, std::string_view payload);
  void record(const Value& v, std::uint64_t line_no);
  bool token_count(const Value& v, const Value& payload, std::uint64_t line_no);
  void session_meta(const Value& v, const Value& payload);
  std::optional<EventTiming> request_timing(std::optional<std::int64_t> tc,
                                            const std::optional<UsageCounts>& last);
  void usage_record_row(const PendingRecord& rec, std::uint64_t line_no);

  const Path& path_;
  const UuidIndex& index_;
  CodexRolloutScan& scan_;
  std::string model_ = "unknown";
  std::optional<PendingRecord> pending_;
  Tracker tracker_;
  // Last pair with totals for each limit id; events without an id share the empty key.
  std::map<std::optional<std::string>, TokenUsagePair> by_limit_;
  // Pair of the latest token_count, whatever its limit id and even without totals.
  std::optional<TokenUsagePair> previous_;
  // Highest totals seen so far, field by field; an event with totals but no last usage is charged
  // the difference from these.
  std::optional<UsageCounts> baseline_;
  bool baseline_asked_ = false;
  std::uint32_t ordinal_ = 0;
};

// Updates the timing marks only, and adds no rows. An absent type compares unequal to every
// literal, so such lines fall through to None.
void Scanner::activity(std::string_view line, std::string_view head, std::string_view payload) {
  const auto type = quoted_value_after(head, "\"type\":\"");
  const auto ptype = quoted_value_after(payload, "\"type\":\"");
  Activity kind = Activity::None;
  std::optional<std::int64_t> item_start;
  if (type == "turn_context") {
    kind = Activity::Input;
  } else if (type == "response_item" && ptype) {
    if (*ptype == "message") {
      if (auto role = quoted_value_after(payload, "\"role\":\"")) {
        // Any role but assistant is something sent to the model, so it counts as input.
        kind = *role == "assistant" ? Activity::Output : Activity::Input;
      }
    } else if (*ptype == "reasoning") {
      kind = Activity::Output;
    } else if (ptype->size() >= 7 && ptype->ends_with("_output")) {
      // The "_output" ending marks a tool's result and "_call" the model's request for it:
      // "function_call_output" lands here, "function_call" below.
      kind = Activity::ToolOutput;
    } else if (ptype->size() >= 5 && ptype->ends_with("_call")) {
      kind = Activity::Output;
    }
  } else if (type == "event_msg" && ptype) {
    if (*ptype == "task_started" || *ptype == "turn_aborted") {
      kind = Activity::NewTurn;
    } else if (*ptype == "item_completed") {
      item_start = item_started_at_ms(line, payload);
      if (item_start) {
        kind = Activity::ItemStart;
      }
    }
  } else if (type == "token_usage_record") {
    kind = Activity::UsageRecord;
  }
  if (kind == Activity::None) {
    return;
  }
  // The timestamp is sought in the head, ahead of the payload; without a readable one the line
  // leaves the marks alone.
  const auto ts = quoted_value_after(head, "\"timestamp\":\"");
  const auto t = ts ? parse_timestamp_ms(*ts) : std::nullopt;
  if (!t) {
    return;
  }
  Tracker& k = tracker_;
  switch (kind) {
    case Activity::Input:
      Tracker::later(k.last_input, *t);
      break;
    case Activity::ToolOutput:
      // A tool result is input for the next request. If the current response has already written
      // output, it also shows that a tool ran before the token_count, which request_timing uses to
      // choose the end.
      Tracker::later(k.last_input, *t);
      if (k.last_output) {
        k.tool_after_output = *t;
      }
      break;
    case Activity::Output:
      if (!k.response_start) {
        // An output at most 100 ms after a token_count still belongs to the response just counted.
        // With a token_count at 5000, an output at 5080 is ignored and one at 5150 opens a new
        // response.
        if (k.last_token_count && *t - *k.last_token_count <= 100) {
          return;  // still the previous response
        }
        // The start is frozen at the first output, so input arriving later, such as a tool result,
        // does not shorten this response.
        k.response_start = k.last_input;
      }
      k.last_output = *t;
      // Output after a tool result means the response went on, so the earlier tool mark no longer
      // limits its end.
      k.tool_after_output.reset();
      break;
    case Activity::NewTurn:
      // A started or aborted turn discards the half-seen response, which would otherwise lend its
      // start to the next request.
      Tracker::later(k.last_input, *t);
      k.clear_response();
      break;
    case Activity::ItemStart:
      // Uses the item's own start time, not the line's timestamp, which is written once the item
      // is complete.
      k.earliest_item = k.earliest_item ? std::min(*k.earliest_item, *item_start) : *item_start;
      break;
    case Activity::UsageRecord: {
      auto v = json::parse(line);
      const Value* payload_v = v ? parser_member(*v, "payload") : nullptr;
      auto counts = payload_v != nullptr ? read_usage_counts(parser_member(*payload_v, "usage"))
                                         : std::nullopt;
      if (counts) {
        k.usage_record_time = *t;
        k.usage_record_counts = counts;
      } else {
        // A record without readable usage also clears the previous one, so stale counts cannot be
        // matched to the next event.
        k.usage_record_time.reset();
        k.usage_record_counts.reset();
      }
      break;
    }
    case Activity::None:
      break;
  }
}

// Measures the request that a token_count closes and resets the marks for the next. The end is the
// time of a matching usage record, else the last output when a tool held the token_count back,
// else the token_count itself.
std::optional<EventTiming> Scanner::request_timing(std::optional<std::int64_t> tc,
                                                   const std::optional<UsageCounts>& last) {
  Tracker& k = tracker_;
  const std::optional<std::int64_t> start = k.response_start ? k.response_start : k.last_input;
  bool record_match = false;
  if (k.usage_record_time) {
    // Without last counts any timed record is accepted; otherwise input, cache read and output
    // must agree. Cache write is not compared.
    record_match = !last || (k.usage_record_counts && last->input == k.usage_record_counts->input &&
                             last->cache_read == k.usage_record_counts->cache_read &&
                             last->output == k.usage_record_counts->output);
  }
  std::optional<std::int64_t> end;
  if (k.tool_after_output) {
    // Keeps tool run time out of the latency. With input at 1000, output at 3000, a tool result at
    // 9000 and the token_count at 9050, the end is 3000 and the latency 2000, not 8050.
    end = tc && *tc > *k.tool_after_output + 100 ? tc : k.last_output;
  } else {
    end = tc;
  }
  // Copied first because clear_response below wipes both marks.
  const auto record_time = k.usage_record_time;
  const auto item = k.earliest_item;
  // The next request can start no earlier than this event. These updates come before the early
  // returns, so an event that yields no timing still closes its response.
  if (tc) {
    Tracker::later(k.last_input, *tc);
  }
  k.last_token_count = tc;
  k.clear_response();
  if (!start || !(record_match || end)) {
    return std::nullopt;
  }
  const std::int64_t stop = record_match ? *record_time : *end;
  const std::int64_t latency = stop - *start;
  // Latencies under 100 ms or over an hour are dropped; both limits themselves are accepted.
  if (latency < 100 || latency > 3'600'000) {
    return std::nullopt;
  }
  EventTiming timing;
  timing.latency_ms = latency;
  if (item) {
    // The value is stored even when unusable, so readers must check the flag. It is valid above 0
    // and up to the full latency: a start at 1000 and an item at 1400 give 400.
    timing.first_token_ms = *item - *start;
    timing.first_token_valid = timing.first_token_ms > 0 && timing.first_token_ms <= latency;
  }
  return timing;
}

// `line_no` is the line of the token_count that released the record, not of the record itself. The
// row leaves the usage ordinal and the timing marks untouched.
void Scanner::usage_record_row(const PendingRecord& rec, std::uint64_t line_no) {
  const UsageCounts& c = rec.counts;
  if (c.input == 0 && c.output == 0) {
    return;
  }
  scan_.billable = true;
  CodexUsageEvent row;
  row.row_key = "usage:" + rec.id;
  CodexTokenUsage last;
  last.input = c.input;
  last.cached_input = c.cache_read;
  last.output = c.output;
  // Compares before adding, so a sum past the 64-bit range is stored as the maximum instead of
  // wrapping.
  last.total = c.input > std::numeric_limits<std::uint64_t>::max() - c.output
                   ? std::numeric_limits<std::uint64_t>::max()
                   : c.input + c.output;
  row.pair.last = last;
  row.model = rec.model;
  row.timestamp = rec.timestamp;
  row.line = line_no;
  row.input = clamp_u32(c.input);
  // Keeps cache read plus cache write within input, which also keeps the subtraction from
  // wrapping. Input 100, read 80 and write 50 are stored as 100, 80 and 20.
  row.cache_read = std::min<std::uint32_t>(row.input, clamp_u32(c.cache_read));
  row.cache_write = clamp_u32(std::min<std::uint64_t>(row.input - row.cache_read, c.cache_write));
  row.output = clamp_u32(c.output);
  row.has_usage = true;
  scan_.usage_records.push_back(std::move(row));
}

// Returns false only when a continuation page's baseline lookup fails, which ends the reading;
// skipped events return true.
bool Scanner::token_count(const Value& v, const Value& payload, std::uint64_t line_no) {
  const Value* info = parser_member(payload, "info");
  // An event without usage info is passed over before the waiting record is touched, so that
  // record stays for the next event.
  if (info == nullptr || info->is_null()) {
    return true;
  }
  auto pair = read_token_usage_pair(*info);
  if (!pair) {
    return true;
  }
  const Value* model = parser_member(*info, "model");
  // The next place is tried only when the previous key is absent. If the one found is not a
  // string, the model in force stays.
  if (model == nullptr) {
    model = parser_member(*info, "model_name");
  }
  if (model == nullptr) {
    model = parser_member(payload, "model");
  }
  if (const std::string* m = parser_text_of(model)) {
    model_ = normalize_codex_model(*m);
  }
  std::optional<std::string> limit;
  if (const Value* rl = parser_member(payload, "rate_limits")) {
    limit = nonempty_text(parser_member(*rl, "limit_id"));
  }
  const auto total = read_usage_counts(parser_member(*info, "total_token_usage"));
  const auto last = read_usage_counts(parser_member(*info, "last_token_usage"));

  // The record is taken out whatever follows. It becomes a row only when this event reports
  // all-zero last usage; with non-zero last counts the event carries the usage itself, and a
  // second row would count it twice.
  if (auto rec = std::exchange(pending_, std::nullopt)) {
    if (last && !(*last == rec->counts) && last->input == 0 && last->output == 0 &&
        last->cache_read == 0 && last->cache_write == 0) {
      usage_record_row(*rec, line_no);
    }
  }

  // The same pair can be written again without a new request. The per-limit map catches P, Q, P
  // when P and Q alternate between two limits; `previous_` catches P repeated at once under
  // another limit. Without totals nothing is called a repeat, as two requests can have equal last
  // usage.
  bool repeat = false;
  if (total) {
    auto it = by_limit_.find(limit);
    repeat = (it != by_limit_.end() && it->second == *pair) || (previous_ && *previous_ == *pair);
    by_limit_[limit] = *pair;
  }
  previous_ = *pair;

  UsageCounts counts;
  if (last) {
    if (!repeat) {
      counts = *last;
    }
  } else if (total) {
    if (!repeat) {
      // A continuation page's totals include usage from earlier pages, so its first event with
      // totals alone needs their closing totals. The lookup runs at most once, and not if this
      // page has already given totals.
      if (scan_.continuation && !baseline_ && !baseline_asked_) {
        baseline_asked_ = true;
        const auto* page = std::get_if<ContinuationPage>(&scan_.parent);
        BaselineAnswer answer = find_continuation_baseline(
            path_, scan_.thread_id.value_or(""), page ? page->base_thread : std::nullopt, index_);
        if (const auto* err = std::get_if<std::string>(&answer)) {
          // Without the baseline the page's usage cannot be separated from what came before, so
          // the scan keeps the error as its parent link and stops here. It is marked billable
          // although this event adds no row.
          scan_.parent = ParentLinkError{fmt::format("续写页缺少有效的前序累计用量基线: {}", *err)};
          scan_.billable = true;
          return false;
        }
        // A baseline whose input exceeds the current total cannot precede it. It is then left
        // unset, and the full total is counted below.
        if (const auto* b = std::get_if<UsageCounts>(&answer); b && b->input <= total->input) {
          baseline_ = *b;
        }
      }
      if (baseline_) {
        // Each field stops at zero, so a total that goes down gives no usage instead of a huge
        // wrapped number.
        auto minus = [](std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; };
        counts = {minus(total->input, baseline_->input),
                  minus(total->cache_read, baseline_->cache_read),
                  minus(total->cache_write, baseline_->cache_write),
                  minus(total->output, baseline_->output)};
      } else {
        counts = *total;
      }
    }
  } else {
    return true;
  }
  if (total) {
    // Runs for repeats and for events with last usage too, so a later event with totals alone is
    // measured from here. The marks never fall: input totals of 1000, 900 and 1200 without last
    // usage count 1000, 0 and 200.
    if (baseline_) {
      baseline_->input = std::max(baseline_->input, total->input);
      baseline_->cache_read = std::max(baseline_->cache_read, total->cache_read);
      baseline_->cache_write = std::max(baseline_->cache_write, total->cache_write);
      baseline_->output = std::max(baseline_->output, total->output);
    } else {
      baseline_ = *total;
    }
  }

  CodexUsageEvent ev;
  ev.pair = *pair;
  ev.model = model_;
  ev.line = line_no;
  if (const std::string* ts = parser_text_of(parser_member(v, "timestamp"))) {
    ev.timestamp = *ts;
  }
  ev.input = clamp_u32(counts.input);
  ev.cache_read = std::min(clamp_u32(counts.cache_read), ev.input);
  ev.cache_write = std::min(ev.input - ev.cache_read, clamp_u32(counts.cache_write));
  ev.output = clamp_u32(counts.output);
  ev.has_usage = ev.input != 0 || ev.output != 0;
  if (ev.has_usage) {
    if (ordinal_ < std::numeric_limits<std::uint32_t>::max()) {
      ++ordinal_;
    }
    scan_.billable = true;
    const auto tc = ev.timestamp ? parse_timestamp_ms(*ev.timestamp) : std::nullopt;
    // Only events with usage use up the timing marks; a repeat or a zero event leaves them for the
    // request still running.
    ev.timing = request_timing(tc, last);
  }
  // Events without usage are kept and share the ordinal reached so far: usage, repeat, usage gives
  // 1, 1, 2. They must stay in the list because inherited events are matched pair by pair in
  // order.
  ev.usage_ordinal = ordinal_;
  scan_.events.push_back(std::move(ev));
  return true;
}

// Builds the parent link in steps, each able to replace the one before: explicit ids, file name
// check, continuation page, UUID check, self-reference check. Their order decides which result
// wins.
void Scanner::session_meta(const Value& v, const Value& payload_in) {
  static const Value kEmpty = Value::object();
  const Value& payload = payload_in.is_object() ? payload_in : kEmpty;
  if (const std::string* ts = parser_text_of(parser_member(v, "timestamp"))) {
    scan_.session_start_ms = parse_timestamp_ms(*ts);
  }
  const auto forked = nonempty_text(parser_member(payload, "forked_from_id"));
  std::optional<std::string> spawned;
  if (const Value* src = parser_member(payload, "source")) {
    if (const Value* sub = parser_member(*src, "subagent")) {
      if (const Value* spawn = parser_member(*sub, "thread_spawn")) {
        spawned = nonempty_text(parser_member(*spawn, "parent_thread_id"));
      }
    }
  }
  ParentLink link = NoParent{};
  // When both ids are given they must be equal; a conflict is recorded as an error instead of
  // picking one.
  if (forked && spawned && *forked != *spawned) {
    link = ParentLinkError{fmt::format(
        "forked_from_id ({}) 与 thread_spawn.parent_thread_id ({}) 不一致", *forked, *spawned)};
  } else if (forked || spawned) {
    link = ParentThread{forked ? *forked : *spawned};
  }
  const Value* history_base = parser_member(payload, "history_base");
  if (history_base != nullptr) {
    scan_.history_base_json = json::dump_compact(*history_base);
  }
  if (const Value* fo = parser_member(payload, "forked_from_ordinal_exclusive")) {
    const auto n = parser_unsigned_of(fo);
    const auto ord = parser_unsigned_of(parser_member(v, "ordinal"));
    // Needs a positive fork ordinal equal to this record's own ordinal; if either is missing the
    // flag is false.
    scan_.fork_ordinal_matches = n && *n > 0 && ord && *ord == *n;
  }
  std::optional<std::string> thread;
  // The first key present decides, even if its value is empty or not a string; later keys are then
  // not consulted.
  for (const char* key : {"id", "thread_id", "threadId"}) {
    if (const Value* t = parser_member(payload, key)) {
      thread = nonempty_text(t);
      break;
    }
  }
  if (thread) {
    if (auto c = canonical_uuid(*thread)) {
      thread = *c;
    }
    scan_.thread_id = thread;
  }
  const std::string path_text = path_.string();
  const auto prefix = rollout_thread_uuid(path_text);
  // The file's id may differ from the thread's when the id taken from the path matches the thread,
  // as it can for a further page of the same thread.
  if (thread && scan_.file_uuid && *thread != *scan_.file_uuid && (!prefix || *prefix != *thread)) {
    link = ParentLinkError{
        fmt::format("文件名线程 ID ({}) 与 root meta ID ({}) 不一致", *scan_.file_uuid, *thread)};
  }
  std::optional<std::string> base;
  if (history_base != nullptr) {
    base = nonempty_text(parser_member(*history_base, "thread_id"));
    if (base) {
      if (auto c = canonical_uuid(*base)) {
        base = *c;
      }
    }
  }
  const std::string* mode = parser_text_of(parser_member(payload, "history_mode"));
  const bool paginated = mode != nullptr && *mode == "paginated";
  // When the path's id is this thread, a history base, paginated mode or a parent link each
  // suffice. Otherwise the history base must name this same thread.
  bool continuation = false;
  if (prefix && thread && *prefix == *thread) {
    continuation = base || paginated || std::holds_alternative<ParentThread>(link);
  } else {
    continuation = base && thread && *base == *thread;
  }
  if (continuation) {
    std::optional<std::string> parent;
    if (const auto* p = std::get_if<ParentThread>(&link)) {
      parent = p->uuid;
    }
    link = ContinuationPage{parent, base};
    scan_.continuation = true;
  }
  if (auto* p = std::get_if<ParentThread>(&link)) {
    // Put into canonical form before the comparison below, where a different spelling of the same
    // UUID would otherwise hide that a thread names itself.
    if (auto c = canonical_uuid(p->uuid)) {
      p->uuid = *c;
    } else {
      link = ParentLinkError{fmt::format("显式 parent_thread_id 不是有效 UUID: {}", p->uuid)};
    }
  }
  if (const auto* p = std::get_if<ParentThread>(&link); p && scan_.file_uuid &&
                                                        p->uuid == *scan_.file_uuid) {
    link = ParentLinkError{"parent_thread_id 与 root_thread_id 相同"};
  }
  scan_.parent = std::move(link);
  scan_.session_meta_seen = true;
}

void Scanner::record(const Value& v, std::uint64_t line_no) {
  const std::string* type = parser_text_of(parser_member(v, "type"));
  if (type == nullptr) {
    return;
  }
  static const Value kNull;
  const Value* payload_p = parser_member(v, "payload");
  const Value& payload = payload_p != nullptr ? *payload_p : kNull;
  if (*type == "turn_context") {
    const Value* m = parser_member(payload, "model");
    if (m == nullptr) {
      if (const Value* info = parser_member(payload, "info")) {
        m = parser_member(*info, "model");
      }
    }
    if (const std::string* s = parser_text_of(m)) {
      model_ = normalize_codex_model(*s);
    }
  } else if (*type == "token_usage_record") {
    // A new record displaces one that no token_count has settled, even if the new one turns out to
    // hold no usage.
    pending_.reset();
    auto counts = read_usage_counts(parser_member(payload, "usage"));
    if (!counts || (counts->input == 0 && counts->cache_read == 0 && counts->cache_write == 0 &&
                    counts->output == 0)) {
      return;
    }
    PendingRecord rec;
    const auto response = nonempty_text(parser_member(payload, "response_id"));
    rec.id = response ? *response : fmt::format("line{}", line_no);
    if (response && !core::trim_white_space(*response).empty() &&
        nonempty_text(parser_member(payload, "thread_id"))) {
      scan_.usage_record_named_thread = true;
    }
    rec.model = model_;
    if (const std::string* ts = parser_text_of(parser_member(v, "timestamp"))) {
      rec.timestamp = *ts;
    }
    rec.counts = *counts;
    pending_ = std::move(rec);
  } else if (*type == "session_meta") {
    // Only the first session_meta describes this thread; a later one, such as from copied history,
    // must not replace its id and parent.
    if (!scan_.session_meta_seen) {
      session_meta(v, payload);
    }
  }
}

// Splits the window at the payload marker so that a type nested in the payload is not taken for
// the line's own. Timing runs on each line passed in, before the choice of whether to parse it.
bool Scanner::line(std::string_view text, std::uint64_t line_no) {
  const std::string_view window = text.substr(0, std::min(text.size(), kWindowBytes));
  const auto pm = window.find("\"payload\":{");
  const std::string_view head = pm == std::string_view::npos ? window : window.substr(0, pm);
  const std::string_view payload =
      pm == std::string_view::npos ? std::string_view() : window.substr(pm);
  activity(text, head, payload);

  // Only these record types change the scan; the head usually names the type, and a line whose
  // head does not falls back to the whole-line search.
  bool parse = false;
  const auto type = quoted_value_after(head, "\"type\":\"");
  const auto ptype = quoted_value_after(payload, "\"type\":\"");
  if (type && *type == "event_msg" && ptype) {
    parse = *ptype == "token_count" || *ptype == "thread_settings_applied";
  } else if (type && *type != "event_msg") {
    parse = *type == "turn_context" || *type == "session_meta" || *type == "token_usage_record";
  } else if (text.find("\"event_msg\"") != std::string_view::npos) {
    // A plain text search may also hit message content. That costs only a parse, since the parsed
    // type decides below what is done.
    parse = text.find("\"token_count\"") != std::string_view::npos ||
            text.find("\"thread_settings_applied\"") != std::string_view::npos;
  } else {
    parse = text.find("\"turn_context\"") != std::string_view::npos ||
            text.find("\"session_meta\"") != std::string_view::npos ||
            text.find("\"token_usage_record\"") != std::string_view::npos;
  }
  if (!parse) {
    return true;
  }
  auto v = json::parse(text);
  // A line that is not a JSON object is skipped, and the lines after it are still read.
  if (!v || !v->is_object()) {
    return true;
  }
  const std::string* t = parser_text_of(parser_member(*v, "type"));
  if (t != nullptr && *t == "event_msg") {
    const Value* payload_v = parser_member(*v, "payload");
    const std::string* pt = payload_v ? parser_text_of(parser_member(*payload_v, "type")) : nullptr;
    if (pt != nullptr && *pt == "token_count") {
      return token_count(*v, *payload_v, line_no);
    }
    if (pt != nullptr && *pt == "thread_settings_applied") {
      if (const Value* ts = parser_member(*payload_v, "thread_settings")) {
        if (const std::string* m = parser_text_of(parser_member(*ts, "model"))) {
          const auto trimmed = core::trim_white_space(*m);
          // A blank name keeps the model already in force.
          if (!trimmed.empty()) {
            model_ = normalize_codex_model(trimmed);
          }
        }
      }
    }
    return true;
  }
  record(*v, line_no);
  return true;
}

}  // namespace

// Fails only when the file cannot be examined, opened or read. Trouble with the parent link is
// returned inside the scan, together with the rows gathered up to that point.
Result<CodexRolloutScan> parse_codex_rollout(const Path& path,
                                             const std::optional<std::string>& file_uuid,
                                             const UuidIndex& index) {
  CodexRolloutScan scan;
  scan.file_uuid = file_uuid;
  const bool zst = tools::codex::history::is_jsonl_zst_path(path);
  std::optional<std::uint64_t> zst_size;
  // For compressed files the end offset is the size on disk, not the count of bytes read. It is
  // taken before reading, so data appended meanwhile lies past it.
  if (zst) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      return fail(AppError::config(
          fmt::format("无法读取文件元数据: {}", std::error_code(errno, std::generic_category()).message())));
    }
    zst_size = static_cast<std::uint64_t>(st.st_size);
  }
  auto reader = tools::codex::history::RolloutReader::open(path, kMaxRolloutLineBytes);
  if (!reader) {
    return fail(AppError::config(fmt::format("无法打开文件: {}", reader.error().message())));
  }
  Scanner scanner(path, index, scan);
  std::uint64_t consumed = 0;
  while (auto chunk = (*reader)->next_chunk()) {
    consumed += chunk->bytes;
    if (!chunk->terminated) {
      // An unfinished last line counts only when it is already one whole JSON value.
      if (chunk->oversized || !json::parse(chunk->text)) {
        break;
      }
    }
    // Counted before blank, oversized and badly encoded lines are skipped, so line numbers stay
    // true positions in the file; row lines and fallback record ids depend on that.
    ++scan.lines_read;
    if (chunk->oversized || !core::is_valid_utf8(chunk->text) ||
        core::trim_white_space(chunk->text).empty()) {
      continue;
    }
    if (!scanner.line(chunk->text, scan.lines_read)) {
      break;
    }
  }
  // The loop also ends when reading fails, so the error has to be checked before the scan is taken
  // as complete.
  if (auto ec = (*reader)->error()) {
    return fail(AppError::config(fmt::format("无法读取 Codex 日志: {}", ec.message())));
  }
  scanner.finish();
  scan.end_offset = zst_size ? *zst_size : consumed;
  return scan;
}

}  // namespace tallowby::services::usage::session_import::codex
