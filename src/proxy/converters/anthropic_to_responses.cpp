/*
 * Rewrites an Anthropic Messages request tree as a Responses request tree, and holds the block,
 * media and tool helpers for that. anthropic_to_responses owns the body: its messages go through
 * anthropic_messages_to_input, where a MessageWriter gathers texts and media into message items
 * and puts calls, results and reasoning between them in block order. The tools are converted
 * before the tool choice, which needs the names of the search tools found on the way. The Codex
 * settings come last and override what was copied earlier. Two further passes adjust a finished
 * request in place for other upstreams.
 */
#include "proxy/converters/anthropic_to_responses.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>
#include <set>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "core/json_members.hpp"
#include "core/log.hpp"
#include "core/reverse_search.hpp"
#include "core/unicode.hpp"
#include "proxy/canonical_json.hpp"
#include "proxy/converters/anthropic_to_chat.hpp"
#include "proxy/converters/citations.hpp"
#include "proxy/converters/codex_chat_common.hpp"
#include "proxy/converters/reasoning_bridge.hpp"
#include "proxy/converters/responses_to_anthropic.hpp"
#include "proxy/converters/text_is.hpp"
#include "proxy/converters/tool_media.hpp"
#include "proxy/converters/view_set.hpp"

namespace tallowby::proxy::converters {

// The spans point at static arrays, so they stay valid after the return. A type that is neither
// "open_page" nor "find_in_page" gets the search keys.
std::span<const std::string_view> search_action_keys(std::string_view type) {
  static constexpr std::string_view kSearch[] = {"query", "queries"};
  static constexpr std::string_view kOpen[] = {"url"};
  static constexpr std::string_view kFind[] = {"url", "pattern"};
  if (type == "open_page") {
    return kOpen;
  }
  if (type == "find_in_page") {
    return kFind;
  }
  return kSearch;
}

namespace {

constexpr std::string_view kTarget = kResponsesTransformTarget;

json::Value text_part(std::string_view type, std::string text) {
  return json::make_object({{"type", std::string(type)}, {"text", std::move(text)}});
}

json::Value input_text(std::string text) { return text_part("input_text", std::move(text)); }

// text_part(type, text) for a text block the caller gives up: its own type and text nodes move
// into the part. `text` is the block's "text" member.
json::Value text_part_of(json::Value& block, std::string_view type, json::Value& text) {
  // `text` is a reference into `block`, so after this call neither the block's "type" nor its
  // "text" may be read again; callers go straight on to the next block.
  json::Value part = json::object_with_room(2);
  json::append_member(part, "type", reuse_text(block, "type", type));
  json::append_member(part, "text", std::move(text));
  return part;
}

// False also when "type" is missing or no string, so callers can ask it of an item without looking
// first.
bool type_is(const json::Value& v, std::string_view type) {
  const std::string* t = json::find_string(v, "type");
  return t != nullptr && *t == type;
}

// Accepts the Anthropic spelling and both Responses ones, since the marker that
// tool_result_media_parts hands to the extraction is itself an input_text part.
bool is_text_like(const json::Value& v) {
  const std::string* t = json::find_string(v, "type");
  return t != nullptr && (*t == "text" || *t == "input_text" || *t == "output_text");
}

// One message's conversion: its role, the parts waiting for the next message item, and the
// items it emits.
struct MessageWriter {
  // The caller's list, shared by the writers of all messages; each one only appends to it.
  json::Value& items;
  std::string role;
  // "output_text" for the assistant and "input_text" for every other role; a view of a literal, so
  // it needs no owner.
  std::string_view text_type;
  json::Value pending;  // null until a part waits (no list made for messages without text)

