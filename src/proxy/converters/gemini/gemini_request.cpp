/*
 * Turns an Anthropic messages request into a Gemini generateContent request. The body is consumed:
 * system texts are gathered first, then the messages become contents, and the generation settings,
 * tools and tool choice follow. Assistant messages are matched with stored Gemini turns and
 * replayed from them where one fits, and converted block by block otherwise. A map from call id to
 * tool name and one from call id to signature are filled as the messages go by, so messages must
 * be handled in order for later tool results to find their names. The first error ends the
 * conversion.
 */
#include "proxy/converters/gemini/gemini_request.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <list>
#include <set>

#include "core/json_members.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "proxy/converters/anthropic_to_chat.hpp"
#include "proxy/converters/gemini/gemini_schema.hpp"
#include "proxy/converters/gemini/gemini_turns.hpp"
#include "proxy/converters/gemini_model.hpp"
#include "proxy/converters/tool_media.hpp"

namespace tallowby::proxy::converters::gemini {
namespace {

constexpr std::string_view kGeminiRequestLog = "tallowby_lib::proxy::providers::transform_gemini";
constexpr std::string_view kSystemError = "Anthropic system must be a string or an array";
constexpr std::string_view kMediaReplacement =
    "[tallowby: tool result media attached as native media]";

using Parts = std::vector<json::Value>;

bool has_string(const json::Value& v, std::string_view key, std::string_view expected) {
  const std::string* s = json::find_string(v, key);
  return s != nullptr && *s == expected;
}

bool has_member(const json::Value& v, std::string_view key) {
  return json::find_member(v, key) != nullptr;
}

// "models/gemini-3-pro" gives "gemini-3-pro"; a name without a slash comes back whole. The result
// is a view into the argument, so that text must outlive it.
std::string_view last_segment(std::string_view s) {
  if (auto slash = s.rfind('/'); slash != std::string_view::npos) {
    s.remove_prefix(slash + 1);
  }
  return s;
}

}  // namespace

// The last colon counts: "a:b:read" gives "read". The view returned points into `name`.
std::string_view tool_name_after_colon(std::string_view name) {
  if (auto colon = name.rfind(':'); colon != std::string_view::npos) {
    return name.substr(colon + 1);
  }
  return name;
}

namespace {

// ---- parts ------------------------------------------------------------------------------------

json::Value inline_data(const json::Value& source, std::string_view default_type) {
  // A source without "media_type" gets the default type, and one without "data" gives an empty
  // text, so both members are present in the result.
  const std::string* type = json::find_string(source, "media_type");
  const std::string* data = json::find_string(source, "data");
  json::Value inner = json::make_object({{"mimeType", type ? *type : std::string(default_type)},
                                         {"data", data ? *data : std::string()}});
  return json::make_object({{"inlineData", std::move(inner)}});
}

// A block without "source" and a source of another kind fail with different messages. For example
// an image with a "url" source ends in an error that names `url`; it is not fetched or dropped.
std::expected<json::Value, std::string> base64_source_part(const json::Value& block,
                                                           std::string_view kind,
                                                           std::string_view default_type) {
  const json::Value* source = json::find_member(block, "source");
  if (source == nullptr) {
    return std::unexpected(fmt::format("Gemini {} block missing source", kind));
  }
  if (source->is_object() && has_string(*source, "type", "base64")) {
    return inline_data(*source, default_type);
  }
  const std::string* type = source->is_object() ? json::find_string(*source, "type") : nullptr;
  return std::unexpected(fmt::format("Gemini Native only supports base64 {} sources, got `{}`",
                                     kind, type ? *type : std::string()));
}

// Gives the functionCall part for one tool_use block and records its name under its id, which is
// how a later tool_result learns what to call its functionResponse.
std::expected<json::Value, std::string> tool_use_part(json::Value& block, std::string_view role,
                                                      NameMap& names,
                                                      const SignatureMap& signatures) {
  if (role != "assistant") {
    return std::unexpected("tool_use blocks are only valid in assistant messages");
  }
  const std::string* id_p = json::find_string(block, "id");
  const std::string* name_p = json::find_string(block, "name");
  const std::string id = id_p ? *id_p : std::string();
  const std::string name = name_p ? *name_p : std::string();
  // An empty id or name is not recorded: an empty id would join unrelated calls, and an empty name
  // would pass as a resolved one.
  if (!id.empty() && !name.empty()) {
    names[id] = name;
  }
  json::Value call = json::object_with_room(3);
  json::append_member(call, "name", name);
  // The input is moved out, since it may be large, while "id" and "name" are copied. They have to
  // stay in the block because tool_result_parts may search the same content for them later.
  json::Value* input = json::find_member(block, "input");
  json::append_member(call, "args", input ? std::move(*input) : json::Value::object());
  // A made-up id means nothing to Gemini, so it is left out; append_function_response leaves it
  // out of the answer by the same test, which keeps call and response alike.
  if (!id.empty() && !is_synthetic_call_id(id)) {
    json::append_member(call, "id", id);
  }
  json::Value part = json::object_with_room(2);
  json::append_member(part, "functionCall", std::move(call));
  // The lookup uses the block's own id, so a call whose made-up id is not sent still gets its
  // signature back.
  if (auto sig = signatures.find(id); sig != signatures.end()) {
    json::append_member(part, "thoughtSignature", sig->second);
  }
  return part;
}

// Appends to `out` instead of returning a part, because one result with media can give several
// parts.
std::expected<void, std::string> tool_result_parts(json::Value& block, const json::Value& siblings,
                                                   const NameMap& names, bool media_flag,
                                                   Parts& out) {
  const std::string* id_p = json::find_string(block, "tool_use_id");
  const std::string id = id_p ? *id_p : std::string();
  std::optional<std::string> name;
  if (auto it = names.find(id); it != names.end()) {
    name = it->second;
  } else {
    // The map is asked first; this search covers a tool_use in the same content that has not been
    // recorded, for example one standing after its result.
    for (const auto& b : siblings) {
      if (has_string(b, "type", "tool_use") && has_string(b, "id", id)) {
        if (const std::string* n = json::find_string(b, "name")) {
          name = *n;
          break;
        }
      }
    }
  }
  // A functionResponse is matched to its call by name, so a result whose tool is unknown fails the
  // whole conversion rather than going out unnamed.
  if (!name) {
    return std::unexpected(
        fmt::format("Unable to resolve Gemini functionResponse.name for tool_use_id `{}`", id));
  }
  append_function_response(std::move(*name), id, json::find_member(block, "content"), media_flag,
                           out);
  return {};
}

bool has_function_call(const json::Value& part) { return has_member(part, "functionCall"); }
bool has_function_response(const json::Value& part) { return has_member(part, "functionResponse"); }

json::Value content_of(std::string_view role, Parts parts) {
  json::Value c = json::object_with_room(2);
  json::append_member(c, "role", std::string(role));
  json::append_member(c, "parts", json::Value(std::move(parts)));
  return c;
}

// ---- stored turns -------------------------------------------------------------------------------

}  // namespace

// Stored content comes in two shapes, a bare array of parts or an object holding "parts"; null
// means neither. The pointer leads into `content`, so it lasts no longer than that value.
const json::Value* gemini_content_parts(const json::Value& content) {
  if (content.is_array()) {
    return &content;
  }
  return json::find_array(content, "parts");
}

namespace {

// Gives a stored turn's parts ready to be sent. None tells the caller to convert the client's
// message instead.
std::optional<Parts> sanitized_turn_parts(const json::Value& content) {
  const json::Value* parts = gemini_content_parts(content);
  if (parts == nullptr || !parts->is_array()) {
    return std::nullopt;
  }
  // The stored turn is shared, so the ids are removed from a copy and the turn stays as recorded.
  Parts out(parts->begin(), parts->end());
  for (json::Value& p : out) {
    json::Value* call = p.is_object() ? json::find_member(p, "functionCall") : nullptr;
    if (call == nullptr || !call->is_object()) {
      continue;
    }
    const std::string* id = json::find_string(*call, "id");
    // The id is kept just when it is a non-empty text that was not made up. A missing, empty,
    // made-up or non-text id takes the removal branch; the name, arguments and signature of the
    // part are untouched.
    if (!(id != nullptr && !id->empty() && !is_synthetic_call_id(*id))) {
      json::remove_member(*call, "id");
    }
  }
  return out;
}

// Runs on the parts about to be sent, whether replayed or converted, so the results that follow
// find names under the very ids Gemini will see.
void register_function_call_names(const Parts& parts, NameMap& names) {
  for (const auto& p : parts) {
    const json::Value* call = p.is_object() ? json::find_object(p, "functionCall") : nullptr;
    if (call == nullptr || !call->is_object()) {
      continue;
    }
    const std::string* id = json::find_nonempty_string(*call, "id");
    const std::string* name = json::find_nonempty_string(*call, "name");
    if (id != nullptr && name != nullptr) {
      names[*id] = *name;
    }
  }
}

}  // namespace

// The ids Gemini never issued are not sent, so they name nothing.
void register_turn_tool_names(const ShadowTurn& turn, NameMap& names) {
  // The call records go in first and the content's parts after them, so where both hold the same
  // id the name in the part is the one that remains.
  for (const auto& c : turn.calls) {
    if (c.id) {
      names[*c.id] = c.name;
    }
  }
  const json::Value* parts = gemini_content_parts(turn.content);
  if (parts == nullptr || !parts->is_array()) {
    return;
  }
  for (const auto& p : *parts) {
    const json::Value* call = p.is_object() ? json::find_object(p, "functionCall") : nullptr;
    if (call == nullptr || !call->is_object()) {
      continue;
    }
    const std::string* id = json::find_nonempty_string(*call, "id");
    const std::string* name = json::find_nonempty_string(*call, "name");
    if (id != nullptr && name != nullptr && !is_synthetic_call_id(*id)) {
      names[*id] = *name;
    }
  }
}

void add_signatures(const std::vector<GeminiCallRecord>& calls, SignatureMap& signatures) {
  // signatures_by_call_id merged in: a later record of the same id wins.
  for (const GeminiCallRecord& c : calls) {
    // Empty ids and empty signatures are passed over, so an empty signature does not replace a
    // good one kept earlier for the same id.
    if (c.id && !c.id->empty() && c.thought_signature && !c.thought_signature->empty()) {
      signatures[*c.id] = *c.thought_signature;
    }
  }
}

namespace {

// Collects what a stored turn can be recognised by. A message without tool_use blocks gives two
// empty sets, which choose_stored_turn reads as a message without calls.
ToolKeys assistant_tool_use_keys(const json::Value& message) {
  ToolKeys keys;
  const json::Value* content = json::find_array(message, "content");
  if (content == nullptr || !content->is_array()) {
    return keys;
  }
  for (const auto& b : *content) {
    if (!has_string(b, "type", "tool_use")) {
      continue;
    }
    if (const std::string* id = json::find_nonempty_string(b, "id")) {
      keys.ids.insert(*id);
    }
    if (const std::string* name = json::find_nonempty_string(b, "name")) {
      // Both forms go in, so "ns:read" in the message matches a stored "read" as well as a stored
      // "ns:read".
      keys.names.insert(*name);
      keys.names.insert(std::string(tool_name_after_colon(*name)));
    }
  }
  return keys;
}

}  // namespace

// Joins the ids from the call records with those in the content's parts, made-up ones included,
// because the client sends those back too. As a set it ignores the order of parallel calls.
std::set<std::string> turn_id_set(const ShadowTurn& turn) {
  std::set<std::string> ids;
  for (const auto& c : turn.calls) {
    if (c.id) {
      ids.insert(*c.id);
    }
  }
  if (const json::Value* parts = gemini_content_parts(turn.content); parts && parts->is_array()) {
    for (const auto& p : *parts) {
      const json::Value* call = p.is_object() ? json::find_object(p, "functionCall") : nullptr;
      if (call == nullptr || !call->is_object()) {
        continue;
      }
      if (const std::string* id = json::find_nonempty_string(*call, "id")) {
        ids.insert(*id);
      }
    }
  }
  return ids;
}

// Looks at the content itself, as a turn can hold a functionCall part while its list of call
// records is empty.
bool turn_has_call_part(const ShadowTurn& turn) {
  const json::Value* parts = gemini_content_parts(turn.content);
  return parts != nullptr && parts->is_array() && std::ranges::any_of(*parts, has_function_call);
}

// Picks the stored turn that stands for one assistant message, or none. `k` is the turn at the
// message's own place counted from the end; `id_sets` and `used` run parallel to `window`. Ids are
// tried first, names just when the message has no ids, and the place just when it has neither.
std::optional<std::size_t> choose_stored_turn(const std::vector<SharedTurn>& window,
                                              const std::vector<std::set<std::string>>& id_sets,
                                              const std::vector<bool>& used,
                                              std::optional<std::size_t> k, const ToolKeys& keys) {
  std::optional<std::size_t> positional;
  // Place alone is weak evidence, so it counts only when neither side has a call: a text message
  // must not be replaced by a turn that called a tool.
  if (k && keys.ids.empty() && keys.names.empty() && !used[*k] && window[*k]->calls.empty() &&
      !turn_has_call_part(*window[*k])) {
    positional = k;
  }
  std::optional<std::size_t> match;
  if (!keys.ids.empty()) {
    for (std::size_t i = 0; i < window.size() && !match; ++i) {
      // The sets must be equal. A message with calls {a, b} does not match a turn with {a}, since
      // replaying that turn would lose the call its result for b belongs to.
      if (id_sets[i] == keys.ids) {
        match = i;
      }
    }
  } else if (!keys.names.empty()) {
    // Reached when the tool_use blocks carry no ids. One shared name is enough here, and the
    // earliest turn in the window that has one is taken.
    for (std::size_t i = 0; i < window.size() && !match; ++i) {
      for (const auto& c : window[i]->calls) {
        if (keys.names.contains(c.name) ||
            keys.names.contains(std::string(tool_name_after_colon(c.name)))) {
          match = i;
          break;
        }
      }
    }
  }
  // A turn stands for at most one message, so one already replayed is not given again. A message
  // with ids or names then gets none, because `positional` is set just for messages without them.
  if (match && !used[*match]) {
    return match;
  }
  return positional;
}

namespace {

// ---- messages --------------------------------------------------------------------------------

bool counts_as_user(const json::Value& m) {
  // A message that is no object, or has no "role" text, is treated as the user's. The conversion
  // below uses the same default when the role is missing.
  if (!m.is_object()) {
    return true;
  }
  const json::Value* role = json::find_member(m, "role");
  return role == nullptr || !role->is_string() || role->get_ref<const std::string&>() == "user";
}

bool holds_tool_result(const json::Value& m) {
  const json::Value* content = json::find_array(m, "content");
  return content != nullptr && content->is_array() &&
         std::ranges::any_of(
             *content, [](const json::Value& b) { return has_string(b, "type", "tool_result"); });
}

// Consecutive user messages that each answer tool calls become one message; nothing else is
// merged. Copies only when a merge happens.
std::vector<json::Value*> merge_tool_result_runs(json::Value& messages,
                                                 std::list<json::Value>& storage) {
  // The result points either into `messages` or into `storage`. Both must outlive it, and
  // `storage` is a list so that adding a merged message leaves earlier pointers valid.
  std::vector<json::Value*> out;
  const std::size_t n = messages.size();
  for (std::size_t i = 0; i < n;) {
    if (!counts_as_user(messages[i])) {
      out.push_back(&messages[i]);
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < n && counts_as_user(messages[end])) {
      ++end;
    }
    std::size_t with_results = 0;
    bool odd_content = false;
    // Counts messages that hold results, not the results themselves: one message with three
    // results stays as it is, while two with one result each are merged. This brings the answers
    // to parallel calls into one content.
    for (std::size_t j = i; j < end; ++j) {
      with_results += holds_tool_result(messages[j]) ? 1 : 0;
      const json::Value* c = json::find_member(messages[j], "content");
      // Content that is neither text nor array is rejected later by
      // anthropic_content_to_gemini_parts. Keeping such a run unmerged leaves that error to the
      // message it belongs to.
      odd_content = odd_content || (c != nullptr && !c->is_array() && !c->is_string());
    }
    if (with_results < 2 || odd_content) {
      for (std::size_t j = i; j < end; ++j) {
        out.push_back(&messages[j]);
      }
      i = end;
      continue;
    }
    json::Value blocks = json::Value::array();
    for (std::size_t j = i; j < end; ++j) {
      json::Value* c = json::find_member(messages[j], "content");
      if (c == nullptr) {
        continue;
      }
      // Plain text becomes a text block so that it can stand in the merged array. The order is
      // kept: result A, a text message and result B give blocks in just that order. The blocks are
      // moved, so the original messages are used up.
      if (c->is_string()) {
        blocks.push_back(json::make_object({{"type", "text"}, {"text", std::move(*c)}}));
      } else {
        for (auto& b : *c) {
          blocks.push_back(std::move(b));
        }
      }
    }
    storage.push_back(json::make_object({{"role", "user"}, {"content", std::move(blocks)}}));
    out.push_back(&storage.back());
    i = end;
  }
  return out;
}

bool is_role(const json::Value& m, std::string_view role) { return has_string(m, "role", role); }

// ---- thinking ----------------------------------------------------------------------------------

enum class Level { None, Low, Medium, High };

struct ThinkingModel {
  bool gemini3 = false;  // else 2.5 with a base budget
  std::int64_t base_budget = 0;
  bool minimal_allowed = false;
  bool medium_allowed = true;
};

// Reads a whole piece as a number or gives none: "3" gives 3, "+3" gives 3, while "3x", an empty
// piece and a number beyond 32 bits give none.
std::optional<std::uint32_t> parse_version_number(std::string_view s) {
  if (s.starts_with('+')) {
    s.remove_prefix(1);
  }
  if (s.empty()) {
    return std::nullopt;
  }
  std::uint32_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character it cannot read without calling that an error, so the
  // end pointer has to be checked too.
  if (ec != std::errc() || ptr != s.data() + s.size()) {
    return std::nullopt;
  }
  return v;
}

// None means that no thinking settings are sent for this model, which covers names it cannot place
// as well as models without such settings.
std::optional<ThinkingModel> thinking_model(const GeminiThinkingAsk& ask) {
  if (!ask.model) {
    return std::nullopt;
  }
  const std::string name = core::ascii_lower(core::trim_white_space(last_segment(*ask.model)));
  // The pieces between dashes: none may name another modality, the last none a level.
  std::string_view last;
  for (std::size_t start = 0;;) {
    const auto dash = name.find('-', start);
    // On the last piece `dash` is npos and the length is far too large; substr cuts it to what is
    // left, so the last piece needs no case of its own.
    const std::string_view piece = std::string_view(name).substr(start, dash - start);
    for (std::string_view bad :
         {"image", "tts", "live", "audio", "transcribe", "translate", "embedding"}) {
      if (piece == bad) {
        return std::nullopt;
      }
    }
    if (dash == std::string::npos) {
      last = piece;
      break;
    }
    start = dash + 1;
  }
  for (std::string_view level : {"low", "high", "medium", "minimal"}) {
    if (last == level) {
      return std::nullopt;
    }
  }
  constexpr std::string_view kPrefix = "gemini-";
  if (!name.starts_with(kPrefix)) {
    return std::nullopt;
  }
  const std::string_view rest = std::string_view(name).substr(kPrefix.size());
  // "gemini-2.5-flash" leaves "2.5-flash", so the version is "2.5" and the family "flash". A name
  // that ends after the version has no family to decide by and gives none.
  const auto dash = rest.find('-');
  if (dash == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view version = rest.substr(0, dash);
  const std::string_view family = rest.substr(dash + 1);
  const auto dot = version.find('.');
  const auto major = parse_version_number(version.substr(0, dot));
  // A version without a dot counts as minor 0, so "3" and "3.0" are treated alike. "3." has an
  // empty minor part and gives none.
  const auto minor = dot == std::string_view::npos ? std::optional<std::uint32_t>(0)
                                                   : parse_version_number(version.substr(dot + 1));
  if (!major || !minor) {
    return std::nullopt;
  }
  ThinkingModel m;
  if (*major <= 2) {
    // Among versions up to 2 just 2.5 is known here. Its pro family has a lowest budget of 128,
    // its flash family, "flash-lite" included, one of 0.
    if (*major != 2 || *minor != 5) {
      return std::nullopt;
    }
    if (family.starts_with("pro")) {
      m.base_budget = 128;
    } else if (family.starts_with("flash")) {
      m.base_budget = 0;
    } else {
      return std::nullopt;
    }
    return m;
  }
  m.gemini3 = true;
  // "flash-lite" is tested by itself because it allows "minimal" in whatever version reaches this
  // line. Plain flash allows it for 3.0 and 3.6 but not, for example, for 3.1.
  m.minimal_allowed = family.starts_with("flash-lite") ||
                      (*major == 3 && family.starts_with("flash") && (*minor == 0 || *minor == 6));
  // "gemini-3-pro-preview" reads as 3.0 pro and has no medium level; "gemini-3.1-pro" has one.
  m.medium_allowed = !(*major == 3 && *minor == 0 && family.starts_with("pro"));
  return m;
}

// The level the request asks for; none when it asks for nothing Gemini can be told.
std::optional<Level> requested_level(const GeminiThinkingAsk& ask) {
  const std::optional<std::string_view>& type = ask.thinking_type;
  // An effort goes before the token budget, which is then not looked at. An unknown effort gives
  // none even when thinking is enabled.
  if (ask.effort) {
    const std::string_view e = *ask.effort;
    std::optional<Level> level;
    if (e == "low") {
      level = Level::Low;
    } else if (e == "medium") {
      level = Level::Medium;
    } else if (e == "high" || e == "xhigh" || e == "max") {
      level = Level::High;
    } else {
      return std::nullopt;
    }
    // An effort counts just when thinking is switched on. "high" without a thinking type, or with
    // "disabled", gives Level::None, which still sends a setting, unlike an empty result.
    if (type && *type != "disabled") {
      return level;
    }
    return Level::None;
  }
  if (!type) {
    return std::nullopt;
  }
  if (*type == "enabled") {
    if (ask.budget) {
      const std::uint64_t b = *ask.budget;
      // A budget of 3999 is Low, 4000 and 15999 are Medium, and 16000 is High. Without a budget,
      // enabled thinking counts as High.
      return b < 4000 ? Level::Low : b < 16000 ? Level::Medium : Level::High;
    }
    return Level::High;
  }
  if (*type == "adaptive") {
    return Level::High;
  }
  if (*type == "disabled") {
    return Level::None;
  }
  return std::nullopt;
}

}  // namespace

// ---- public
// --------------------------------------------------------------------------------------

void append_function_response(std::string name, const std::string& id, json::Value* content,
                              bool media_flag, Parts& out) {
  // Media have to be taken out of the content before the rest is moved into the response, so the
  // steps below keep this order.
  json::Value response;
  Parts media;
  if (content == nullptr) {
    response = tool_result_response_value(std::nullopt);
  } else {
    // The block is ours: media leave its content in place, and the rest moves into the
    // response.
    std::vector<json::Value> collected;
    if (value_has_media(*content, MediaTarget::InlineImages)) {
      const json::Value replacement =
          json::make_object({{"type", "text"}, {"text", std::string(kMediaReplacement)}});
      extract_tool_media(*content, collected, MediaTarget::InlineImages, replacement,
                         kMediaReplacement);
    }
    for (const auto& m : collected) {
      // Just entries that hold a base64 data URL turn into parts here; for others
      // data_url_to_inline_data gives none.
      if (auto part = data_url_to_inline_data(m)) {
        media.push_back(std::move(*part));
      }
    }
    response = tool_result_response_value(std::move(*content));
  }
  json::Value fr = json::object_with_room(4);
  json::append_member(fr, "name", std::move(name));
  json::append_member(fr, "response", std::move(response));
  // The same test as in tool_use_part, so a call sent without an id gets a response without one.
  if (!id.empty() && !is_synthetic_call_id(id)) {
    json::append_member(fr, "id", id);
  }
  // With `media_flag` the media travel inside the functionResponse, which keeps them tied to their
  // call and the output at a single part.
  if (media_flag && !media.empty()) {
    json::append_member(fr, "parts", json::Value(std::move(media)));
    out.push_back(json::make_object({{"functionResponse", std::move(fr)}}));
    return;
  }
  out.push_back(json::make_object({{"functionResponse", std::move(fr)}}));
  // Otherwise the media follow as parts of their own, after a text naming the call they came from.
  // These are not functionResponse parts, so anthropic_messages_to_gemini_contents later puts them
  // into a second user content.
  if (!media.empty()) {
    out.push_back(
        json::make_object({{"text", fmt::format("[tallowby: media output of tool call {}]", id)}}));
    for (auto& m : media) {
      out.push_back(std::move(m));
    }
  }
}

std::expected<void, std::string> collect_system_texts(const json::Value& value,
                                                      std::vector<std::string>& texts) {
  // Appends to `texts`, so the caller can gather several sources in order. Empty texts are
  // skipped, as they would leave empty paragraphs once joined.
  if (value.is_string()) {
    if (!value.get_ref<const std::string&>().empty()) {
      texts.push_back(value.get<std::string>());
    }
    return {};
  }
  // Null, numbers and objects are errors here. Inside an array an entry without a non-empty "text"
  // is passed over, and its "type" is not looked at.
  if (!value.is_array()) {
    return std::unexpected(std::string(kSystemError));
  }
  for (const auto& e : value) {
    if (const std::string* t = json::find_nonempty_string(e, "text")) {
      texts.push_back(*t);
    }
  }
  return {};
}

bool is_system_message(const json::Value& message) { return is_role(message, "system"); }

// Wraps a tool's output as {"content": ...}, since Gemini wants an object as the response. Missing
// content gives an empty text.
json::Value tool_result_response_value(std::optional<json::Value> content) {
  json::Value value;
  if (!content) {
    value = "";
  } else if (content->is_array()) {
    std::string joined;
    // `any` is kept apart from `joined` because a block with an empty text counts as well: one
    // such block gives an empty text, not the array.
    bool any = false;
    for (const auto& e : *content) {
      const std::string* t = json::find_string(e, "text");
      if (has_string(e, "type", "text") && t != nullptr) {
        if (any) {
          joined += '\n';
        }
        joined += *t;
        any = true;
      }
    }
    // Text blocks "a" and "b" become one text with a line break between them, and other blocks
    // beside them are not carried over. An array without a text block is kept whole.
    value = any ? json::Value(std::move(joined)) : std::move(*content);
  } else {
    value = std::move(*content);
  }
  return json::make_object({{"content", std::move(value)}});
}

// "data:image/png;base64,AAAA" gives the type "image/png" and the data "AAAA". Ordinary web
// addresses and data URLs that are not base64 give none.
std::optional<json::Value> data_url_to_inline_data(const json::Value& part) {
  const json::Value* url_v = json::find_pointer(part, "/image_url/url");
  if (url_v == nullptr || !url_v->is_string()) {
    return std::nullopt;
  }
  const std::string& url = url_v->get_ref<const std::string&>();
  // The length is tested before the prefix is cut and compared. The comparison ignores case, so
  // "DATA:" is accepted.
  if (core::trim_white_space(url).empty() || url.size() < 5 ||
      core::ascii_lower(std::string_view(url).substr(0, 5)) != "data:") {
    return std::nullopt;
  }
  const std::string_view rest = std::string_view(url).substr(5);
  const auto comma = rest.find(',');
  // A comma at the very end means there is no data, which is treated like a missing comma.
  if (comma == std::string_view::npos || comma + 1 == rest.size()) {
    return std::nullopt;
  }
  const std::string_view header = rest.substr(0, comma);
  if (core::ascii_lower(header).find(";base64") == std::string::npos) {
    return std::nullopt;
  }
  json::Value inner =
      json::make_object({{"mimeType", std::string(header.substr(0, header.find(';')))},
                         {"data", std::string(rest.substr(comma + 1))}});
  return json::make_object({{"inlineData", std::move(inner)}});
}

// Turns one message's content into parts, moving texts and tool inputs out of it. Null content
// gives no parts and a plain text gives one. `names` is updated by tool_use blocks and read by
// tool_result blocks, so the blocks are taken in order.
std::expected<std::vector<json::Value>, std::string> anthropic_content_to_gemini_parts(
    json::Value* content, std::string_view role, NameMap& names, const SignatureMap& signatures,
    bool media_flag) {
  Parts out;
  if (content == nullptr) {
    return out;
  }
  if (content->is_string()) {
    out.push_back(json::make_object({{"text", std::move(*content)}}));
    return out;
  }
  if (!content->is_array()) {
    return std::unexpected("Anthropic message content must be a string or array");
  }
  out.reserve(content->size());
  for (auto& block : *content) {
    const std::string* type = json::find_string(block, "type");
    // A block without a type, or with one not listed below, such as "thinking", leaves no part and
    // no error.
    if (type == nullptr) {
      continue;
    }
    if (*type == "text") {
      if (json::Value* t = json::find_member(block, "text"); t != nullptr && t->is_string()) {
        out.push_back(json::make_object({{"text", std::move(*t)}}));
      }
    } else if (*type == "image") {
      auto part = base64_source_part(block, "image", "image/png");
      if (!part) {
        return std::unexpected(std::move(part.error()));
      }
      out.push_back(std::move(*part));
    } else if (*type == "document") {
      // A document that can be given as text becomes a text part, so it does not meet the base64
      // rule of the branch below.
      if (auto text = document_text_block(block)) {
        out.push_back(json::make_object({{"text", std::move(*text)}}));
        continue;
      }
      auto part = base64_source_part(block, "document", "application/pdf");
      if (!part) {
        return std::unexpected(std::move(part.error()));
      }
      out.push_back(std::move(*part));
    } else if (*type == "tool_use") {
      auto part = tool_use_part(block, role, names, signatures);
      if (!part) {
        return std::unexpected(std::move(part.error()));
      }
      out.push_back(std::move(*part));
    } else if (*type == "tool_result") {
      if (auto done = tool_result_parts(block, *content, names, media_flag, out); !done) {
        return std::unexpected(std::move(done.error()));
      }
    }
  }
  return out;
}

std::expected<GeminiContents, std::string> anthropic_messages_to_gemini_contents(
    json::Value& messages, const std::vector<SharedTurn>& stored, SignatureMap signatures,
    bool media_flag) {
  std::list<json::Value> merged_storage;  // stable places, nothing allocated without a merge
  // Merging comes first, so that the loop below sees the results of parallel calls as one message
  // and gives them one content.
  const std::vector<json::Value*> list = merge_tool_result_runs(messages, merged_storage);

  const std::size_t assistants =
      std::ranges::count_if(list, [](const json::Value* m) { return is_role(*m, "assistant"); });
  // Turns and messages are lined up from their ends. With 5 assistant messages and 3 stored turns
  // the window holds those 3 and stands for messages 2 to 4, counted from 0. With 7 stored turns
  // it holds the last 5.
  const std::size_t window_size = std::min(stored.size(), assistants);
  const std::vector<SharedTurn> window(stored.end() - static_cast<std::ptrdiff_t>(window_size),
                                       stored.end());
  std::vector<bool> used(window_size, false);
  std::vector<std::set<std::string>> id_sets;
  // Each turn's ids are gathered once here, because choose_stored_turn may compare them for every
  // assistant message.
  id_sets.reserve(window_size);
  for (const auto& t : window) {
    id_sets.push_back(turn_id_set(*t));
  }

  NameMap names;
  // The names come from all stored turns, not just the window, as a result may answer a call from
  // an older turn.
  for (const auto& turn : stored) {
    register_turn_tool_names(*turn, names);
  }
  // Signatures handed in by the caller come first; those of the stored turns then replace them for
  // the same id, the later turn winning.
  for (const auto& turn : stored) {
    add_signatures(turn->calls, signatures);
  }
  for (const json::Value* m : list) {
    if (!is_role(*m, "assistant")) {
      continue;
    }
    if (const json::Value* content = json::find_array(*m, "content");
        content && content->is_array()) {
      for (const auto& b : *content) {
        const std::string* id = json::find_nonempty_string(b, "id");
        const std::string* name = json::find_nonempty_string(b, "name");
        if (has_string(b, "type", "tool_use") && id != nullptr && name != nullptr) {
          // try_emplace fills gaps only, so a name known from a stored turn stays. Recording the
          // message names before the main loop lets a result find its tool wherever the tool_use
          // stands.
          names.try_emplace(*id, *name);
        }
      }
    }
  }

  GeminiContents out;
  out.contents.reserve(list.size() + 2);
  std::vector<json::Value> deferred;
  std::size_t assistant_seen = 0;
  std::size_t i = 0;
  // System messages at the start are passed over here because anthropic_to_gemini_request has
  // already put them into the system instruction.
  while (i < list.size() && is_system_message(*list[i])) {
    ++i;
  }
  for (; i < list.size(); ++i) {
    json::Value& m = *list[i];
    // System messages in mid-conversation wait here while the last content holds a functionCall,
    // so that the functionResponse stays next to its call. For call, system, result the contents
    // come out as call and result first, then the system text.
    if (!deferred.empty()) {
      const json::Value* last_parts =
          out.contents.empty() ? nullptr : json::find_array(out.contents.back(), "parts");
      const bool after_call = last_parts != nullptr && last_parts->is_array() &&
                              std::ranges::any_of(*last_parts, has_function_call);
      if (!after_call) {
        for (auto& d : deferred) {
          out.contents.push_back(std::move(d));
        }
        deferred.clear();
        // The waiting texts go out as user contents and so open a new turn, which starts at the
        // content after them.
        out.current_turn_start = out.contents.size();
      }
    }
    if (is_system_message(m)) {
      std::vector<std::string> texts;
      if (const json::Value* c = json::find_member(m, "content")) {
        if (auto ok = collect_system_texts(*c, texts); !ok) {
          return std::unexpected(std::move(ok.error()));
        }
      }
      if (!texts.empty()) {
        Parts parts;
        for (auto& t : texts) {
          parts.push_back(json::make_object({{"text", std::move(t)}}));
        }
        // Gemini contents have no system role, so the texts are sent as the user's.
        deferred.push_back(content_of("user", std::move(parts)));
      }
      continue;
    }
    if (is_role(m, "assistant")) {
      std::optional<std::size_t> k;
      const std::size_t offset = assistants - window_size;
      // With 5 assistant messages and a window of 3 the offset is 2: messages 0 and 1 have no
      // place in the window, and message 2 stands at place 0.
      if (assistant_seen >= offset && assistant_seen - offset < window_size) {
        k = assistant_seen - offset;
      }
      ++assistant_seen;
      std::optional<Parts> parts;
      // Without stored turns there is nothing to choose from (and no keys worth collecting).
      std::optional<std::size_t> chosen;
      if (!window.empty()) {
        chosen = choose_stored_turn(window, id_sets, used, k, assistant_tool_use_keys(m));
      }
      if (chosen) {
        used[*chosen] = true;
        const ShadowTurn& turn = *window[*chosen];
        // The names and signatures of the replayed turn are written again, since an id used more
        // than once must now mean this turn's call for the results that follow.
        register_turn_tool_names(turn, names);
        add_signatures(turn.calls, signatures);
        parts = sanitized_turn_parts(turn.content);
      }
      // Reached when no turn was chosen, or when the chosen turn holds no array of parts. The
      // client's own message is then converted.
      if (!parts) {
        auto converted = anthropic_content_to_gemini_parts(
            json::find_member(m, "content"), "assistant", names, signatures, media_flag);
        if (!converted) {
          return std::unexpected(std::move(converted.error()));
        }
        parts = std::move(*converted);
      }
      register_function_call_names(*parts, names);
      out.contents.push_back(content_of("model", std::move(*parts)));
      continue;
    }
    const std::string* role = json::find_string(m, "role");
    auto converted = anthropic_content_to_gemini_parts(
        m.is_object() ? json::find_member(m, "content") : nullptr,
        role ? std::string_view(*role) : "user", names, signatures, media_flag);
    if (!converted) {
      return std::unexpected(std::move(converted.error()));
    }
    Parts& parts = *converted;
    const bool any_response = std::ranges::any_of(parts, has_function_response);
    const bool any_other =
        std::ranges::any_of(parts, [](const json::Value& p) { return !has_function_response(p); });
    // Responses and other parts go into two contents, responses first, so the one after the
    // model's calls holds nothing else. Result A, text, result B give [A, B] and then [text].
    if (any_response && any_other) {
      Parts responses;
      Parts others;
      for (auto& p : parts) {
        (has_function_response(p) ? responses : others).push_back(std::move(p));
      }
      out.contents.push_back(content_of("user", std::move(responses)));
      out.contents.push_back(content_of("user", std::move(others)));
    } else {
      // A user content that answers no call opens a new turn. One with responses continues the
      // current turn, even when texts were split off it above, and an empty one changes nothing.
      const bool plain = !parts.empty() && !any_response;
      out.contents.push_back(content_of("user", std::move(parts)));
      if (plain) {
        // This is the index after the user's content, where the model's part of the turn begins.
        out.current_turn_start = out.contents.size();
      }
    }
  }
  // System texts still waiting when the messages end are added here, as no later message comes to
  // release them.
  if (!deferred.empty()) {
    for (auto& d : deferred) {
      out.contents.push_back(std::move(d));
    }
    out.current_turn_start = out.contents.size();
  }
  return out;
}

// Reads the fields that matter into views of `body`, which must therefore stay unchanged until the
// call at the end returns. The decision itself is left to the overload.
std::optional<json::Value> gemini_thinking_config(const json::Value& body) {
  GeminiThinkingAsk ask;
  if (const std::string* model = json::find_string(body, "model")) {
    ask.model = *model;
  }
  const json::Value* thinking = json::find_member(body, "thinking");
  if (thinking != nullptr && thinking->is_object()) {
    if (const std::string* type = json::find_string(*thinking, "type")) {
      ask.thinking_type = *type;
    }
    const json::Value* budget = json::find_member(*thinking, "budget_tokens");
    // A negative or fractional budget is treated as missing, so with thinking enabled it leads to
    // the High level. The sign is checked before the value is read as unsigned, where -1 would
    // become a huge budget.
    if (budget != nullptr && budget->is_number_integer() &&
        (budget->is_number_unsigned() || budget->get<std::int64_t>() >= 0)) {
      ask.budget = budget->get<std::uint64_t>();
    }
  }
  const json::Value* effort = json::find_pointer(body, "/output_config/effort");
  if (effort != nullptr && effort->is_string()) {
    ask.effort = effort->get_ref<const std::string&>();
  }
  return gemini_thinking_config(ask);
}

std::optional<json::Value> gemini_thinking_config(const GeminiThinkingAsk& body) {
  // Both questions must have an answer: a model that takes the settings and a request that asks
  // for something. Otherwise Gemini's own default applies.
  const auto model = thinking_model(body);
  if (!model) {
    return std::nullopt;
  }
  const auto level = requested_level(body);
  if (!level) {
    return std::nullopt;
  }
  if (model->gemini3) {
    std::string_view out;
    switch (*level) {
      case Level::None:
        // Level::None picks the lowest name the model allows, as these models are given no "off"
        // value here.
        out = model->minimal_allowed ? "minimal" : "low";
        break;
      case Level::Low:
        out = "low";
        break;
      case Level::Medium:
        // Where medium is not allowed the level goes up to "high", so the request does not get
        // less thinking than it asked for.
        out = model->medium_allowed ? "medium" : "high";
        break;
      case Level::High:
        out = "high";
        break;
    }
    return json::make_object({{"thinkingLevel", std::string(out)}});
  }
  std::int64_t budget = 0;
  switch (*level) {
    case Level::None:
      // For 2.5 flash this is 0, which turns thinking off. For 2.5 pro it is 128, as that model
      // cannot go without thinking.
      budget = model->base_budget;
      break;
    case Level::Low:
      budget = 1024;
      break;
    case Level::Medium:
      budget = 8192;
      break;
    case Level::High:
      budget = 24576;
      break;
  }
  return json::make_object({{"thinkingBudget", budget}});
}

// Takes the body by value and moves large members out of it. Without a store or a session id no
// turn is replayed, and the contents come from the messages alone.
std::expected<json::Value, std::string> anthropic_to_gemini_request(
    json::Value body, GeminiShadowStore* store, std::string_view provider_id,
    const std::optional<std::string>& session_id) {
  json::Value out = json::object_with_room(5);
  // A body that is no object gives an empty request and no error.
  if (!body.is_object()) {
    return out;
  }
  const std::string* model = json::find_string(body, "model");
  std::optional<std::string> trimmed_model;
  bool media_flag = false;
  if (model != nullptr) {
    trimmed_model = std::string(core::trim_white_space(*model));
    const std::string lower = core::ascii_lower(*trimmed_model);
    // Decides whether tool media go inside the functionResponse. The name is tested whole and
    // after its last slash, so "models/gemini-3-pro" counts too.
    media_flag = lower.starts_with("gemini-3") || last_segment(lower).starts_with("gemini-3");
  }

  std::vector<std::string> system;
  if (const json::Value* s = json::find_member(body, "system")) {
    if (auto ok = collect_system_texts(*s, system); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }
  json::Value* messages = json::find_member(body, "messages");
  if (messages != nullptr && messages->is_array()) {
    // Takes the system messages at the start and stops at the first other one. This must cover the
    // same messages that anthropic_messages_to_gemini_contents skips, or a text would be sent
    // twice or not at all.
    for (const auto& m : *messages) {
      if (!is_system_message(m)) {
        break;
      }
      if (const json::Value* c = json::find_member(m, "content")) {
        if (auto ok = collect_system_texts(*c, system); !ok) {
          return std::unexpected(std::move(ok.error()));
        }
      }
    }
  }
  if (!system.empty()) {
    std::string joined;
    // The separator goes between the texts alone, so the instruction neither begins nor ends with
    // an empty line. The request's own "system" comes before the texts from messages.
    for (std::size_t i = 0; i < system.size(); ++i) {
      if (i > 0) {
        joined += "\n\n";
      }
      joined += system[i];
    }
    json::Value part = json::make_object({{"text", std::move(joined)}});
    json::Value parts = json::Value::array();
    parts.push_back(std::move(part));
    json::append_member(out, "systemInstruction", json::make_object({{"parts", std::move(parts)}}));
  }

  if (messages != nullptr && messages->is_array()) {
    std::optional<ShadowLookup> found;
    if (store != nullptr && session_id) {
      // The ids of the calls the client still sends are handed to the lookup, which can then find
      // turns and signatures by them.
      std::set<std::string> ids;
      for (const auto& m : *messages) {
        const json::Value* content =
            is_role(m, "assistant") ? json::find_array(m, "content") : nullptr;
        if (content == nullptr || !content->is_array()) {
          continue;
        }
        for (const auto& b : *content) {
          const std::string* id = json::find_nonempty_string(b, "id");
          if (has_string(b, "type", "tool_use") && id != nullptr) {
            ids.insert(*id);
          }
        }
      }
      found = store->lookup(provider_id, *session_id, ids);
    }
    // A lasting empty vector lets both branches below give a reference, so the stored turns are
    // not copied.
    static const std::vector<SharedTurn> kNoTurns;
    auto contents = anthropic_messages_to_gemini_contents(
        *messages, found ? found->turns : kNoTurns,
        found ? std::move(found->signatures) : SignatureMap{}, media_flag);
    if (!contents) {
      return std::unexpected(std::move(contents.error()));
    }
    if (is_gemini3_or_later_model(trimmed_model)) {
      std::size_t filled = 0;
      // Contents before the current turn are left as they are. With a question at 0, a call at 1,
      // its result at 2 and another call at 3, the start is 1 and the contents at 1 and 3 are
      // checked.
      for (std::size_t i = contents->current_turn_start; i < contents->contents.size(); ++i) {
        json::Value& c = contents->contents[i];
        json::Value* parts = json::find_member(c, "parts");
        if (!has_string(c, "role", "model") || parts == nullptr || !parts->is_array()) {
          continue;
        }
        // One content can hold parallel calls, and Gemini puts the signature on the first of them,
        // so just that one is looked at.
        auto call_part = std::ranges::find_if(*parts, has_function_call);
        if (call_part == parts->end()) {
          continue;
        }
        if (json::find_nonempty_string(*call_part, "thoughtSignature") != nullptr ||
            json::find_nonempty_string(*call_part, "thought_signature") != nullptr) {
          continue;
        }
        // A "thought_signature" that is empty or not a text is removed first, so the part does not
        // carry both spellings.
        json::remove_member(*call_part, "thought_signature");
        (*call_part)["thoughtSignature"] = std::string(kSkipSignaturePlaceholder);
        ++filled;
      }
      if (filled > 0) {
        TLOG_DEBUG(kGeminiRequestLog,
                   "[Claude] Filled {} missing Gemini thought signature(s) with the skip "
                   "placeholder",
                   filled);
      }
    }
    json::append_member(out, "contents", json::Value(std::move(contents->contents)));
  }

  json::Value config = json::object_with_room(5);
  // The values are moved over unchanged, without a check of type or range. A setting that is
  // missing in the body is missing in the result.
  for (auto [from, to] :
       {std::pair<std::string_view, std::string_view>{"max_tokens", "maxOutputTokens"},
        {"temperature", "temperature"},
        {"top_p", "topP"},
        {"stop_sequences", "stopSequences"}}) {
    if (json::Value* v = json::find_member(body, from)) {
      json::append_member(config, to, std::move(*v));
    }
  }
  // Runs after the moves above, which is fine because none of them touches "model", "thinking" or
  // "output_config".
  if (auto thinking = gemini_thinking_config(body)) {
    json::append_member(config, "thinkingConfig", std::move(*thinking));
  }
  if (!config.empty()) {
    json::append_member(out, "generationConfig", std::move(config));
  }

  if (json::Value* tools = json::find_member(body, "tools"); tools && tools->is_array()) {
    json::Value declarations = json::Value::array();
    for (auto& tool : *tools) {
      // A BatchTool entry has no Gemini counterpart here and gets no declaration. If nothing else
      // is listed, "tools" is left out altogether.
      if (tool.is_object() && has_string(tool, "type", "BatchTool")) {
        continue;
      }
      const std::string* name = json::find_string(tool, "name");
      const std::string* description = json::find_string(tool, "description");
      json::Value* schema = tool.is_object() ? json::find_member(tool, "input_schema") : nullptr;
      // A tool without a schema is declared with an empty object, and a missing description stays
      // apart from an empty one.
      declarations.push_back(build_gemini_function_declaration(
          name ? *name : std::string(),
          description ? std::optional<std::string>(*description) : std::nullopt,
          schema ? std::move(*schema) : json::Value::object()));
    }
    if (!declarations.empty()) {
      json::Value entry = json::make_object({{"functionDeclarations", std::move(declarations)}});
      json::Value list = json::Value::array();
      list.push_back(std::move(entry));
      json::append_member(out, "tools", std::move(list));
    }
  }

  if (const json::Value* choice = json::find_member(body, "tool_choice")) {
    // Stays unset for a choice that is neither text nor an object with a "type"; no "toolConfig"
    // is then written and the request goes on.
    std::optional<json::Value> config_v;
    if (choice->is_string()) {
      const std::string& s = choice->get_ref<const std::string&>();
      if (s == "auto") {
        config_v = json::make_object({{"mode", "AUTO"}});
      } else if (s == "none") {
        config_v = json::make_object({{"mode", "NONE"}});
      } else {
        // A choice Gemini cannot be told is an error, since dropping it would change which tools
        // the model may call. Of the texts just "auto" and "none" are accepted; "any" has to come
        // as an object.
        return std::unexpected(fmt::format("Unsupported Gemini tool_choice string: {}", s));
      }
    } else if (const std::string* type =
                   choice->is_object() ? json::find_string(*choice, "type") : nullptr) {
      if (*type == "auto") {
        config_v = json::make_object({{"mode", "AUTO"}});
      } else if (*type == "any") {
        config_v = json::make_object({{"mode", "ANY"}});
      } else if (*type == "none") {
        config_v = json::make_object({{"mode", "NONE"}});
      } else if (*type == "tool") {
        // A single forced tool is expressed as mode ANY with a list of one allowed name, so
        // {"type":"tool","name":"read"} allows just "read".
        const std::string* name = json::find_string(*choice, "name");
        json::Value allowed = json::Value::array();
        allowed.push_back(name ? *name : std::string());
        config_v =
            json::make_object({{"mode", "ANY"}, {"allowedFunctionNames", std::move(allowed)}});
      } else {
        return std::unexpected(fmt::format("Unsupported Gemini tool_choice type: {}", *type));
      }
    }
    if (config_v) {
      json::append_member(out, "toolConfig",
                          json::make_object({{"functionCallingConfig", std::move(*config_v)}}));
    }
  }
  return out;
}

}  // namespace tallowby::proxy::converters::gemini
