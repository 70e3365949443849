/*
 * Parses single JSON texts from Codex files into typed records, driven by one field table per
 * record type. A probe first reads just the type words of a line; the caller then picks the
 * payload type and parses the same line again with it. Both paths end in read_record, which walks
 * the JSON once, finds each key in the table and calls that field's reader, and nested records
 * come back to it through read_nested. An error anywhere makes the whole parse return nothing.
 * Text fields are views into the input or into the LineArena, so both must outlive the record.
 */
#include "session_manager/providers/codex/records.hpp"

#include <array>
#include <bitset>
#include <limits>
#include <span>
#include <type_traits>

#include "core/json_reader.hpp"

namespace tallowby::session_manager::providers::codex {

namespace {

// Applies to the object form and the positional form alike. In the positional form, "missing"
// means that the array ended before the field's place.
enum class Presence : std::uint8_t {
  Optional,     // missing or null: absent
  Required,     // missing or null: the line fails
  Default0,     // missing: the default; null: the line fails
  RequiredAny,  // missing fails; any value, null included, is taken
};

// The reader and text must cover the same bytes, because read_text uses the reader's offsets to
// cut slices out of text.
struct Ctx {
  json::Reader rd;
  std::string_view text;
  LineArena& arena;
  Ctx(std::string_view t, LineArena& a) : rd(t), text(t), arena(a) {}
};

// The reader is a plain function pointer, so the lambdas in the tables must not capture anything.
// It runs with the JSON reader standing before the value and must consume all of it on success.
template <class R>
struct Field {
  std::string_view key;
  Presence presence;
  bool (*read)(Ctx&, R&);
};

// Size of the bitsets in read_record. A longer table stops the build at the static_assert; the
// longest here has 20 entries.
constexpr std::size_t kMaxFields = 32;

// `full_array`: the positional form must give every value (the legacy output's metadata).
template <class R, std::size_t N>
bool read_record(Ctx& c, R& out, const std::array<Field<R>, N>& fields, bool full_array = false) {
  static_assert(N <= kMaxFields);
  // Marks fields that got a value. An Optional field given as null stays unmarked and keeps what
  // it held before.
  std::bitset<kMaxFields> seen;
  auto take = [&](std::size_t i) -> bool {
    const auto& f = fields[i];
    // Null is settled here for all kinds but RequiredAny, so the field readers behind the other
    // kinds do not meet a null at their top level.
    if (f.presence != Presence::RequiredAny && c.rd.peek() == json::Next::Null) {
      if (!c.rd.read_null()) {
        return false;
      }
      if (f.presence != Presence::Optional) {
        return c.rd.fail("null in a field that needs a value");
      }
      return true;
    }
    seen.set(i);
    return f.read(c, out);
  };
  const auto next = c.rd.peek();
  std::size_t given = 0;
  if (next == json::Next::Object) {
    if (!c.rd.begin_object()) {
      return false;
    }
    std::string key;
    // Kept apart from seen so that a repeated key is caught even when its first value was null:
    // {"id":null,"id":"a"} fails.
    std::bitset<kMaxFields> named;
    for (;;) {
      bool more = false;
      if (!c.rd.next_key(key, more)) {
        return false;
      }
      if (!more) {
        break;
      }
      if (!c.rd.read_colon()) {
        return false;
      }
      // A linear search is enough for tables this short, and i == N afterwards means that the key
      // is unknown.
      std::size_t i = 0;
      while (i < N && fields[i].key != key) {
        ++i;
      }
      if (i == N) {
        // Unknown keys are stepped over, so fields that Codex adds do not break the parse. They
        // may also repeat, since the duplicate test covers table fields alone.
        if (!c.rd.skip_value()) {
          return false;
        }
        continue;
      }
      if (named.test(i)) {
        return c.rd.fail("duplicate field");
      }
      named.set(i);
      if (!take(i)) {
        return false;
      }
    }
    if (!c.rd.end_object()) {
      return false;
    }
    // Needed because keys can come in any order, so a gap shows only after the object has ended.
    // Optional and Default0 fields that did not come keep their initial values.
    for (std::size_t i = 0; i < N; ++i) {
      const auto p = fields[i].presence;
      if ((p == Presence::Required || p == Presence::RequiredAny) && !seen.test(i)) {
        return c.rd.fail("missing field");
      }
    }
    return true;
  }
  // Positional form: the values stand in table order without names. A token usage given as [10,2]
  // sets input_tokens to 10 and cached_input_tokens to 2; the other three counts may be left out
  // because they are Default0.
  if (next == json::Next::Array) {
    if (!c.rd.begin_array()) {
      return false;
    }
    for (;;) {
      bool more = false;
      if (!c.rd.next_element(more)) {
        return false;
      }
      if (!more) {
        break;
      }
      // Must come before take, which would otherwise index past the end of the table.
      if (given == N) {
        return c.rd.fail("too many values");
      }
      if (!take(given)) {
        return false;
      }
      ++given;
    }
    if (!c.rd.end_array()) {
      return false;
    }
    // A null counts as given here: for the two metadata fields [0,null] passes, while [0] fails.
    if (full_array && given != N) {
      return c.rd.fail("missing value");
    }
    for (std::size_t i = given; i < N; ++i) {
      const auto p = fields[i].presence;
      if (p == Presence::Required || p == Presence::RequiredAny) {
        return c.rd.fail("missing field");
      }
    }
    return true;
  }
  return c.rd.fail("expected a record");
}

// ---- value readers

bool read_text(Ctx& c, std::string_view& out) {
  if (c.rd.peek() != json::Next::String) {
    return c.rd.fail("expected a string");
  }
  // Relies on the offset being at the opening quote after peek. With "abc" at 10 the reader ends
  // at 15, and the slice starts at 11 with length 15 - 10 - 2 = 3.
  const std::size_t start = c.rd.offset();
  std::string scratch;
  if (!c.rd.read_string(scratch)) {
    return false;
  }
  const std::size_t end = c.rd.offset();
  const auto raw = c.text.substr(start + 1, end - start - 2);
  // Without a backslash the raw bytes equal the decoded text, so the view can point into the line
  // and nothing is stored.
  if (raw.find('\\') == std::string_view::npos) {
    out = raw;
  } else {
    // Escaped text differs from the raw bytes, so the decoded copy goes into the arena, which has
    // to keep earlier strings in place as it grows because records hold views into them.
    out = c.arena.strings.emplace_back(std::move(scratch));
  }
  return true;
}
bool read_opt_text(Ctx& c, Text& out) {
  std::string_view v;
  if (!read_text(c, v)) {
    return false;
  }
  out = v;
  return true;
}
bool read_u64(Ctx& c, std::uint64_t& out) {
  json::Number n;
  if (c.rd.peek() != json::Next::Number) {
    return c.rd.fail("expected an integer");
  }
  if (!c.rd.read_number(n)) {
    return false;
  }
  // No conversion is tried: a number that the reader classes as Signed or Float fails the record.
  if (n.kind != json::NumberKind::Unsigned) {
    return c.rd.fail("expected an unsigned integer");
  }
  out = n.u;
  return true;
}
bool read_i64(Ctx& c, std::int64_t& out) {
  json::Number n;
  if (c.rd.peek() != json::Next::Number) {
    return c.rd.fail("expected an integer");
  }
  if (!c.rd.read_number(n)) {
    return false;
  }
  // The reader may class a non-negative number as Unsigned, so both kinds are taken.
  // 9223372036854775808, one above the signed maximum, fails instead of wrapping to a negative
  // value.
  if (n.kind == json::NumberKind::Signed) {
    out = n.i;
  } else if (n.kind == json::NumberKind::Unsigned &&
             n.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(n.u);
  } else {
    return c.rd.fail("expected a signed integer");
  }
  return true;
}
bool read_i32(Ctx& c, std::int32_t& out) {
  std::int64_t v = 0;
  if (!read_i64(c, v)) {
    return false;
  }
  // Checked at 64 bits before the cast, so 2147483648 fails instead of changing its sign.
  if (v < std::numeric_limits<std::int32_t>::min() ||
      v > std::numeric_limits<std::int32_t>::max()) {
    return c.rd.fail("integer out of range");
  }
  out = static_cast<std::int32_t>(v);
  return true;
}
bool read_f64(Ctx& c, double& out) {
  json::Number n;
  if (c.rd.peek() != json::Next::Number) {
    return c.rd.fail("expected a number");
  }
  if (!c.rd.read_number(n)) {
    return false;
  }
  // Whole numbers are taken as well, so a duration written as 2 reads like 2.0.
  out = n.kind == json::NumberKind::Float    ? n.f
        : n.kind == json::NumberKind::Signed ? static_cast<double>(n.i)
                                             : static_cast<double>(n.u);
  return true;
}
bool read_bool(Ctx& c, bool& out) {
  const auto next = c.rd.peek();
  if (next != json::Next::True && next != json::Next::False) {
    return c.rd.fail("expected a boolean");
  }
  return c.rd.read_bool(out);
}
// Builds a json::Value for fields whose shape varies and leaves it to the caller to look at the
// kind.
bool read_any(Ctx& c, std::optional<json::Value>& out) {
  json::Value v;
  if (!c.rd.read_value(v)) {
    return false;
  }
  if (!v.is_null()) {
    out = std::move(v);
  }
  return true;
}
bool read_object_value(Ctx& c, std::optional<json::Value>& out) {
  if (c.rd.peek() != json::Next::Object) {
    return c.rd.fail("expected an object");
  }
  json::Value v;
  if (!c.rd.read_value(v)) {
    return false;
  }
  out = std::move(v);
  return true;
}

// Declared ahead because of a cycle: the definition needs the Table entries, these need the field
// tables, and the lambdas in the tables call read_nested.
template <class R>
bool read_nested(Ctx& c, R& out);

template <class R>
bool read_opt_nested(Ctx& c, std::optional<R>& out) {
  // The value is created before it is read. If reading fails, a half-filled record stays in the
  // optional, but the failure passes up and the outer record is dropped with it.
  out.emplace();
  return read_nested(c, *out);
}

// Content comes as one string or as a list of items, and the form field records which. Each item
// must itself be a record, so a bare string or a null inside the list fails the line.
bool read_content(Ctx& c, OptContent& out) {
  switch (c.rd.peek()) {
    case json::Next::String: {
      ContentValue v;
      v.form = ContentValue::Form::Text;
      if (!read_text(c, v.text)) {
        return false;
      }
      out = std::move(v);
      return true;
    }
    case json::Next::Array: {
      ContentValue v;
      v.form = ContentValue::Form::Items;
      if (!c.rd.begin_array()) {
        return false;
      }
      for (;;) {
        bool more = false;
        if (!c.rd.next_element(more)) {
          return false;
        }
        if (!more) {
          break;
        }
        ContentItem item;
        if (!read_nested(c, item)) {
          return false;
        }
        v.items.push_back(item);
      }
      if (!c.rd.end_array()) {
        return false;
      }
      out = std::move(v);
      return true;
    }
    // An object is accepted as content without items. Its value still has to be skipped, or the
    // reader would stand in the middle of the record; the result is present but empty, unlike a
    // null, which leaves the field absent.
    case json::Next::Object: {
      ContentValue v;
      v.form = ContentValue::Form::Items;
      out = std::move(v);
      return c.rd.skip_value();
    }
    default:
      return c.rd.fail("expected a string or an array of content items");
  }
}

bool read_parsed_cmds(Ctx& c, std::optional<std::vector<ParsedCmd>>& out) {
  if (c.rd.peek() != json::Next::Array) {
    return c.rd.fail("expected an array");
  }
  // Created before the loop, so an empty array gives an empty list and not an absent one.
  out.emplace();
  if (!c.rd.begin_array()) {
    return false;
  }
  for (;;) {
    bool more = false;
    if (!c.rd.next_element(more)) {
      return false;
    }
    if (!more) {
      break;
    }
    ParsedCmd p;
    if (!read_nested(c, p)) {
      return false;
    }
    out->push_back(p);
  }
  return c.rd.end_array();
}

// ---- field tables

#define T_FIELD(R, key, member)                                                      \
  Field<R> {                                                                         \
    key, Presence::Optional, [](Ctx& c, R& r) { return read_opt_text(c, r.member); } \
  }
// These macros differ in the reader they call and, for U_FIELD, in the presence rule. The key is
// the JSON name and member the C++ one, so the two may differ, as with "mimeType" and mime_type.
#define C_FIELD(R, key, member)                                                     \
  Field<R> {                                                                        \
    key, Presence::Optional, [](Ctx& c, R& r) { return read_content(c, r.member); } \
  }
#define A_FIELD(R, key, member)                                                 \
  Field<R> {                                                                    \
    key, Presence::Optional, [](Ctx& c, R& r) { return read_any(c, r.member); } \
  }
#define N_FIELD(R, key, member)                                                        \
  Field<R> {                                                                           \
    key, Presence::Optional, [](Ctx& c, R& r) { return read_opt_nested(c, r.member); } \
  }
// A missing count keeps its initial value, but an explicit null fails, and with it the record and
// the line around it.
#define U_FIELD(R, key, member)                                                 \
  Field<R> {                                                                    \
    key, Presence::Default0, [](Ctx& c, R& r) { return read_u64(c, r.member); } \
  }

// In this and the following tables the order of entries is also the order of the positional form.
// Moving an entry, or adding one before the end, changes how arrays are read.
const std::array<Field<ContentItem>, 5> kContentItem{{
    T_FIELD(ContentItem, "type", type),
    T_FIELD(ContentItem, "text", text),
    T_FIELD(ContentItem, "image_url", image_url),
    T_FIELD(ContentItem, "data", data),
    T_FIELD(ContentItem, "mimeType", mime_type),
}};
const std::array<Field<MessagePayload>, 4> kMessage{{
    T_FIELD(MessagePayload, "id", id),
    T_FIELD(MessagePayload, "role", role),
    C_FIELD(MessagePayload, "content", content),
    T_FIELD(MessagePayload, "phase", phase),
}};
const std::array<Field<ReasoningPayload>, 3> kReasoning{{
    T_FIELD(ReasoningPayload, "id", id),
    C_FIELD(ReasoningPayload, "summary", summary),
    C_FIELD(ReasoningPayload, "content", content),
}};
const std::array<Field<ItemDuration>, 2> kDuration{{
    U_FIELD(ItemDuration, "secs", secs),
    U_FIELD(ItemDuration, "nanos", nanos),
}};
const std::array<Field<ParsedCmd>, 1> kParsedCmd{{T_FIELD(ParsedCmd, "type", type)}};
// is_error is assigned after a successful read, so a missing or null "isError" leaves it as it
// was.
const std::array<Field<McpResult>, 2> kMcpResult{{
    C_FIELD(McpResult, "content", content),
    Field<McpResult>{"isError", Presence::Optional,
                     [](Ctx& c, McpResult& r) {
                       bool b = false;
                       if (!read_bool(c, b)) {
                         return false;
                       }
                       r.is_error = b;
                       return true;
                     }},
}};
// One table serves items of different kinds, so "type" alone is required and the reader of the
// record has to expect any other field to be absent.
const std::array<Field<RawItem>, 20> kRawItem{{
    Field<RawItem>{"type", Presence::Required,
                   [](Ctx& c, RawItem& r) { return read_text(c, r.type); }},
    T_FIELD(RawItem, "id", id),
    A_FIELD(RawItem, "command", command),
    T_FIELD(RawItem, "cwd", cwd),
    Field<RawItem>{"parsed_cmd", Presence::Optional,
                   [](Ctx& c, RawItem& r) { return read_parsed_cmds(c, r.parsed_cmd); }},
    T_FIELD(RawItem, "status", status),
    Field<RawItem>{"exit_code", Presence::Optional,
                   [](Ctx& c, RawItem& r) {
                     // Read at 64 bits, unlike the exit code in LegacyMeta: 4294967295 is kept
                     // here, while read_i32 would refuse it.
                     std::int64_t v = 0;
                     if (!read_i64(c, v)) {
                       return false;
                     }
                     r.exit_code = v;
                     return true;
                   }},
    N_FIELD(RawItem, "duration", duration),
    T_FIELD(RawItem, "aggregated_output", aggregated_output),
    T_FIELD(RawItem, "source", source),
    Field<RawItem>{"changes", Presence::Optional,
                   [](Ctx& c, RawItem& r) { return read_object_value(c, r.changes); }},
    T_FIELD(RawItem, "server", server),
    T_FIELD(RawItem, "tool", tool),
    A_FIELD(RawItem, "arguments", arguments),
    N_FIELD(RawItem, "result", result),
    T_FIELD(RawItem, "path", path),
    T_FIELD(RawItem, "kind", kind),
    T_FIELD(RawItem, "query", query),
    A_FIELD(RawItem, "action", action),
    T_FIELD(RawItem, "phase", phase),
}};
// The item must be an object. read_nested alone would also take the positional form, so the kind
// is tested first.
const std::array<Field<ItemCompletedPayload>, 1> kItemCompleted{{
    Field<ItemCompletedPayload>{"item", Presence::Required,
                                [](Ctx& c, ItemCompletedPayload& r) {
                                  return c.rd.peek() == json::Next::Object
                                             ? read_nested(c, r.item)
                                             : c.rd.fail("expected an object");
                                }},
}};
// The JSON key "namespace" is a C++ keyword and cannot name a member, so its value goes to ns.
const std::array<Field<FunctionCallPayload>, 5> kFunctionCall{{
    T_FIELD(FunctionCallPayload, "id", id),
    T_FIELD(FunctionCallPayload, "name", name),
    T_FIELD(FunctionCallPayload, "namespace", ns),
    T_FIELD(FunctionCallPayload, "arguments", arguments),
    T_FIELD(FunctionCallPayload, "call_id", call_id),
}};
const std::array<Field<CustomCallPayload>, 4> kCustomCall{{
    T_FIELD(CustomCallPayload, "id", id),
    T_FIELD(CustomCallPayload, "name", name),
    T_FIELD(CustomCallPayload, "input", input),
    T_FIELD(CustomCallPayload, "call_id", call_id),
}};
const std::array<Field<ActionPayload>, 4> kAction{{
    T_FIELD(ActionPayload, "id", id),
    T_FIELD(ActionPayload, "call_id", call_id),
    T_FIELD(ActionPayload, "status", status),
    A_FIELD(ActionPayload, "action", action),
}};
const std::array<Field<OutputPayload>, 3> kOutput{{
    T_FIELD(OutputPayload, "id", id),
    T_FIELD(OutputPayload, "call_id", call_id),
    C_FIELD(OutputPayload, "output", output),
}};
const std::array<Field<AgentMessagePayload>, 3> kAgentMessage{{
    T_FIELD(AgentMessagePayload, "id", id),
    T_FIELD(AgentMessagePayload, "author", author),
    C_FIELD(AgentMessagePayload, "content", content),
}};
const std::array<Field<LegacyMeta>, 2> kLegacyMeta{{
    Field<LegacyMeta>{"exit_code", Presence::Optional,
                      [](Ctx& c, LegacyMeta& r) {
                        std::int32_t v = 0;
                        if (!read_i32(c, v)) {
                          return false;
                        }
                        r.exit_code = v;
                        return true;
                      }},
    Field<LegacyMeta>{"duration_seconds", Presence::Optional,
                      [](Ctx& c, LegacyMeta& r) {
                        double v = 0;
                        if (!read_f64(c, v)) {
                          return false;
                        }
                        r.duration_seconds = v;
                        return true;
                      }},
}};
// "output" is required, which makes plain text, or JSON of another shape, come back as no record.
const std::array<Field<Legacy>, 2> kLegacy{{
    Field<Legacy>{"output", Presence::Required,
                  [](Ctx& c, Legacy& r) { return read_text(c, r.output); }},
    N_FIELD(Legacy, "metadata", metadata),
}};
const std::array<Field<TokenUsage>, 5> kTokenUsage{{
    U_FIELD(TokenUsage, "input_tokens", input_tokens),
    U_FIELD(TokenUsage, "cached_input_tokens", cached_input_tokens),
    U_FIELD(TokenUsage, "cache_write_input_tokens", cache_write_input_tokens),
    U_FIELD(TokenUsage, "output_tokens", output_tokens),
    U_FIELD(TokenUsage, "reasoning_output_tokens", reasoning_output_tokens),
}};
const std::array<Field<TurnContextPayload>, 2> kTurnContext{{
    T_FIELD(TurnContextPayload, "turn_id", turn_id),
    T_FIELD(TurnContextPayload, "model", model),
}};
const std::array<Field<UsageRecordPayload>, 2> kUsageRecord{{
    T_FIELD(UsageRecordPayload, "turn_id", turn_id),
    N_FIELD(UsageRecordPayload, "turn_token_usage", turn_token_usage),
}};
const std::array<Field<ThreadSettings>, 1> kThreadSettings{
    {T_FIELD(ThreadSettings, "model", model)}};
const std::array<Field<TokenInfo>, 1> kTokenInfo{
    {N_FIELD(TokenInfo, "last_token_usage", last_token_usage)}};
// One table covers several events and requires nothing, so an empty payload object parses too.
// "reason" is kept as a raw value because its kind is not fixed here.
const std::array<Field<EventPayload>, 4> kEvent{{
    T_FIELD(EventPayload, "turn_id", turn_id),
    A_FIELD(EventPayload, "reason", reason),
    N_FIELD(EventPayload, "thread_settings", thread_settings),
    N_FIELD(EventPayload, "info", info),
}};
const std::array<Field<GoalPayload>, 2> kGoal{{
    T_FIELD(GoalPayload, "objective", objective),
    T_FIELD(GoalPayload, "status", status),
}};
const std::array<Field<GoalUpdatedPayload>, 1> kGoalUpdated{{
    Field<GoalUpdatedPayload>{"goal", Presence::Required,
                              [](Ctx& c, GoalUpdatedPayload& r) { return read_nested(c, r.goal); }},
}};
const std::array<Field<CompactedPayload>, 1> kCompacted{
    {T_FIELD(CompactedPayload, "message", message)}};
const std::array<Field<SkippedPayload>, 0> kSkipped{};
// The payload tables used after the probe, such as kMessage and kEvent, have no entry for the
// payload's own "type"; it is skipped there as an unknown key.
const std::array<Field<PayloadHead>, 1> kPayloadHead{{T_FIELD(PayloadHead, "type", type)}};
// Both fields are optional, so {} gives a head with nothing set. A payload that is neither a
// record nor null, such as a string, makes the probe fail.
const std::array<Field<Head>, 2> kHead{{
    T_FIELD(Head, "type", type),
    N_FIELD(Head, "payload", payload),
}};
const std::array<Field<SessionIndexEntry>, 2> kIndexEntry{{
    Field<SessionIndexEntry>{"id", Presence::Required,
                             [](Ctx& c, SessionIndexEntry& r) { return read_text(c, r.id); }},
    Field<SessionIndexEntry>{
        "thread_name", Presence::Required,
        [](Ctx& c, SessionIndexEntry& r) { return read_text(c, r.thread_name); }},
}};

// Links a record type to its field table. The primary template has no definition, so using
// read_nested with a type that lacks a TABLE line fails at compile time.
template <class R>
struct Table;
#define TABLE(R, name)                        \
  template <>                                 \
  struct Table<R> {                           \
    static const auto& get() { return name; } \
  };
TABLE(ContentItem, kContentItem)
TABLE(MessagePayload, kMessage)
TABLE(ReasoningPayload, kReasoning)
TABLE(ItemDuration, kDuration)
TABLE(ParsedCmd, kParsedCmd)
TABLE(McpResult, kMcpResult)
TABLE(RawItem, kRawItem)
TABLE(ItemCompletedPayload, kItemCompleted)
TABLE(FunctionCallPayload, kFunctionCall)
TABLE(CustomCallPayload, kCustomCall)
TABLE(ActionPayload, kAction)
TABLE(OutputPayload, kOutput)
TABLE(AgentMessagePayload, kAgentMessage)
TABLE(LegacyMeta, kLegacyMeta)
TABLE(Legacy, kLegacy)
TABLE(TokenUsage, kTokenUsage)
TABLE(TurnContextPayload, kTurnContext)
TABLE(UsageRecordPayload, kUsageRecord)
TABLE(ThreadSettings, kThreadSettings)
TABLE(TokenInfo, kTokenInfo)
TABLE(EventPayload, kEvent)
TABLE(GoalPayload, kGoal)
TABLE(GoalUpdatedPayload, kGoalUpdated)
TABLE(CompactedPayload, kCompacted)
TABLE(PayloadHead, kPayloadHead)
TABLE(Head, kHead)
TABLE(SessionIndexEntry, kIndexEntry)
#undef TABLE

template <class R>
bool read_nested(Ctx& c, R& out) {
  // LegacyMeta is the one type whose positional form must be complete, although both of its fields
  // are optional.
  return read_record(c, out, Table<R>::get(), std::is_same_v<R, LegacyMeta>);
}

// Parses a text that holds exactly one record. finish must succeed as well, so a good record at
// the front of the text is not enough.
template <class R>
std::optional<R> read_whole(std::string_view text, LineArena& arena) {
  Ctx c(text, arena);
  R out{};
  if (!read_nested(c, out) || !c.rd.finish()) {
    return std::nullopt;
  }
  return out;
}

// A function and not a constant, because the table depends on P. Each P gets its own static table,
// built at first use.
template <class P>
const std::array<Field<Line<P>>, 2>& line_fields() {
  static const std::array<Field<Line<P>>, 2> fields{{
      Field<Line<P>>{"timestamp", Presence::Optional,
                     [](Ctx& c, Line<P>& r) { return read_opt_text(c, r.timestamp); }},
      Field<Line<P>>{"payload",
                     std::is_same_v<P, SkippedPayload> ? Presence::RequiredAny : Presence::Required,
                     [](Ctx& c, Line<P>& r) {
                       // With if constexpr the other branch is not instantiated for
                       // SkippedPayload, which has no TABLE line and would not compile there.
                       if constexpr (std::is_same_v<P, SkippedPayload>) {
                         return c.rd.skip_value();
                       } else {
                         // Payloads must be objects; the positional form is refused at this level,
                         // though records inside the payload may still use it.
                         return c.rd.peek() == json::Next::Object ? read_nested(c, r.payload)
                                                                  : c.rd.fail("expected an object");
                       }
                     }},
  }};
  return fields;
}

}  // namespace

// Does not compare the line's "type" with P. Most payload fields are optional, so a wrong P can
// give a nearly empty record instead of a failure; choose P from the probe's result. It calls
// read_record directly because Line has its own table function.
template <class P>
std::optional<Line<P>> parse_rollout_line(std::string_view text, LineArena& arena) {
  Ctx c(text, arena);
  Line<P> out{};
  if (!read_record(c, out, line_fields<P>()) || !c.rd.finish()) {
    return std::nullopt;
  }
  return out;
}

// Success does not promise that the full parse will work: a line without a payload passes here but
// fails in parse_rollout_line.
std::optional<Head> probe_rollout_line(std::string_view text, LineArena& arena) {
  return read_whole<Head>(text, arena);
}

std::optional<Legacy> parse_legacy_output(std::string_view text, LineArena& arena) {
  return read_whole<Legacy>(text, arena);
}

std::optional<SessionIndexEntry> parse_session_index_entry(std::string_view text,
                                                           LineArena& arena) {
  return read_whole<SessionIndexEntry>(text, arena);
}

std::string join_content_texts(const ContentValue& content, std::string_view separator) {
  if (content.form == ContentValue::Form::Text) {
    return std::string(content.text);
  }
  std::string out;
  // A flag, and not a test for empty output, so that an empty first text still counts. Texts ""
  // and "b" joined with "," give ",b", while an item without text adds no separator.
  bool first = true;
  for (const auto& item : content.items) {
    if (!item.text) {
      continue;
    }
    if (!first) {
      out += separator;
    }
    out += *item.text;
    first = false;
  }
  return out;
}

// The template body lives in this source file, so each payload type used elsewhere needs a line
// here or the program will not link. A new payload type also needs a field table and a TABLE line.
#define TALLOWBY_CODEX_LINE_INST(P) \
  template std::optional<Line<P>> parse_rollout_line<P>(std::string_view, LineArena&);
TALLOWBY_CODEX_LINE_INST(MessagePayload)
TALLOWBY_CODEX_LINE_INST(ReasoningPayload)
TALLOWBY_CODEX_LINE_INST(ItemCompletedPayload)
TALLOWBY_CODEX_LINE_INST(FunctionCallPayload)
TALLOWBY_CODEX_LINE_INST(CustomCallPayload)
TALLOWBY_CODEX_LINE_INST(ActionPayload)
TALLOWBY_CODEX_LINE_INST(OutputPayload)
TALLOWBY_CODEX_LINE_INST(AgentMessagePayload)
TALLOWBY_CODEX_LINE_INST(TurnContextPayload)
TALLOWBY_CODEX_LINE_INST(UsageRecordPayload)
TALLOWBY_CODEX_LINE_INST(EventPayload)
TALLOWBY_CODEX_LINE_INST(GoalUpdatedPayload)
TALLOWBY_CODEX_LINE_INST(CompactedPayload)
TALLOWBY_CODEX_LINE_INST(SkippedPayload)
#undef TALLOWBY_CODEX_LINE_INST

}  // namespace tallowby::session_manager::providers::codex