  void add(json::Value part) {
    if (pending.is_null()) {
      pending = json::Value::array();
    }
    pending.push_back(std::move(part));
  }
  // Closes the waiting parts into one message item. With nothing waiting it adds nothing, so a
  // message made only of tool results leaves no empty message item behind.
  void flush() {
    if (pending.is_null() || pending.empty()) {
      return;
    }
    items.push_back(json::make_object({{"role", role}, {"content", std::move(pending)}}));
    // The list was moved away above; setting null again lets the next add() start a new one.
    pending = json::Value();
  }
  // Flushing first keeps the order of the blocks: text, tool_use, text becomes a message, a
  // function_call and a second message.
  void emit(json::Value item) {
    flush();
    items.push_back(std::move(item));
  }
};

// Media type "image/jpeg" with data "AAAA" gives "data:image/jpeg;base64,AAAA". The default stands
// in only for a missing media_type; the data is neither decoded nor checked.
std::string data_url(const json::Value& source, std::string_view default_type,
                     const std::string& data) {
  const std::string* media = json::find_string(source, "media_type");
  return fmt::format("data:{};base64,{}",
                     media != nullptr ? std::string_view(*media) : default_type, data);
}

// The block is the caller's to consume: its texts move into the output.
json::Value function_call_output(json::Value& block) {
  // The output is a plain string only for a string result without error and without media; every
  // other case builds a list of parts.
  const std::string* id = json::find_string(block, "tool_use_id");
  const json::Value* is_error = json::find_member(block, "is_error");
  // Only a boolean true counts as an error; the string "true" or the number 1 does not.
  const bool error = is_error != nullptr && is_error->is_boolean() && is_error->get<bool>();
  json::Value* content = json::find_member(block, "content");
  json::Value output;
  if (!error && content != nullptr && content->is_string()) {
    // The media search reads the content without changing it, so the text is still whole when it
    // is moved out in the case without media.
    auto media = tool_result_media_parts(*content);
    output = media ? std::move(*media) : std::move(*content);
  } else {
    json::Value parts = json::Value::array();
    // A first guess, one place per element and one for the error text; an element holding several
    // media can still make the list grow.
    parts.get_ref<json::Value::array_t&>().reserve(
        (error ? 1 : 0) + (content != nullptr && content->is_array() ? content->size() : 1));
    if (error) {
      // Put ahead of the content, so the error is told before the details.
      parts.push_back(input_text(std::string(kToolResultErrorText)));
    }
    // For content that is no list, such as the string of a failed result or a single object: media
    // parts if it holds any, else its text or its JSON.
    auto media_or_text = [&](const json::Value& v) {
      if (auto media = tool_result_media_parts(v)) {
        for (auto& p : *media) {
          parts.push_back(std::move(p));
        }
      } else {
        parts.push_back(input_text(v.is_string() ? v.get<std::string>() : canonical_json(v)));
      }
    };
    // A result without content still gives an item: its output is an empty list, or the error text
    // alone.
    if (content == nullptr) {
      // nothing more
    } else if (content->is_array()) {
      for (auto& element : *content) {
        const std::string* type = json::find_string(element, "type");
        if (type != nullptr && *type == "text") {
          // A text element whose "text" is missing or no string adds no part.
          if (json::Value* t = json::find_member(element, "text"); t != nullptr && t->is_string()) {
            parts.push_back(text_part_of(element, "input_text", *t));
          }
        } else if (type != nullptr && *type == "image") {
          // Three tries in order: a regular image block, media found anywhere inside the element,
          // and at last the element's JSON as text, so that something of it still reaches the
          // model.
          if (auto part = image_block_to_input_image(element)) {
            parts.push_back(std::move(*part));
          } else if (auto media = tool_result_media_parts(element)) {
            for (auto& p : *media) {
              parts.push_back(std::move(p));
            }
          } else {
            parts.push_back(input_text(canonical_json(element)));
          }
        } else if (type != nullptr && *type == "document") {
          auto part = document_block_to_input_part(element);
          // A document that cannot be made a part is kept as JSON text, unlike one directly in a
          // message, which is logged and left out.
          parts.push_back(part ? std::move(*part) : input_text(canonical_json(element)));
        } else if (auto media = tool_result_media_parts(element)) {
          for (auto& p : *media) {
            parts.push_back(std::move(p));
          }
        } else {
          parts.push_back(input_text(canonical_json(element)));
        }
      }
    } else {
      media_or_text(*content);
    }
    output = std::move(parts);
  }
  // The id and type nodes are taken from the block only now, when all reads of it are done. A
  // missing id gives an empty call_id.
  json::Value call_id = id != nullptr ? reuse_text(block, "tool_use_id", *id) : json::Value("");
  return json::make_object({{"type", reuse_text(block, "type", "function_call_output")},
                            {"call_id", std::move(call_id)},
                            {"output", std::move(output)}});
}

// Chooses the action from the members of the input. "url" with "pattern" is find_in_page, even
// beside a "query"; "url" alone is open_page; everything else, a missing input included, is a
// search.
std::string_view search_action_type(const json::Value* input) {
  if (input == nullptr || !input->is_object()) {
    return "search";
  }
  const bool url = json::find_string(*input, "url") != nullptr;
  if (url && json::find_string(*input, "pattern") != nullptr) {
    return "find_in_page";
  }
  // A "query" or "queries" beside the url makes it a search, and search_action_keys then leaves
  // the url out of the action.
  if (url && !input->contains("query")) {
    return input->contains("queries") ? "search" : "open_page";
  }
  return "search";
}

// A hosted search of an earlier turn: the server_tool_use block with its result block.
json::Value web_search_call_item(const std::string& id, const json::Value& block,
                                 const json::Value& result) {
  const json::Value* input = json::find_member(block, "input");
  const std::string_view type = search_action_type(input);
  // Room for three more members, the most an action gets: "query", "queries" and "sources".
  json::Value action = json::make_object({{"type", std::string(type)}}, 3);
  if (input != nullptr && input->is_object()) {
    // Walks the list of keys, not the input, so the members come out in a fixed order and unknown
    // ones stay behind.
    for (std::string_view key : search_action_keys(type)) {
      if (const json::Value* v = json::find_member(*input, key)) {
        json::append_member(action, key, *v);
      }
    }
  }
  if (type == "search") {
    json::Value sources = json::Value::array();
    ViewSet seen;  // views of the result's own urls
    if (const json::Value* content = json::find_array(result, "content")) {
      sources.get_ref<json::Value::array_t&>().reserve(content->size());
      for (const auto& e : *content) {
        const std::string* url = json::find_string(e, "url");
        // Each url is listed once, at its first place; empty ones are skipped. For a, b, a the
        // sources are a, b.
        if (url != nullptr && !url->empty() && seen.insert(*url)) {
          sources.push_back(json::make_object({{"type", "url"}, {"url", *url}}));
        }
      }
    }
    if (!sources.empty()) {
      json::append_member(action, "sources", std::move(sources));
    }
  }
  const json::Value* is_error = json::find_member(result, "is_error");
  bool failed = is_error != nullptr && is_error->is_boolean() && is_error->get<bool>();
  const json::Value* result_content = find_key(result, "content");
  if (const json::Value* ct =
          result_content != nullptr ? find_key(*result_content, "type") : nullptr;
      ct && ct->is_string()) {
    // A failed search may carry an object instead of a list as its content; a type such as
    // "web_search_tool_result_error" marks the item failed even without an is_error flag.
    const auto& t = ct->get_ref<const std::string&>();
    failed = failed || (t.size() >= 6 && t.ends_with("_error"));
  }
  return json::make_object({{"type", "web_search_call"},
                            {"id", id},
                            {"status", failed ? "failed" : "completed"},
                            {"action", std::move(action)}});
}

// The blocks are the caller's to consume: texts and tool results move into the items.
void convert_content_array(json::Value& blocks, MessageWriter& w, DropTally& dropped) {
  // Search results by their tool use id, the last of an id winning; a few, searched in order.
  std::vector<std::pair<std::string_view, const json::Value*>> results;
  // A pass of its own, because a search block stands before its result. The views and pointers
  // kept here stay valid during the second pass, which neither resizes the array nor consumes the
  // result blocks.
  for (const auto& b : blocks) {
    const std::string* id = find_text(b, "tool_use_id");
    if (type_is(b, "web_search_tool_result") && id != nullptr && !id->empty()) {
      results.emplace_back(*id, &b);
    }
  }
  auto result_of = [&](std::string_view id) -> const json::Value* {
    for (auto it = results.rbegin(); it != results.rend(); ++it) {
      if (it->first == id) {
        return it->second;
      }
    }
    return nullptr;
  };
  for (auto& b : blocks) {
    const std::string* type = json::find_string(b, "type");
    // A block without a string type is passed over and not counted in `dropped`.
    if (type == nullptr) {
      continue;
    }
    if (*type == "text") {
      if (json::Value* t = json::find_member(b, "text"); t != nullptr && t->is_string()) {
        w.add(text_part_of(b, w.text_type, *t));
      }
    } else if (*type == "image") {
      // Media join the waiting parts, so text, image, text stays one message with three parts. A
      // block that cannot be converted is logged and the rest of the message goes on.
      if (auto part = image_block_to_input_image(b)) {
        w.add(std::move(*part));
      } else {
        TLOG_WARN(kTarget, "[Responses] Unsupported or invalid Anthropic image block");
      }
    } else if (*type == "document") {
      if (auto part = document_block_to_input_part(b)) {
        w.add(std::move(*part));
      } else {
        TLOG_WARN(kTarget, "[Responses] Unsupported or invalid Anthropic document block");
      }
    } else if (*type == "tool_use") {
      // Missing members still give a complete item: an empty call_id or name, and "{}" as the
      // arguments, which travel as JSON text and not as an object.
      const std::string* id = json::find_string(b, "id");
      const std::string* name = json::find_string(b, "name");
      const json::Value* input = json::find_member(b, "input");
      // The block is read no more: its own nodes carry the type, id and name.
      std::string arguments = input != nullptr ? canonical_json(*input) : std::string("{}");
      json::Value call_id = id != nullptr ? reuse_text(b, "id", *id) : json::Value("");
      json::Value call_name = name != nullptr ? reuse_text(b, "name", *name) : json::Value("");
      w.emit(json::make_object({{"type", reuse_text(b, "type", "function_call")},
                                {"call_id", std::move(call_id)},
                                {"name", std::move(call_name)},
                                {"arguments", std::move(arguments)}}));
    } else if (*type == "tool_result") {
      // `type` points into the block whose nodes are taken here, so it must not be read after this
      // call; this branch being the last to look at it, nothing does.
      w.emit(function_call_output(b));
    } else if (*type == "server_tool_use") {
      const std::string* id = json::find_string(b, "id");
      // The search and its result become a single item, so without an id or a matching result
      // there is nothing to report and the block is tallied as dropped.
      const json::Value* result = id != nullptr && !id->empty() ? result_of(*id) : nullptr;
      if (result == nullptr) {
        dropped.add("server_tool_use without result");
        continue;
      }
      w.emit(web_search_call_item(*id, b, *result));
    } else if (*type == "thinking" || *type == "redacted_thinking") {
      // A signature from another source carries nothing this provider can read.
      if (auto item = thinking_block_to_reasoning_item(b)) {
        // Emitted as an item of its own, which closes the message before it and keeps the
        // reasoning ahead of the text or call that follows.
        w.emit(std::move(*item));
      }
    } else if (*type != "web_search_tool_result") {
      // Result blocks do not come here, as the first pass has already read them; other unknown
      // types are tallied under their own name.
      dropped.add(*type);
    }
  }
  // Parts after the last emitted item are still waiting; without this call the closing text of a
  // message would be lost.
  w.flush();
}

// Reasoning at the end of an assistant turn, with nothing after it that used it, is dropped.
void drop_trailing_reasoning(json::Value& items, std::size_t first) {
  // The message's items last first: the last one that is no function call, search call or
  // assistant text ends the walk; the items up to it stay.
  std::vector<std::size_t> indices(items.size() - first);
  // Absolute positions, so that the lambda can index `items` directly: with 4 items before this
  // message and 3 of its own, the list is 4, 5, 6.
  std::iota(indices.begin(), indices.end(), first);
  auto cursor = core::reverse_cursor(indices);
  const auto last_used = core::last_unconverted_item_index(cursor, [&](std::size_t i) {
    const json::Value& item = items[i];
    const std::string* role = json::find_string(item, "role");
    return !(type_is(item, "function_call") || type_is(item, "web_search_call") ||
             (role != nullptr && *role == "assistant"));
  });
  const std::size_t keep_until = last_used ? *last_used + 1 : first;  // items before it stay
  json::Value::array_t& list = items.get_ref<json::Value::array_t&>();
  // remove_if keeps the order of what stays, so the calls and messages in this range hold their
  // sequence.
  auto tail = std::remove_if(list.begin() + static_cast<std::ptrdiff_t>(keep_until), list.end(),
                             [](const json::Value& v) { return type_is(v, "reasoning"); });
  list.erase(tail, list.end());
}

// Joins the system texts with a blank line between them, after taking the billing header line off
// each one. Another kind of value gives an empty text, which the caller treats as no instructions.
std::string instructions_of(const json::Value& system) {
  if (system.is_string()) {
    return std::string(strip_billing_header_line(system.get_ref<const std::string&>()));
  }
  std::string out;
  if (!system.is_array()) {
    return out;
  }
  for (const auto& element : system) {
    const std::string* t = json::find_string(element, "text");
    if (t == nullptr) {
      continue;
    }
    const std::string_view stripped = strip_billing_header_line(*t);
    // Checked before the separator is written: the elements "A", "" and "B" give "A", one blank
    // line and "B", not two.
    if (stripped.empty()) {
      continue;
    }
    if (!out.empty()) {
      out += "\n\n";
    }
    out.append(stripped);
  }
  return out;
}

bool non_empty_array(const json::Value* v) { return v != nullptr && v->is_array() && !v->empty(); }

// The unsigned case has to come first, because is_number_integer is also true for unsigned numbers
// and a value above INT64_MAX would wrap; here it is held at INT64_MAX. A fraction, even 5.0,
// gives none.
std::optional<std::int64_t> integer_of(const json::Value& v) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    return n > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(n);
  }
  if (v.is_number_integer()) {
    return v.get<std::int64_t>();
  }
  return std::nullopt;
}

// The Responses web_search tool of an Anthropic one, or the message of why it cannot be.
std::expected<json::Value, std::string> web_search_tool(const json::Value& tool, bool codex_oauth,
                                                        std::optional<std::uint64_t>& limit) {
  // Read without a null check: the tool must already have passed is_web_search_tool, which
  // guarantees a string type.
  const std::string& type = *json::find_string(tool, "type");
  // is_web_search_tool accepts every "web_search_" suffix, so an unknown version arrives here and
  // fails the whole request instead of turning into a function tool.
  if (!is_known_web_search_version(type)) {
    return std::unexpected(fmt::format(
        "Anthropic WebSearch version '{}' is not supported by the Responses bridge", type));
  }
  // The mere presence of the member refuses the tool, whatever its value.
  if (tool.contains("response_inclusion")) {
    return std::unexpected(std::string(
        "Anthropic WebSearch response_inclusion cannot be represented by the Responses bridge"));
  }
  // When given, the list must be exactly ["direct"] for every version. When missing, it depends on
  // the version: web_search_20250305 passes, web_search_20260209 is refused.
  if (const json::Value* callers = json::find_member(tool, "allowed_callers")) {
    if (!callers->is_array() || callers->size() != 1 || !(*callers)[0].is_string() ||
        (*callers)[0].get_ref<const std::string&>() != "direct") {
      return std::unexpected(std::string(
          "Anthropic WebSearch allowed_callers must be exactly [\"direct\"] for the Responses "
          "bridge"));
    }
  } else if (is_current_web_search_version(type)) {
    return std::unexpected(fmt::format(
        "Anthropic WebSearch version '{}' defaults to code execution; set allowed_callers to "
        "[\"direct\"] for the Responses bridge",
        type));
  }
  const json::Value* blocked = json::find_member(tool, "blocked_domains");
  // An empty list blocks nothing and is let through for Codex too.
  if (codex_oauth && non_empty_array(blocked)) {
    return std::unexpected(std::string(
        "Anthropic WebSearch blocked_domains is not supported by the Codex OAuth backend"));
  }
  // null means no limit; 0, -3 and 2.5 are refused.
  if (const json::Value* m = json::find_member(tool, "max_uses"); m != nullptr && !m->is_null()) {
    auto n = integer_of(*m);
    if (!n || *n < 1) {
      return std::unexpected(
          std::string("Anthropic WebSearch max_uses must be a positive integer"));
    }
    const auto u = static_cast<std::uint64_t>(*n);
    // `limit` is shared by all search tools of the request and the smallest wins: 5 and then 3
    // leaves 3.
    limit = limit ? std::min(*limit, u) : u;
  }
  // Room for the three optional members below.
  json::Value out = json::make_object({{"type", "web_search"}}, 3);
  if (codex_oauth) {
    json::append_member(out, "external_web_access", true);
  }
  // Only lists with entries become filters, and without one the "filters" member is left out.
  json::Value filters = json::Value::object();
  if (const json::Value* allowed = json::find_member(tool, "allowed_domains");
      non_empty_array(allowed)) {
    filters["allowed_domains"] = *allowed;
  }
  if (non_empty_array(blocked)) {
    filters["blocked_domains"] = *blocked;
  }
  if (!filters.empty()) {
    json::append_member(out, "filters", std::move(filters));
  }
  if (const json::Value* location = json::find_object(tool, "user_location")) {
    json::append_member(out, "user_location", *location);
  }
  return out;
}

// The tool is the caller's to consume: its description and schema move into the Responses tool.
json::Value function_tool(json::Value& tool) {
  const std::string* name = json::find_string(tool, "name");
  // The name is copied, not moved; a missing one gives an empty string.
  json::Value out = json::make_object(
      {{"type", "function"}, {"strict", false}, {"name", name != nullptr ? *name : std::string()}},
      2);
  if (json::Value* d = json::find_member(tool, "description"); d != nullptr && !d->is_null()) {
    json::append_member(out, "description", std::move(*d));
  }
  json::Value* schema = json::find_member(tool, "input_schema");
  // "parameters" is written in any case: a tool without input_schema gets what clean_tool_schema
  // makes of an empty object.
  json::append_member(
      out, "parameters",
      clean_tool_schema(schema != nullptr ? std::move(*schema) : json::Value::object(), true));
  return out;
}

// A choice that is no object, has no string type or has an unknown one passes through unchanged.
// "auto" and "none" become plain strings, "any" becomes "required", and a named tool becomes a
// function or web search choice.
json::Value responses_tool_choice(const json::Value& choice,
                                  const std::set<std::string, std::less<>>& web_search_names,
                                  bool codex_oauth) {
  if (!choice.is_object()) {
    return choice;
  }
  const std::string* type = json::find_string(choice, "type");
  if (type == nullptr) {
    return choice;
  }
  if (*type == "auto" || *type == "none") {
    return *type;
  }
  if (*type == "any") {
    return "required";
  }
  if (*type == "tool") {
    const std::string* n = json::find_string(choice, "name");
    const std::string name = n != nullptr ? *n : std::string();
    // `web_search_names` must be complete by now. "required" for Codex goes with the caller's
    // `forced`, which leaves only search tools of the chosen name in the list.
    if (web_search_names.contains(name)) {
      return codex_oauth ? json::Value("required") : json::make_object({{"type", "web_search"}});
    }
    return json::make_object({{"type", "function"}, {"name", name}});
  }
  return choice;
}

// `list` must be an array; entries that are no strings are stepped over and kept.
void append_unique(json::Value& list, std::string_view entry) {
  if (std::ranges::none_of(list,
                           [&](const json::Value& v) { return v.is_string() && v == entry; })) {
    list.push_back(std::string(entry));
  }
}

}  // namespace

// Fails only when a search tool cannot be represented; the error is then the message of
// web_search_tool. A body that is no object still gives a request, made from the options alone.
std::expected<json::Value, std::string> anthropic_to_responses(json::Value body,
                                                               const ResponsesRequestOptions& opts,
                                                               DropTally& dropped) {
  const bool codex = opts.codex_oauth;
  json::Value out = json::object_with_room(18);
  std::set<std::string, std::less<>> web_search_names;
  if (body.is_object()) {
    const std::string* model = json::find_string(body, "model");
    // Copied, because `model` is read again in `body` for the reasoning check, and the copy in
    // `out` decides later on developer instructions.
    if (model != nullptr) {
      json::append_member(out, "model", *model);
    }
    if (const json::Value* system = json::find_member(body, "system")) {
      if (std::string text = instructions_of(*system); !text.empty()) {
        json::append_member(out, "instructions", std::move(text));
      }
    }
    // The body is ours: the messages' texts move into the input items.
    if (json::Value* messages = json::find_member(body, "messages");
        messages != nullptr && messages->is_array()) {
      // Only the value of "messages" is moved out; the other members of the body stay readable for
      // the steps below.
      json::append_member(out, "input", anthropic_messages_to_input(std::move(*messages), dropped));
    }
    if (const json::Value* max = json::find_member(body, "max_tokens")) {
      auto n = integer_of(*max);
      // Small limits are raised to 16: 1 and 15 become 16, while 0, 4096 or a value that is no
      // integer goes on as given.
      json::append_member(out, "max_output_tokens",
                          n && *n >= 1 && *n <= 15 ? json::Value(16) : *max);
    }
    for (std::string_view key : {"temperature", "top_p", "stream"}) {
      if (const json::Value* v = json::find_member(body, key)) {
        json::append_member(out, key, *v);
      }
    }
    if (model != nullptr && is_reasoning_model(*model)) {
      if (auto effort = requested_reasoning_effort(body)) {
        json::append_member(out, "reasoning", json::make_object({{"effort", *effort}}));
      }
    }
    json::Value* tools = json::find_member(body, "tools");
    // From here on a "tools" that is no array counts as missing.
    if (tools != nullptr && !tools->is_array()) {
      tools = nullptr;
    }
    const json::Value* choice = json::find_member(body, "tool_choice");
    std::optional<std::string> forced;
    // `forced` is set only for Codex and only when the chosen name belongs to a search tool. The
    // loop below then leaves out every other tool.
    if (codex && choice != nullptr && type_is(*choice, "tool") && non_empty_array(tools)) {
      if (const std::string* n = json::find_string(*choice, "name")) {
        if (std::ranges::any_of(*tools, [&](const json::Value& t) {
              const std::string* tn = json::find_string(t, "name");
              return is_web_search_tool(t) && tn != nullptr && *tn == *n;
            })) {
          forced = *n;
        }
      }
    }
    std::optional<std::uint64_t> limit;
    if (tools != nullptr) {
      json::Value list = json::Value::array();
      for (auto& tool : *tools) {
        if (!is_not_batch_tool(tool)) {
          continue;
        }
        if (is_web_search_tool(tool)) {
          const std::string* n = json::find_string(tool, "name");
          // The default name lets a tool choice that names "web_search" find a search tool without
          // a name.
          const std::string name = n != nullptr ? *n : std::string("web_search");
          // Noted before the skip below, so the set holds the search tools that `forced` leaves
          // out as well.
          web_search_names.insert(name);
          if (forced && name != *forced) {
            continue;
          }
          auto converted = web_search_tool(tool, codex, limit);
          if (!converted) {
            // Ends the whole conversion; what `out` holds so far is given up.
            return std::unexpected(std::move(converted.error()));
          }
          list.push_back(std::move(*converted));
        } else if (!forced) {
          list.push_back(function_tool(tool));
        }
      }
      if (!list.empty()) {
        json::append_member(out, "tools", std::move(list));
      }
    }
    if (limit) {
      // For Codex the limit is written as a sentence in the instructions, for others as
      // max_tool_calls. This has to come before the developer step below, which moves the
      // instructions, note included, into the input.
      if (codex) {
        std::string note = fmt::format(
            "You must perform no more than {} web search calls in this response.", *limit);
        json::Value* instructions = json::find_member(out, "instructions");
        if (instructions != nullptr && instructions->is_string() &&
            !instructions->get_ref<const std::string&>().empty()) {
          *instructions = instructions->get<std::string>() + "\n\n" + note;
        } else {
          out["instructions"] = std::move(note);
        }
      } else {
        out["max_tool_calls"] = *limit;
      }
    }
    if (choice != nullptr) {
      // Has to follow the tools loop, which fills `web_search_names`; earlier, a chosen search
      // tool would be taken for a function.
      set_member(out, "tool_choice", responses_tool_choice(*choice, web_search_names, codex));
      if (codex) {
        if (const json::Value* d = json::find_member(*choice, "disable_parallel_tool_use");
            d != nullptr && d->is_boolean()) {
          // The sense is turned round: disable_parallel_tool_use true gives parallel_tool_calls
          // false.
          out["parallel_tool_calls"] = !d->get<bool>();
        }
      }
    }
    // Codex gets the same entry further down, merged there with the request's own "include".
    if (!codex && !web_search_names.empty()) {
      json::Value include = json::Value::array();
      include.push_back(std::string(kWebSearchSourcesInclude));
      set_member(out, "include", std::move(include));
    }
  }
  if (opts.prompt_cache_key) {
    set_member(out, "prompt_cache_key", *opts.prompt_cache_key);
  }
  // For certain models the instructions become a developer message at the head of the input. A
  // request that continues an earlier response keeps them as "instructions".
  if (body.is_object() && !previous_response_id_of(body)) {
    const std::string* model = json::find_string(out, "model");
    const std::string* instructions = json::find_string(out, "instructions");
    if (wants_developer_instructions(model) && instructions != nullptr && !instructions->empty()) {
      // `instructions` points into `out`, so the item is built in full before `out` is changed.
      json::Value content =
          codex ? json::Value(*instructions) : json::Value::array({input_text(*instructions)});
      json::Value item = json::make_object(
          {{"type", "message"}, {"role", "developer"}, {"content", std::move(content)}});
      json::Value* input = json::find_member(out, "input");
      if (input != nullptr && input->is_array()) {
        // In front of all converted messages, so the model reads it first.
        input->insert(input->begin(), std::move(item));
      } else {
        out["input"] = json::Value::array({std::move(item)});
      }
      // The text now stands in the input; left here as well it would be sent twice. For Codex the
      // member comes back below as an empty string.
      json::remove_member(out, "instructions");
    }
  }
  // Comes last on purpose: it removes or replaces members copied from the body above, so "stream"
  // ends up true even when the request said false.
  if (codex) {
    out["store"] = false;
    if (opts.fast_mode) {
      out["service_tier"] = "priority";
    }
    json::Value include = json::Value::array();
    if (const json::Value* given = json::find_array(body, "include")) {
      include = *given;
    }
    // Entries the request already lists are not repeated.
    append_unique(include, "reasoning.encrypted_content");
    if (!web_search_names.empty()) {
      append_unique(include, kWebSearchSourcesInclude);
    }
    out["include"] = std::move(include);
    // These were copied from the body or raised to 16 above; for Codex they are taken out again.
    for (std::string_view key : {"max_output_tokens", "temperature", "top_p"}) {
      json::remove_member(out, key);
    }
    // The three checks fill gaps only: a parallel_tool_calls of false, set from the tool choice,
    // survives.
    if (!out.contains("instructions")) {
      out["instructions"] = "";
    }
    if (!out.contains("tools")) {
      out["tools"] = json::Value::array();
    }
    if (!out.contains("parallel_tool_calls")) {
      out["parallel_tool_calls"] = true;
    }
    out["stream"] = true;
  }
  // The pointers into `body` taken above end here; only `out` is used afterwards.
  release_value(body);
  return out;
}

// Consumes the messages and returns one flat list. A message can give no item, one or several, so
// positions in the result do not match those of the messages.
json::Value anthropic_messages_to_input(json::Value messages, DropTally& dropped) {
  json::Value items = json::Value::array();
  // An item per message and block, about: room for a block per message more than a message.
  items.get_ref<json::Value::array_t&>().reserve(messages.size() * 2);
  for (auto& message : messages) {
    // Where this message's items begin, so that the trimming of reasoning never looks into earlier
    // messages.
    const std::size_t first = items.size();
    if (!message.is_object()) {
      // A message that is no object leaves a bare user item without content.
      items.push_back(json::make_object({{"role", "user"}}));
      continue;
    }
    const std::string* r = json::find_string(message, "role");
    // A missing role counts as user; others, "system" included, are kept as they stand.
    const std::string role = r != nullptr ? *r : std::string("user");
    MessageWriter w{items, role, role == "assistant" ? "output_text" : "input_text"};
    json::Value* content = json::find_member(message, "content");
    if (content != nullptr && content->is_string()) {
      w.add(text_part(w.text_type, std::move(content->get_ref<std::string&>())));
      w.flush();
    } else if (content != nullptr && content->is_array()) {
      convert_content_array(*content, w, dropped);
    } else {
      items.push_back(json::make_object({{"role", role}}));
    }
    if (role == "assistant") {
      // Has to wait until all of the message's items are in the list, as it works from their end.
      drop_trailing_reasoning(items, first);
    }
  }
  release_value(messages);
  return items;
}

// A url source must be http or https and is passed on as it is; base64 data becomes a data URL.
// None means the caller has to choose its own fallback.
std::optional<json::Value> image_block_to_input_image(const json::Value& block) {
  const json::Value* source = json::find_member(block, "source");
  if (source == nullptr || !source->is_object()) {
    return std::nullopt;
  }
  const json::Value* type = json::find_member(*source, "type");
  const bool typed = type != nullptr && type->is_string();
  if (typed && *type == "url") {
    const std::string* url = json::find_string(*source, "url");
    if (url == nullptr || !has_http_scheme(*url)) {
      return std::nullopt;
    }
    return json::make_object({{"type", "input_image"}, {"image_url", *url}});
  }
  // A source without a string type is treated like base64, so {"data": "AAAA"} gives an image with
  // the default type image/png.
  if (typed && *type != "base64") {
    return std::nullopt;
  }
  const std::string* data = json::find_string(*source, "data");
  if (data == nullptr || data->empty()) {
    return std::nullopt;
  }
  return json::make_object(
      {{"type", "input_image"}, {"image_url", data_url(*source, "image/png", *data)}});
}

std::optional<json::Value> document_block_to_input_part(const json::Value& block) {
  const json::Value* source = json::find_member(block, "source");
  if (source == nullptr) {
    return std::nullopt;
  }
  std::string filename = "document.pdf";
  // The first of the two members that exists decides: with a "title" that is no string, "filename"
  // is not tried and the default name stays.
  for (std::string_view key : {"title", "filename"}) {
    if (const json::Value* v = json::find_member(block, key)) {
      if (v->is_string()) {
        filename = v->get<std::string>();
      }
      break;
    }
  }
  const std::string* type = json::find_string(*source, "type");
  // Stricter than for images: a source without a type gives none.
  if (type == nullptr) {
    return std::nullopt;
  }
  if (*type == "base64") {
    const std::string* data = json::find_string(*source, "data");
    if (data == nullptr || data->empty()) {
      return std::nullopt;
    }
    return json::make_object({{"type", "input_file"},
                              {"file_data", data_url(*source, "application/pdf", *data)},
                              {"filename", std::move(filename)}});
  }
  if (*type == "text") {
    // Text documents become a plain text part, built from the whole block and not only its source;
    // the file name found above is not used.
    auto text = document_text_block(block);
    return text ? std::optional(input_text(std::move(*text))) : std::nullopt;
  }
  if (*type == "url") {
    const std::string* url = json::find_string(*source, "url");
    if (url == nullptr || !has_http_scheme(*url)) {
      return std::nullopt;
    }
    return json::make_object(
        {{"type", "input_file"}, {"file_url", *url}, {"filename", std::move(filename)}});
  }
  return std::nullopt;
}

// Splits a value into its remaining texts, first, and then its images. None means it holds no
// media and the caller converts the untouched value itself.
std::optional<json::Value> tool_result_media_parts(const json::Value& value) {
  // Most results hold no media: looked at in place, copied only to be cut.
  if (!value_has_media(value, MediaTarget::Images)) {
    return std::nullopt;
  }
  // The extraction cuts the media out of what it is given, so it works on a copy and the caller's
  // value stays whole.
  json::Value rest = value;
  std::vector<json::Value> media;
  const json::Value marker = input_text(std::string(kAttachedMediaMarker));
  if (!extract_tool_media(rest, media, MediaTarget::Images, marker, kAttachedMediaMarker)) {
    return std::nullopt;
  }
  json::Value parts = json::Value::array();
  auto text_of = [&](const json::Value& v) {
    if (const std::string* t = json::find_string(v, "text")) {
      parts.push_back(input_text(*t));
    }
  };
  // What is left after the cut may be a string, a list or an object; an empty string adds no part,
  // and what is not text-like goes in as JSON.
  if (rest.is_string()) {
    if (!rest.get_ref<const std::string&>().empty()) {
      parts.push_back(input_text(rest.get<std::string>()));
    }
  } else if (rest.is_array()) {
    for (const auto& e : rest) {
      if (is_text_like(e)) {
        text_of(e);
      } else {
        parts.push_back(input_text(canonical_json(e)));
      }
    }
  } else if (rest.is_object() && is_text_like(rest)) {
    text_of(rest);
  } else if (!rest.is_null()) {
    parts.push_back(input_text(canonical_json(rest)));
  }
  // The extracted media are read in the Chat shape, with the address under image_url.url; those
  // with a blank or missing one are skipped.
  for (const auto& m : media) {
    const json::Value* url = json::find_pointer(m, "/image_url/url");
    if (url == nullptr || !url->is_string() ||
        core::trim_white_space(url->get_ref<const std::string&>()).empty()) {
      continue;
    }
    json::Value part = json::make_object({{"type", "input_image"}, {"image_url", *url}}, 1);
    if (const json::Value* detail = json::find_pointer(m, "/image_url/detail")) {
      json::append_member(part, "detail", *detail);
    }
    parts.push_back(std::move(part));
  }
  return parts;
}

// Tells only whether there is an id; one of nothing but white space counts as none.
bool previous_response_id_of(const json::Value& body) {
  const std::string* id = json::find_string(body, "previous_response_id");
  return id != nullptr && !core::trim_white_space(*id).empty();
}

// Compares whole names, so a variant with a suffix does not match.
bool wants_developer_instructions(const std::string* model) {
  return model != nullptr && (*model == "gpt-6.2-astra" || *model == "gpt-6.2-sol");
}

// Accepts every suffix after "web_search_", known or not; web_search_tool judges the version later
// and can then answer with a clear error.
bool is_web_search_tool(const json::Value& tool) {
  const std::string* type = json::find_string(tool, "type");
  return type != nullptr &&
         (*type == "web_search" || (type->size() > 10 && type->starts_with("web_search_")));
}

bool is_not_batch_tool(const json::Value& tool) { return !type_is(tool, "BatchTool"); }

// The versions for which web_search_tool insists on a given allowed_callers.
bool is_current_web_search_version(std::string_view type) {
  return type == "web_search_20260209" || type == "web_search_20260318";
}

bool is_known_web_search_version(std::string_view type) {
  return type == "web_search" || type == "web_search_20250305" ||
         is_current_web_search_version(type);
}

bool is_system_item(const json::Value& item) {
  const std::string* role = json::find_string(item, "role");
  return role != nullptr && *role == "system";
}

// Turns a web search choice into "required" over a list that holds only search tools, which comes
// to the same demand. Returns whether the request was changed; with another choice it is left
// alone.
bool force_xai_web_search_choice(json::Value& request) {
  const json::Value* choice = json::find_object(request, "tool_choice");
  if (choice == nullptr || !type_is(*choice, "web_search")) {
    return false;
  }
  if (json::Value* tools = json::find_member(request, "tools"); tools && tools->is_array()) {
    auto& list = tools->get_ref<json::Value::array_t&>();
    // Function tools have to go, otherwise "required" could be met by calling one of them.
    std::erase_if(list, [](const json::Value& t) { return !type_is(t, "web_search"); });
    if (!list.empty()) {
      request["tool_choice"] = "required";
      return true;
    }
  }
  // With no search tool left the choice has nothing to point at, so it goes together with the
  // tools.
  json::remove_member(request, "tool_choice");
  json::remove_member(request, "tools");
  return true;
}

// System items at the head stay. Later ones become user items and wait until a run of tool outputs
// is over: system, user, function_call, system, function_call_output, user turns into system,
// user, function_call, function_call_output, user (the former system item), user.
void gemini_system_items_to_user(json::Value& request) {
  json::Value* input = json::find_member(request, "input");
  if (input == nullptr || !input->is_array()) {
    return;
  }
  auto& items = input->get_ref<json::Value::array_t&>();
  const auto lead = static_cast<std::size_t>(
      std::find_if_not(items.begin(), items.end(), is_system_item) - items.begin());
  // Without a later system item the request is left as it was, before anything has been moved.
  if (std::none_of(items.begin() + static_cast<std::ptrdiff_t>(lead), items.end(),
                   is_system_item)) {
    return;
  }
  // Empty means missing, null, "", or a list whose parts are all empty input_text; an empty list
  // counts too. Such system items are dropped rather than sent as blank user turns.
  auto empty_content = [](const json::Value& item) {
    const json::Value* c = json::find_member(item, "content");
    if (c == nullptr || c->is_null() ||
        (c->is_string() && c->get_ref<const std::string&>().empty())) {
      return true;
    }
    return c->is_array() && std::ranges::all_of(*c, [](const json::Value& p) {
             const std::string* t = json::find_string(p, "text");
             return type_is(p, "input_text") && t != nullptr && t->empty();
           });
  };
  // The items are moved out, so the slots of `items` before `lead` must not be read again; the
  // loop starts behind them.
  json::Value::array_t out(
      std::make_move_iterator(items.begin()),
      std::make_move_iterator(items.begin() + static_cast<std::ptrdiff_t>(lead)));
  out.reserve(items.size());
  std::vector<json::Value> pending;
  for (std::size_t i = lead; i < items.size(); ++i) {
    json::Value& item = items[i];
    if (is_system_item(item)) {
      if (!empty_content(item)) {
        item["role"] = "user";
        pending.push_back(std::move(item));
      }
    } else if (type_is(item, "function_call_output")) {
      // Passes ahead of the waiting items, so that no user turn comes between a call and its
      // output.
      out.push_back(std::move(item));
    } else {
      // The first item that is neither system nor tool output lets the waiting ones out, in their
      // order and ahead of itself.
      for (auto& p : pending) {
        out.push_back(std::move(p));
      }
      pending.clear();
      out.push_back(std::move(item));
    }
  }
  // Items still waiting when the input ends go last; without this they would be lost.
  for (auto& p : pending) {
    out.push_back(std::move(p));
  }
  items = std::move(out);
}

}  // namespace tallowby::proxy::converters
