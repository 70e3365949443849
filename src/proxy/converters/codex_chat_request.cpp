/*
 * Turns a Responses-style request into a Chat Completions request by moving its members into a new
 * object rather than copying them. Input items are walked in order against one
 * InputConversionState, which holds the messages made so far and what must wait for a later item:
 * tool calls, reasoning text, media cut from tool outputs, and outputs whose call was not seen.
 * Flushing that state in the right order keeps an assistant message with calls ahead of its tool
 * results. When the walk ends, malformed calls are rewritten as text, the clean-up passes reshape
 * the message list, and the sampling, reasoning and tool members are added.
 */
#include "proxy/converters/codex_chat_request.hpp"

#include <fmt/format.h>

#include <array>
#include <map>
#include <utility>

#include "core/json_members.hpp"
#include "core/json_reader.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "models/list_filters.hpp"
#include "proxy/canonical_json.hpp"
#include "proxy/converters/anthropic_to_chat.hpp"
#include "proxy/converters/claude_reasoning.hpp"
#include "proxy/converters/codex_chat_common.hpp"
#include "proxy/converters/codex_chat_tool_history.hpp"
#include "proxy/converters/responses_items.hpp"
#include "proxy/converters/text_is.hpp"
#include "proxy/converters/tool_media.hpp"
#include "proxy/rewriters/codex_compaction.hpp"

namespace tallowby::proxy::converters {
namespace {

bool is_blank(std::string_view s) { return trim_text(s).empty(); }

template <std::size_t N>
const std::string* string_member(const json::Value& v, const char (&key)[N]) {
  return find_text(v, key);
}

template <std::size_t N>
bool role_is(const json::Value& v, const char (&role)[N]) {
  return text_is(find_text(v, "role"), role);
}

// Folds roles into the four this conversion writes. "developer" becomes "system", and an unknown
// role such as "critic" becomes "user", so an item is not lost because of its role.
std::string chat_role(std::string_view role) {
  if (text_is(role, "developer") || text_is(role, "system")) {
    return "system";
  }
  if (text_is(role, "assistant") || text_is(role, "tool")) {
    return std::string(role);
  }
  return "user";
}

// A system message whose content is an array of parts does not count. The passes that skip or
// gather system texts therefore treat it like an ordinary message.
bool is_system_text_message(const json::Value& m) {
  const json::Value* content = m.is_object() ? find_key(m, "content") : nullptr;
  return role_is(m, "system") && content != nullptr && content->is_string();
}

// Keeps the index that late reasoning may be attached to. Tool messages leave it alone and other
// non-assistant roles clear it: with an assistant message at 3 and a tool message at 4 it stays 3,
// and a user message at 5 resets it, so reasoning does not cross a user turn.
void note_last_assistant(std::size_t index, const json::Value& message,
                         std::optional<std::size_t>& last) {
  const std::string* role = string_member(message, "role");
  if (role != nullptr && text_is(*role, "tool")) {
    return;
  }
  last = role != nullptr && text_is(*role, "assistant") ? std::optional<std::size_t>(index)
                                                        : std::nullopt;
}

// Collects reasoning until an assistant message can take it. Blank text is ignored and pieces are
// parted by one blank line. With `once` set, text already contained in the pending text is
// skipped: "A" then "A" stays "A", while without it the result is "A", a blank line, "A".
void append_pending_reasoning(std::optional<std::string>& pending,
                              std::optional<std::string>&& text, bool once) {
  if (!text) {
    return;
  }
  const std::string_view trimmed = trim_text(*text);
  if (trimmed.empty()) {
    return;
  }
  if (!pending || pending->empty()) {
    // `trimmed` is a view into `*text`, so equal sizes mean nothing was cut and the string itself
    // can be moved. Otherwise the shorter view has to be copied.
    pending = trimmed.size() == text->size() ? std::move(*text) : std::string(trimmed);
    return;
  }
  // This is a substring test, not a comparison of paragraphs: pending text "plan A then B" also
  // swallows "plan A".
  if (once && pending->find(trimmed) != std::string::npos) {
    return;
  }
  pending->append("\n\n").append(trimmed);
}

void attach_pending_reasoning(json::Value& message, std::optional<std::string>& pending) {
  // The exchange empties the pending text whether or not it ends up being attached, so one piece
  // of reasoning cannot land on two messages. A plain move would leave the optional engaged.
  std::optional<std::string> text = std::exchange(pending, std::nullopt);
  if (text && !is_blank(*text) && message.is_object()) {
    append_reasoning_taking(message, std::move(*text));
  }
}


// "id" stands in only when "call_id" is absent. A "call_id" that is present but not a string gives
// an empty id, without trying "id".
std::string call_id_text(const json::Value& item) {
  const json::Value* id = find_key(item, "call_id");
  if (id == nullptr) {
    id = find_key(item, "id");
  }
  return id != nullptr && id->is_string() ? id->get<std::string>() : std::string();
}

// The name and type come in as values rather than strings, so that callers can hand over nodes
// taken from the input item.
json::Value chat_tool_call(std::string id, json::Value name, std::string arguments,
                           json::Value type = json::Value("function")) {
  json::Value function =
      json::make_object({{"name", std::move(name)}, {"arguments", std::move(arguments)}});
  return json::make_object(
      {{"id", std::move(id)}, {"type", std::move(type)}, {"function", std::move(function)}}, 1);
}

// The Chat name of a call as a value: the item's own "name" node when the name stays.
json::Value call_name_value(json::Value& item, const std::string* name, std::string chat_name) {
  if (name != nullptr && *name == chat_name) {
    return reuse_text(item, "name", chat_name);
  }
  return json::Value(std::move(chat_name));
}

// tool_arguments_text, telling besides whether the text is surely one JSON object (false sends
// the history through repair_invalid_tool_history, which decides by itself).
std::string call_arguments_text(const json::Value* arguments, bool& object) {
  // True is the right start for missing and for blank arguments too, since both are written as
  // "{}".
  object = true;
  if (arguments == nullptr) {
    return "{}";
  }
  // Arguments given as a JSON value are serialised as they are: the array [1] becomes the text
  // "[1]" and clears `object`.
  if (!arguments->is_string()) {
    object = arguments->is_object();
    return canonical_json(*arguments);
  }
  const std::string& text = arguments->get_ref<const std::string&>();
  const std::string_view trimmed = trim_text(text);
  if (trimmed.empty()) {
    return "{}";
  }
  // Valid JSON text is rewritten canonically: {"b":1,"a":2} becomes {"a":2,"b":1} with `object`
  // true. The text [1] also parses, but clears the flag.
  if (auto parsed = json::parse(trimmed)) {
    object = parsed->is_object();
    return canonical_json(*parsed);
  }
  // Not JSON: left to the repair, which looks at the text itself.
  object = false;
  return text;
}

// The item's name and type nodes move into the call (the item is read no more).
json::Value function_call_to_chat_tool_call(json::Value& item, const ToolContext& ctx,
                                            bool& object_arguments) {
  // `name` and `ns` point into the item, so everything derived from them must be finished before
  // the name and type nodes are given away in the calls below.
  const std::string* name = find_text(item, "name");
  const std::string* ns = find_text(item, "namespace");
  std::optional<std::string_view> space;
  if (ns != nullptr) {
    space = *ns;
  }
  std::string id = call_id_text(item);
  std::string arguments = call_arguments_text(find_key(item, "arguments"), object_arguments);
  json::Value name_value = call_name_value(
      item, name, chat_tool_name_for_call(ctx, name != nullptr ? *name : "", space));
  return chat_tool_call(std::move(id), std::move(name_value), std::move(arguments),
                        reuse_text(item, "type", "function"));
}

json::Value custom_tool_call_to_chat_tool_call(json::Value& item, const ToolContext& ctx) {
  const std::string* name = find_text(item, "name");
  const json::Value* input = find_key(item, "input");
  // The canonical text of {"input": <input or "">}, written without building it.
  std::string args = "{\"input\":";
  // A text input is embedded as a JSON string and anything else as the JSON value it is: ls gives
  // {"input":"ls"}, and an object {"a":1} gives {"input":{"a":1}}. A missing input counts as an
  // empty text.
  if (input == nullptr || input->is_string()) {
    const std::string_view text =
        input != nullptr ? std::string_view(input->get_ref<const std::string&>()) : "";
    // Room the string writer asks for, so that it does not grow the text again.
    args.reserve(std::max<std::size_t>(256, args.size() + text.size() * 6 + 8) + 1);
    json::append_string(args, text);
  } else {
    args += canonical_json(*input);
  }
  args += '}';
  std::string id = call_id_text(item);
  json::Value name_value = call_name_value(
      item, name, chat_tool_name_for_call(ctx, name != nullptr ? *name : "", std::nullopt));
  return chat_tool_call(std::move(id), std::move(name_value), std::move(args),
                        reuse_text(item, "type", "function"));
}

// Turns a tool output into a "tool" message when its call has already been met, and otherwise
// parks the item among the orphans. With `whole_item` the message content is the JSON of the
// complete item, without it just the item's output.
void tool_output_road(json::Value& item, bool whole_item, InputConversionState& st) {
  const std::string* raw_id = find_text(item, "call_id");
  // The known ids are filled as calls are converted, so an output that stands before its own call
  // is an orphan as well.
  if (raw_id == nullptr || raw_id->empty() || !st.known_call_ids.contains(*raw_id)) {
    st.orphan_outputs.push_back(std::move(item));
    return;
  }
  // The item's id stays where it is: only its output changes below.
  const std::string_view call_id = *raw_id;
  // The assistant message holding the calls has to be in the list before their first result. Call,
  // call, output, output thus gives one assistant message with two calls, then two tool messages.
  // For the second output there is nothing left to flush.
  flush_pending_tool_calls(st);
  json::Value content;
  if (!whole_item) {
    json::Value* output = find_key(item, "output");
    std::optional<std::pair<std::string, std::vector<json::Value>>> split;
    if (output != nullptr && value_has_media(*output, MediaTarget::ChatMedia)) {
      split = split_tool_result_media_in_place(*output, kMovedMediaMarker);
    }
    if (split) {
      // The media leaves the tool message and waits under the call's id. A marker stays in the
      // text, and the media goes out later in a user message, once the run of outputs is
      // interrupted or ends.
      tool_media_marker(st.pending_media, call_id, std::move(split->second));
      content = std::move(split->first);
    } else if (output == nullptr) {
      // A missing output still gives a text content, not null.
      content = "";
    } else if (output->is_string()) {
      // canonicalize_arguments_text: the output's own node when its text stays as it is.
      if (auto canonical = canonical_json_text(output->get_ref<const std::string&>())) {
        content = std::move(*canonical);
      } else {
        content = std::move(*output);
      }
    } else {
      content = canonical_json(*output);
    }
  } else {
    std::vector<json::Value> media;
    static const json::Value kPlaceholder =
        json::make_object({{"type", "text"}, {"text", kMovedMediaMarker}});
    // Cut in place: an output without media is left as it is.
    json::Value* output = find_key(item, "output");
    // The extraction edits the output inside the item, so it must precede the serialisation below.
    // Otherwise the media data would be written into the tool text as well.
    if (output != nullptr && extract_tool_media(*output, media, MediaTarget::ChatMedia,
                                                kPlaceholder, kMovedMediaMarker)) {
      tool_media_marker(st.pending_media, call_id, std::move(media));
    }
    // This serialises the item with its own type and call_id, so it has to run before those two
    // nodes are taken for the role and the id.
    content = canonical_json(item);
  }
  // The item is read no more: its type and id nodes carry the role and the id.
  json::Value role = reuse_text(item, "type", "tool");
  json::Value id = reuse_text(item, "call_id", call_id);
  st.messages.push_back(json::make_object({{"role", std::move(role)},
                                           {"tool_call_id", std::move(id)},
                                           {"content", std::move(content)}}));
}

bool is_text_part_type(std::string_view type) {
  return text_is(type, "text") || text_is(type, "input_text") || text_is(type, "output_text") ||
         text_is(type, "refusal");
}

// True when content_to_chat_content makes a media part of this part.
bool is_media_part(const json::Value& part) {
  const std::string* type = string_member(part, "type");
  if (type == nullptr) {
    return false;
  }
  // A media type without its payload does not count, because the conversion skips such a part too.
  // An "input_image" that lacks "image_url" therefore leaves a list of texts a plain text.
  if (text_is(*type, "input_image")) {
    return find_key(part, "image_url") != nullptr;
  }
  if (text_is(*type, "input_audio")) {
    return find_key(part, "input_audio") != nullptr;
  }
  if (text_is(*type, "input_file")) {
    return part.contains("file_id") || part.contains("file_data");
  }
  return false;
}

// True when the Chat form of the content is a text: a string, or parts without media.
bool is_text_content(const json::Value& content) {
  // An array qualifies as long as no part of it is media, so an empty array and one of unknown
  // parts both count as text.
  if (!content.is_array()) {
    return content.is_string();
  }
  for (const auto& part : content.get_ref<const json::Value::array_t&>()) {
    if (is_media_part(part)) {
      return false;
    }
  }
  return true;
}

// content_to_chat_content for content the caller gives up: texts and media are moved out.
json::Value take_chat_content(json::Value& content) {
  if (!content.is_array()) {
    // A string, null or object passes through unchanged; only arrays are reshaped.
    return std::move(content);
  }
  auto& parts_in = content.get_ref<json::Value::array_t&>();
  // Two text parts "a" and "b" become "a\nb". Parts of unknown type and empty texts are skipped
  // before the separator is added, so they leave no stray line feed.
  if (is_text_content(content)) {
    // The texts joined with line feeds, without building the parts; the first text's own node
    // carries them.
    json::Value joined;
    for (auto& part : parts_in) {
      const std::string* type = string_member(part, "type");
      if (type == nullptr || !is_text_part_type(*type)) {
        continue;
      }
      json::Value* text =
          text_is(*type, "refusal") ? find_key(part, "refusal") : find_key(part, "text");
      if (text == nullptr || !text->is_string() || text->get_ref<const std::string&>().empty()) {
        continue;
      }
      // Null marks that no text has been taken yet. The first non-empty text moves its node here
      // and the later ones are appended to it.
      if (joined.is_null()) {
        joined = std::move(*text);
      } else {
        auto& s = joined.get_ref<std::string&>();
        s += '\n';
        s += text->get_ref<const std::string&>();
      }
    }
    // A list without usable text gives an empty string, so the content does not turn into null.
    return joined.is_null() ? json::Value("") : std::move(joined);
  }
  // With at least one media part the content stays a list, and the texts keep their place among
  // the media instead of being joined.
  json::Value parts = json::Value::array();
  parts.get_ref<json::Value::array_t&>().reserve(parts_in.size());
  for (auto& part : parts_in) {
    const std::string* type = string_member(part, "type");
    if (type == nullptr) {
      continue;
    }
    if (is_text_part_type(*type)) {
      json::Value* text =
          text_is(*type, "refusal") ? find_key(part, "refusal") : find_key(part, "text");
      if (text != nullptr && text->is_string() && !text->get_ref<const std::string&>().empty()) {
        parts.push_back(json::make_object({{"type", "text"}, {"text", std::move(*text)}}));
      }
    } else if (text_is(*type, "input_image")) {
      json::Value* url = find_key(part, "image_url");
      if (url == nullptr) {
        continue;
      }
      // Chat wants an object under "image_url". An object passes as it is, a string is wrapped as
      // {"url": ...}, and any other kind leaves an empty url while keeping the part.
      json::Value image =
          url->is_object()
              ? std::move(*url)
              : json::make_object({{"url", url->is_string() ? std::move(*url) : json::Value("")}});
      parts.push_back(json::make_object({{"type", "image_url"}, {"image_url", std::move(image)}}));
    } else if (text_is(*type, "input_audio")) {
      json::Value* audio = find_key(part, "input_audio");
      if (audio == nullptr) {
        continue;
      }
      parts.push_back(
          json::make_object({{"type", "input_audio"}, {"input_audio", std::move(*audio)}}));
    } else if (text_is(*type, "input_file")) {
      // A file part that yields no Chat file is left out of the list.
      if (auto file = input_file_to_chat_file(part)) {
        parts.push_back(json::make_object({{"type", "file"}, {"file", std::move(*file)}}));
      }
    }
  }
  return parts;
}

// True when a system or developer item becomes a Chat system message.
bool is_system_item(const json::Value& item);
// That Chat system message, for an item the caller gives up: its texts are moved out, and only
// when the message is made.
std::optional<json::Value> take_system_item(json::Value& item);

// Builds one Chat message and settles the pending reasoning. For an assistant item that text
// belongs to the new message; for another role it belongs to the assistant message before it.
json::Value message_item_to_chat(json::Value& item, InputConversionState& st) {
  const std::string* raw_role = find_text(item, "role");
  // `role` is a copy because `raw_role` points into the very node that is reused for the message
  // below.
  std::string role = raw_role != nullptr ? chat_role(*raw_role) : "user";
  json::Value* content = find_key(item, "content");
  json::Value chat_content = content != nullptr ? take_chat_content(*content) : json::Value();
  json::Value message = json::make_object(
      {{"role", reuse_text(item, "role", role)}, {"content", std::move(chat_content)}}, 2);
  if (text_is(role, "assistant")) {
    // Reasoning that stood before the item goes first, then the item's own. Content and role have
    // been moved out of the item by now, which leaves its reasoning members to read.
    append_pending_reasoning(st.pending_reasoning, chat_reasoning_text(item), false);
    attach_pending_reasoning(message, st.pending_reasoning);
  } else {
    // This must happen before add_message, which clears the assistant index for a user or system
    // message and would leave the text without a target.
    attach_reasoning_to_last_assistant(st.messages, st.last_assistant_index, st.pending_reasoning);
  }
  return message;
}

void add_message(json::Value message, InputConversionState& st) {
  // The index is taken before the push, when the size of the list is the position the message is
  // about to get.
  note_last_assistant(st.messages.size(), message, st.last_assistant_index);
  st.messages.push_back(std::move(message));
}

}  // namespace

// ---- Content ----------------------------------------------------------------------------

json::Value content_to_chat_content(const json::Value& content) {
  // The copying twin of take_chat_content, for content that the caller keeps. Both must give the
  // same result for the same input, so a part type added to one belongs in the other and in
  // is_media_part.
  if (!content.is_array()) {
    return content;
  }
  json::Value parts = json::Value::array();
  // One converted media part decides the shape of the result: the whole list is returned instead
  // of the joined text.
  bool media = false;
  for (const auto& part : content) {
    const std::string* type = string_member(part, "type");
    if (type == nullptr) {
      continue;
    }
    if (text_is(*type, "text") || text_is(*type, "input_text") || text_is(*type, "output_text") ||
        text_is(*type, "refusal")) {
      const std::string* text =
          text_is(*type, "refusal") ? find_text(part, "refusal") : find_text(part, "text");
      if (text != nullptr && !text->empty()) {
        parts.push_back(json::make_object({{"type", "text"}, {"text", *text}}));
      }
    } else if (text_is(*type, "input_image")) {
      const json::Value* url = find_key(part, "image_url");
      if (url == nullptr) {
        continue;
      }
      json::Value image =
          url->is_object()
              ? *url
              : json::make_object({{"url", url->is_string() ? *url : json::Value("")}});
      parts.push_back(json::make_object({{"type", "image_url"}, {"image_url", std::move(image)}}));
      media = true;
    } else if (text_is(*type, "input_audio")) {
      const json::Value* audio = find_key(part, "input_audio");
      if (audio == nullptr) {
        continue;
      }
      parts.push_back(json::make_object({{"type", "input_audio"}, {"input_audio", *audio}}));
      media = true;
    } else if (text_is(*type, "input_file")) {
      if (auto file = input_file_to_chat_file(part)) {
        parts.push_back(json::make_object({{"type", "file"}, {"file", std::move(*file)}}));
        media = true;
      }
    }
  }
  if (media) {
    return parts;
  }
  std::string joined;
  bool first = true;
  // Without media the list holds text parts alone, so each has a string under "text". An empty
  // list gives an empty string.
  for (const auto& p : parts) {
    if (!first) {
      joined += '\n';
    }
    first = false;
    joined += p["text"].get_ref<const std::string&>();
  }
  return joined;
}

// Brings any content into list form so that two contents can be concatenated. A value that is
// neither string nor array becomes a single element, null included, which is why merge_into_anchor
// rules out empty contents first.
json::Value content_to_parts(json::Value content) {
  if (content.is_string()) {
    return json::Value::array(
        {json::make_object({{"type", "text"}, {"text", std::move(content)}})});
  }
  if (content.is_array()) {
    return content;
  }
  return json::Value::array({std::move(content)});
}

// Keeps outputs that have no matching call, as user messages under an explanatory header. Call id
// "c1" with output "ok" gives "[tool_result without a matching tool_call] (call_id: c1)", a line
// feed and "ok". An empty or missing id is left out of the header.
void orphan_tool_outputs_to_user_messages(json::Value& messages, std::vector<json::Value> outputs) {
  for (auto& item : outputs) {
    std::optional<std::string> call_id;
    const json::Value* output = nullptr;
    if (item.is_object()) {
      if (const std::string* id = find_text(item, "call_id"); id && !id->empty()) {
        call_id = *id;
      }
      output = find_key(item, "output");
    }
    std::string text;
    std::vector<json::Value> media;
    std::optional<std::pair<std::string, std::vector<json::Value>>> split;
    if (output != nullptr) {
      // The media stays with this message and follows the text as parts, so it uses a different
      // marker from the one for media that moves to another message.
      split = split_tool_result_media(*output, kNativeMediaMarker);
    }
    if (split) {
      text = std::move(split->first);
      media = std::move(split->second);
    } else if (output == nullptr) {
      text = "";
    } else if (output->is_string()) {
      text = canonicalize_arguments_text(output->get_ref<const std::string&>());
    } else {
      text = canonical_json(*output);
    }
    std::string header = "[tool_result without a matching tool_call]";
    if (call_id) {
      header += fmt::format(" (call_id: {})", *call_id);
    }
    std::string body = fmt::format("{}\n{}", header, text);
    json::Value content;
    if (media.empty()) {
      content = std::move(body);
    } else {
      content =
          json::Value::array({json::make_object({{"type", "text"}, {"text", std::move(body)}})});
      for (auto& m : media) {
        content.push_back(std::move(m));
      }
    }
    messages.push_back(json::make_object({{"role", "user"}, {"content", std::move(content)}}));
  }
}

// ---- Item readers -----------------------------------------------------------------------

json::Value tool_search_call_to_chat_tool_call(const json::Value& item) {
  std::string id;
  // A non-object item still gives a call, with an empty id and "{}" as its arguments.
  const json::Value* args = nullptr;
  if (item.is_object()) {
    id = call_id_text(item);
    args = find_key(item, "arguments");
  }
  return chat_tool_call(std::move(id), json::Value("tool_search"),
                        args != nullptr ? canonical_json(*args) : std::string("{}"));
}

// An empty id counts as none, so two items with empty ids are not taken for a call and its output.
std::optional<std::string> item_call_id(const json::Value& item) {
  const std::string* id = string_member(item, "call_id");
  return id != nullptr && !id->empty() ? std::optional<std::string>(*id) : std::nullopt;
}

// An item without a type counts as a message. A type other than the string "message" gives none,
// even when the item carries a role.
std::optional<std::string> message_item_role(const json::Value& item) {
  if (!item.is_object()) {
    return std::nullopt;
  }
  if (const json::Value* type = find_key(item, "type");
      type != nullptr && !(type->is_string() && type->get_ref<const std::string&>() == "message")) {
    return std::nullopt;
  }
  const std::string* role = find_text(item, "role");
  return role != nullptr ? std::optional<std::string>(*role) : std::nullopt;
}

bool is_any_tool_output_type(std::string_view type) {
  return text_is(type, "function_call_output") || text_is(type, "custom_tool_call_output") ||
         text_is(type, "tool_search_output") || text_is(type, "local_shell_call_output");
}

// Moves system and developer messages that stand between a call and its output to just after the
// output: call c1, system S, output c1 becomes call c1, output c1, S. It works turn by turn, and
// the result tells whether anything was moved.
bool regroup_tool_outputs_with_calls(json::Value& body) {
  json::Value* input = body.is_object() ? find_key(body, "input") : nullptr;
  if (input == nullptr || !input->is_array()) {
    return false;
  }
  auto is_call_type = [](std::string_view t) {
    return text_is(t, "function_call") || text_is(t, "custom_tool_call") ||
           text_is(t, "local_shell_call") || text_is(t, "tool_search_call");
  };
  // The items are taken out of the body and each is moved into `result`, so the list has to be put
  // back at the end even when the order stays the same.
  json::Value::array_t items = std::move(input->get_ref<json::Value::array_t&>());
  json::Value::array_t result;
  result.reserve(items.size());
  std::vector<json::Value> held;
  bool changed = false;
  std::size_t turn_start = 0;
  while (turn_start < items.size()) {
    std::size_t turn_end = turn_start;
    while (turn_end < items.size()) {
      // The index advances before the test, so a user message belongs to the turn it closes and no
      // call is paired with an output beyond it.
      auto role = message_item_role(items[turn_end++]);
      if (role && text_is(*role, "user")) {
        break;
      }
    }
    std::map<std::string, std::size_t, std::less<>> output_at;
    for (std::size_t p = turn_start; p < turn_end; ++p) {
      const std::string* type = string_member(items[p], "type");
      if (type != nullptr && is_any_tool_output_type(*type)) {
        if (auto id = item_call_id(items[p])) {
          // For a repeated id the last output of the turn wins, since later positions overwrite
          // earlier ones.
          output_at[*id] = p;
        }
      }
    }
    std::set<std::string, std::less<>> open;
    for (std::size_t p = turn_start; p < turn_end; ++p) {
      json::Value& item = items[p];
      const std::string* type = string_member(item, "type");
      if (type != nullptr && is_call_type(*type)) {
        if (auto id = item_call_id(item)) {
          // A call opens only when an output for it comes later in the same turn. Each open id is
          // therefore closed before the turn ends, which guarantees that held messages are put
          // back and not lost.
          if (auto it = output_at.find(*id); it != output_at.end() && it->second > p) {
            open.insert(*id);
          }
        }
      } else if (type != nullptr && is_any_tool_output_type(*type)) {
        if (auto id = item_call_id(item)) {
          open.erase(*id);
        }
      } else if (!open.empty()) {
        auto role = message_item_role(item);
        if (role && (text_is(*role, "system") || text_is(*role, "developer"))) {
          held.push_back(std::move(item));
          continue;
        }
      }
      // Messages are held and an item is now going ahead of them, so the order differs from the
      // input.
      if (!held.empty()) {
        changed = true;
      }
      result.push_back(std::move(item));
      // Held messages wait for the last open call. With c1 and c2 open, the output of c1 does not
      // release them; that of c2 does, and they follow it in their own order.
      if (open.empty()) {
        for (auto& h : held) {
          result.push_back(std::move(h));
        }
        held.clear();
      }
    }
    turn_start = turn_end;
  }
  input->get_ref<json::Value::array_t&>() = std::move(result);
  return changed;
}

// ---- Input items ------------------------------------------------------------------------

void attach_reasoning_to_last_assistant(json::Value& messages,
                                        const std::optional<std::size_t>& last_assistant_index,
                                        std::optional<std::string>& pending_reasoning) {
  // The pending text is used up here in any case: without a valid assistant index it is discarded
  // rather than kept for a later, unrelated message.
  std::optional<std::string> text = std::exchange(pending_reasoning, std::nullopt);
  if (!text || is_blank(*text) || !last_assistant_index || !messages.is_array() ||
      *last_assistant_index >= messages.size()) {
    return;
  }
  json::Value& target = messages[*last_assistant_index];
  if (role_is(target, "assistant")) {
    append_reasoning_content(target, *text);
  }
}

namespace {

// Cuts a text at blank lines and trims the pieces, dropping empty ones: "a\n\n\n\nb" gives "a" and
// "b". The views point into `text`, whose storage must outlive them.
std::vector<std::string_view> paragraph_views(std::string_view text) {
  std::vector<std::string_view> out;
  while (true) {
    const std::size_t cut = text.find("\n\n");
    const std::string_view piece = trim_text(text.substr(0, cut));
    if (!piece.empty()) {
      out.push_back(piece);
    }
    if (cut == std::string_view::npos) {
      break;
    }
    text.remove_prefix(cut + 2);
  }
  return out;
}

void join_paragraph_views(std::string& out, const std::vector<std::string_view>& parts) {
  for (std::string_view p : parts) {
    if (!out.empty()) {
      out += "\n\n";
    }
    out += p;
  }
}

}  // namespace

// Adds the paragraphs of `text` that `existing` lacks. "A\n\nB" and "B\n\nC" give "A\n\nB\n\nC",
// while "A\n\nB" and "B" give none, which tells the caller to leave the message alone.
std::optional<std::string> merged_reasoning(std::string_view existing, std::string_view text) {
  const std::vector<std::string_view> old = paragraph_views(existing);
  std::vector<std::string_view> fresh;
  for (std::string_view p : paragraph_views(trim_text(text))) {
    // The comparison is with the old paragraphs only, so one repeated within the new text is kept
    // twice.
    if (std::find(old.begin(), old.end(), p) == old.end()) {
      fresh.push_back(p);
    }
  }
  if (fresh.empty()) {
    return std::nullopt;
  }
  std::string value;
  join_paragraph_views(value, old);
  std::string added;
  join_paragraph_views(added, fresh);
  if (!value.empty()) {
    value += "\n\n";
  }
  value += added;
  return value;
}

// Differs from attach_pending_reasoning in skipping paragraphs the message already has. It is
// meant for messages that may hold the same reasoning, and it consumes `pending` even when nothing
// is added.
void merge_reasoning_content(json::Value& message, std::optional<std::string>& pending) {
  std::optional<std::string> text = std::exchange(pending, std::nullopt);
  if (!text || is_blank(*text) || !message.is_object()) {
    return;
  }
  const std::string* existing = string_member(message, "reasoning_content");
  if (auto value = merged_reasoning(existing != nullptr ? *existing : "", *text)) {
    message["reasoning_content"] = std::move(*value);
  }
}

namespace {

// The kinds of system item: not a system message, a bare part (converted as a
// one-part list), or a message whose content is converted.
enum class SystemItem { None, BarePart, Message };

// Classifies without changing the item, so is_system_item can be asked before the conversion and
// is bound to agree with what take_system_item then does.
SystemItem system_item_kind(const json::Value& item) {
  if (!item.is_object()) {
    return SystemItem::None;
  }
  // The role first: most items have none.
  const std::string* role = find_text(item, "role");
  if (role == nullptr || !(text_is(*role, "developer") || text_is(*role, "system"))) {
    return SystemItem::None;
  }
  const std::string* type = find_text(item, "type");
  // These types have a meaning of their own, so an item that carries one is not turned into a
  // system message just because it also has a system or developer role.
  if (type != nullptr) {
    static constexpr std::string_view kNotMessages[] = {
        "reasoning",          "compaction",           "function_call",
        "custom_tool_call",   "tool_search_call",     "additional_tools",
        "tool_search_output", "compaction_trigger",   "compaction_summary",
        "context_compaction", "function_call_output", "custom_tool_call_output"};
    for (std::string_view t : kNotMessages) {
      if (*type == t) {
        return SystemItem::None;
      }
    }
  }
  if (type != nullptr && (text_is(*type, "input_text") || text_is(*type, "input_file") ||
                          text_is(*type, "input_image") || text_is(*type, "input_audio"))) {
    // The item itself is the one part: a text unless it is media.
    return is_media_part(item) ? SystemItem::None : SystemItem::BarePart;
  }
  const json::Value* content = find_key(item, "content");
  // Content with media is refused here. Such an item goes the way of ordinary messages, where the
  // parts survive as a list.
  return content != nullptr && is_text_content(*content) ? SystemItem::Message : SystemItem::None;
}

bool is_system_item(const json::Value& item) { return system_item_kind(item) != SystemItem::None; }

std::optional<json::Value> take_system_item(json::Value& item) {
  json::Value converted;
  switch (system_item_kind(item)) {
    case SystemItem::None:
      return std::nullopt;
    case SystemItem::BarePart:
      // The item is copied into a one-part list, so its own role node is still there to be reused
      // below.
      converted = content_to_chat_content(json::Value::array({item}));
      break;
    case SystemItem::Message:
      // The Message kind implies that "content" is present, so the pointer is not null here.
      converted = take_chat_content(*find_key(item, "content"));
      break;
  }
  return json::make_object(
      {{"role", reuse_text(item, "role", "system")}, {"content", std::move(converted)}});
}

}  // namespace

// Writes the queued calls into the message list, either onto a directly preceding assistant
// message without calls or into a new assistant message. Pending reasoning goes with them, and the
// assistant index is set to the message that took them.
void flush_pending_tool_calls(InputConversionState& st) {
  if (st.pending_tool_calls.empty()) {
    return;
  }
  json::Value calls = json::Value::array();
  calls.get_ref<json::Value::array_t&>().reserve(st.pending_tool_calls.size());
  for (auto& c : st.pending_tool_calls) {
    calls.push_back(std::move(c));
  }
  st.pending_tool_calls.clear();
  for (std::size_t i = st.messages.size(); i > 0; --i) {
    json::Value& m = st.messages[i - 1];
    // System texts do not separate an assistant text from its calls: with assistant, system, call
    // the calls join the assistant message and the system message stays after it.
    if (is_system_text_message(m)) {
      continue;
    }
    const json::Value* existing = m.is_object() ? find_key(m, "tool_calls") : nullptr;
    // An assistant message that already has calls is not extended, because its results may already
    // follow it. The search then stops and a new message is made.
    if (role_is(m, "assistant") &&
        !(existing != nullptr && existing->is_array() && !existing->empty())) {
      m["tool_calls"] = std::move(calls);
      // The assistant text may have brought the same reasoning as the calls, so the texts are
      // merged by paragraph rather than appended.
      merge_reasoning_content(m, st.pending_reasoning);
      st.last_assistant_index = i - 1;
      return;
    }
    break;
  }
  // Media from earlier outputs has to go out before the new assistant message, or it would stand
  // between these calls and their results.
  push_user_media_message(st.messages, st.pending_media);
  json::Value message = json::make_object(
      {{"role", "assistant"}, {"content", json::Value()}, {"tool_calls", std::move(calls)}}, 1);
  attach_pending_reasoning(message, st.pending_reasoning);
  // Taken before the push, so it is the index the new message gets.
  st.last_assistant_index = st.messages.size();
  st.messages.push_back(std::move(message));
}

// Converts one item or stores it in the state for a later one. The order of the checks matters:
// calls, outputs and compaction items are recognised by type first, then system items, then bare
// parts, and what remains is treated as a message if it has a role or content.
void convert_input_item(json::Value& item, InputConversionState& st) {
  if (!item.is_object()) {
    // A flush can push waiting media out as a user message, so an item that is dropped triggers
    // one only when there is no such media.
    if (st.pending_media.empty()) {
      flush_pending_tool_calls(st);
    }
    st.dropped.add("non-object input item");
    return;
  }
  const std::string* type_ptr = find_text(item, "type");
  const std::string_view type = type_ptr != nullptr ? std::string_view(*type_ptr) : "";
  if (text_is(type, "reasoning")) {
    // The text waits for the assistant message or calls that follow. Several reasoning items in a
    // row are all kept, even when they repeat each other.
    append_pending_reasoning(st.pending_reasoning, reasoning_item_text(item), false);
    return;
  }
  if (text_is(type, "function_call") || text_is(type, "custom_tool_call") ||
      text_is(type, "tool_search_call")) {
    // Parallel calls often carry the same reasoning, and `once` keeps a single copy: two calls
    // that both say "look it up" leave that text in the pending reasoning one time.
    append_pending_reasoning(st.pending_reasoning, chat_reasoning_text(item), true);
    // Custom calls' arguments are always one object ({"input": ...}).
    bool object_arguments = true;
    json::Value call;
    if (text_is(type, "function_call")) {
      call = function_call_to_chat_tool_call(item, st.tool_context, object_arguments);
    } else if (text_is(type, "custom_tool_call")) {
      call = custom_tool_call_to_chat_tool_call(item, st.tool_context);
    } else {
      const json::Value* args = find_key(item, "arguments");
      // A string counts as not an object even when its text is a JSON object, because the tool
      // search call writes it as a quoted JSON string.
      object_arguments = args == nullptr || args->is_object();
      call = tool_search_call_to_chat_tool_call(item);
    }
    // The flag only ever goes from false to true within a request, since one doubtful call is
    // enough to need the repair.
    st.unsure_call_arguments = st.unsure_call_arguments || !object_arguments;
    copy_extra_content(call, item);
    // The call's id is the item's own (call_id, else id), which stays in place.
    const json::Value* id = find_key(item, "call_id");
    if (id == nullptr) {
      id = find_key(item, "id");
    }
    if (id != nullptr && id->is_string() && !id->get_ref<const std::string&>().empty()) {
      // From now on an output with this id is paired with the call; without the entry it would be
      // taken for an orphan.
      st.known_call_ids.insert(id->get_ref<const std::string&>());
    }
    // The call waits in the queue so that a run of calls ends up in one assistant message.
    st.pending_tool_calls.push_back(std::move(call));
    return;
  }
  if (text_is(type, "additional_tools")) {
    // The item gives no message, flushes nothing and is not counted as dropped.
    return;
  }
  if (text_is(type, "function_call_output")) {
    // For a function the tool message carries the output alone. The other two output types below
    // send the JSON of the whole item.
    tool_output_road(item, false, st);
    return;
  }
  if (text_is(type, "custom_tool_call_output") || text_is(type, "tool_search_output")) {
    tool_output_road(item, true, st);
    return;
  }
  if (text_is(type, "compaction") || text_is(type, "compaction_summary") ||
      text_is(type, "context_compaction")) {
    if (auto text = rewriters::compacted_history_placeholder(item)) {
      json::Value made = rewriters::compaction_input_item(*text);
      // The replacement goes through this function again as an ordinary input item, so it flushes
      // calls and settles reasoning like any other. An item without a placeholder text adds
      // nothing.
      convert_input_item(made, st);
    }
    return;
  }
  if (text_is(type, "compaction_trigger")) {
    json::Value made = rewriters::compaction_input_item(rewriters::kCompactionPrompt);
    convert_input_item(made, st);
    return;
  }
  const bool bare_part = text_is(type, "input_text") || text_is(type, "input_file") ||
                         text_is(type, "input_image") || text_is(type, "input_audio");
  // A system message leaves waiting media, pending reasoning and the assistant index as they are,
  // so it can stand inside a tool exchange without ending it. When the result is none the item is
  // untouched and can still be read below.
  if (auto system = take_system_item(item)) {
    flush_pending_tool_calls(st);
    st.messages.push_back(std::move(*system));
    return;
  }
  if (bare_part) {
    // Calls first, then media, then the new message: the media belongs to results that are already
    // in the list, and the new message must not come between them.
    flush_pending_tool_calls(st);
    push_user_media_message(st.messages, st.pending_media);
    const std::string* raw_role = find_text(item, "role");
    std::string role = raw_role != nullptr ? chat_role(*raw_role) : "user";
    json::Value message = json::make_object(
        {{"role", role}, {"content", content_to_chat_content(json::Value::array({item}))}}, 1);
    if (text_is(role, "assistant")) {
      attach_pending_reasoning(message, st.pending_reasoning);
    } else {
      attach_reasoning_to_last_assistant(st.messages, st.last_assistant_index,
                                         st.pending_reasoning);
    }
    add_message(std::move(message), st);
    return;
  }
  // An item with neither role nor content cannot be a message. It is counted under its type, or as
  // "untyped input item" when it has none.
  if (!item.contains("role") && !item.contains("content")) {
    if (st.pending_media.empty()) {
      flush_pending_tool_calls(st);
    }
    st.dropped.add(type.empty() ? std::string_view("untyped input item") : type);
    return;
  }
  flush_pending_tool_calls(st);
  push_user_media_message(st.messages, st.pending_media);
  // An unknown type still arrives here as a message if it has a role or content. The conversion
  // runs before add_message updates the assistant index, as the reasoning of the previous
  // assistant message depends on that.
  add_message(message_item_to_chat(item, st), st);
}

// ---- Clean-up passes --------------------------------------------------------------------

bool is_deepseek_model(std::string_view model) {
  // Only the part after the last slash is tested, in lower case: "vendor/DeepSeek-Chat" matches as
  // "deepseek-chat", while "deepseekcoder" does not, because the name must be exactly "deepseek"
  // or go on with a hyphen.
  if (auto slash = model.rfind('/'); slash != std::string_view::npos) {
    model.remove_prefix(slash + 1);
  }
  const std::string lower = core::ascii_lower(model);
  return text_is(lower, "deepseek") || lower.starts_with("deepseek-");
}

namespace {

bool is_empty_content(const json::Value* content) {
  return content == nullptr || content->is_null() ||
         (content->is_string() && content->get_ref<const std::string&>().empty()) ||
         (content->is_array() && content->empty());
}

// Folds content, reasoning and tool calls of a later assistant message into an earlier one. Other
// members of the later message are not carried over.
void merge_into_anchor(json::Value& anchor, json::Value& message) {
  json::Value content;
  if (json::Value* c = find_key(message, "content")) {
    content = std::move(*c);
  }
  if (!is_empty_content(&content)) {
    json::Value* mine = find_key(anchor, "content");
    if (is_empty_content(mine)) {
      // An anchor that only held calls has null content, which is replaced rather than joined.
      anchor["content"] = std::move(content);
    } else if (mine->is_string() && content.is_string()) {
      mine->get_ref<std::string&>().append("\n").append(content.get_ref<const std::string&>());
    } else {
      // When either side is not a string, both become lists of parts and the anchor's parts come
      // first. Two strings are joined with a single line feed above.
      json::Value merged = content_to_parts(std::move(*mine));
      for (auto& p : content_to_parts(std::move(content))) {
        merged.push_back(std::move(p));
      }
      *mine = std::move(merged);
    }
  }
  if (const std::string* r = find_text(message, "reasoning_content")) {
    // merge_reasoning_content consumes what it is given, so it gets a copy. Paragraphs the anchor
    // already has are not added again.
    std::optional<std::string> pending = *r;
    merge_reasoning_content(anchor, pending);
  }
  if (json::Value* calls = find_key(message, "tool_calls"); calls != nullptr && calls->is_array()) {
    json::Value& into = anchor["tool_calls"];
    if (!into.is_array()) {
      into = json::Value::array();
    }
    for (auto& c : *calls) {
      into.push_back(std::move(c));
    }
  }
}

// Adds the ids of an assistant message's tool calls to the calls still open (a set of ids or of
// views of them).
template <class Ids>
void add_call_ids(const json::Value& m, Ids& open) {
  if (const json::Value* calls = find_key(m, "tool_calls"); calls && calls->is_array()) {
    for (const auto& c : *calls) {
      if (const std::string* id = string_member(c, "id"); id && !id->empty()) {
        open.insert(*id);
      }
    }
  }
}

// True when merge_deepseek_assistants would merge a message: an assistant message meets an
// assistant message whose calls are still open. Read only, so the ids are looked at in place.
bool deepseek_merge_needed(const json::Value& messages) {
  // This walk mirrors merge_deepseek_assistants, and the two must change together. After calls a
  // and b, a result for a alone and then an assistant message mean a merge. Had both results
  // arrived, or had a user or system message intervened, nothing would be merged.
  ViewSet open;
  bool merging = false;
  for (const auto& m : messages) {
    const std::string* role = string_member(m, "role");
    if (role == nullptr) {
      open.clear();
      merging = false;
    } else if (text_is(*role, "assistant")) {
      add_call_ids(m, open);
      if (merging) {
        return true;
      }
      merging = !open.empty();
    } else if (text_is(*role, "tool")) {
      if (const std::string* id = find_text(m, "tool_call_id")) {
        open.erase(*id);
      }
      merging = merging && !open.empty();
    } else {
      open.clear();
      merging = false;
    }
  }
  return false;
}

// While calls of an assistant message are still unanswered, later assistant messages are folded
// into it. The tool results keep their places, so the calls still precede them.
void merge_deepseek_assistants(json::Value& messages) {
  if (!deepseek_merge_needed(messages)) {
    return;
  }
  json::Value out = json::Value::array();
  std::set<std::string, std::less<>> open;
  bool merging = false;
  // An index rather than a reference, because `out` grows and may move its elements.
  std::size_t anchor = 0;
  for (auto& m : messages) {
    const std::string* role = string_member(m, "role");
    if (role == nullptr) {
      open.clear();
      merging = false;
      out.push_back(std::move(m));
    } else if (text_is(*role, "assistant")) {
      // The ids must be collected before the merge, which moves the calls out of this message.
      add_call_ids(m, open);
      if (merging) {
        merge_into_anchor(out[anchor], m);
      } else {
        out.push_back(std::move(m));
        if (!open.empty()) {
          merging = true;
          anchor = out.size() - 1;
        }
      }
    } else if (text_is(*role, "tool")) {
      if (const std::string* id = find_text(m, "tool_call_id")) {
        open.erase(*id);
      }
      // The merge ends with the last open call. An assistant message after that point stands on
      // its own again.
      merging = merging && !open.empty();
      out.push_back(std::move(m));
    } else {
      open.clear();
      merging = false;
      out.push_back(std::move(m));
    }
  }
  messages = std::move(out);
}

// Gives assistant messages with calls the text "tool call" when they have no reasoning or a blank
// one. Messages without calls are left alone.
void add_reasoning_placeholders(json::Value& messages) {
  for (auto& m : messages) {
    const json::Value* calls = role_is(m, "assistant") ? find_key(m, "tool_calls") : nullptr;
    if (calls == nullptr || !calls->is_array() || calls->empty()) {
      continue;
    }
    const std::string* r = find_text(m, "reasoning_content");
    if (r == nullptr || is_blank(*r)) {
      set_member(m, "reasoning_content", "tool call");
    }
  }
}

void drop_reasoning_content(json::Value& messages) {
  std::size_t dropped = 0;
  for (auto& m : messages) {
    if (role_is(m, "assistant") && json::remove_member(m, "reasoning_content")) {
      ++dropped;
    }
  }
  if (dropped > 0) {
    TLOG_DEBUG(kCodexChatTarget,
               "[Codex Chat] Dropped reasoning_content from {} assistant message(s)", dropped);
  }
}

// True when the next message after `i` that is not a system text is a user message.
bool user_follows(const json::Value::array_t& list, std::size_t i) {
  for (std::size_t j = i + 1; j < list.size(); ++j) {
    // Further system texts are looked past, so several in a row before a user message all get the
    // same answer. At the end of the list the answer is false.
    if (!is_system_text_message(list[j])) {
      return role_is(list[j], "user");
    }
  }
  return false;
}

// True when the message is exactly {"role": ..., "content": ...}, in that order.
bool is_role_and_content(const json::Value& m) {
  if (!m.is_object()) {
    return false;
  }
  const auto& members = m.get_ref<const json::Value::object_t&>();
  return members.size() == 2 && members.begin()->first == "role" &&
         std::next(members.begin())->first == "content";
}

// System texts are gathered into one system message at the start (blank ones dropped), except
// those that stand after other messages and before a user message: they become user messages.
// Done in place; the first gathered message, when it is just a role and a text, carries the
// gathered text.
void consolidate_system_messages(json::Value& messages) {
  // Anything but an array is replaced by an empty list, so the result has a list of messages in
  // any case.
  if (!messages.is_array()) {
    messages = json::Value::array();
    return;
  }
  auto& list = messages.get_ref<json::Value::array_t&>();
  const std::size_t n = list.size();
  json::Value head;  // the first gathered message
  // Points to the text inside `head`, so `head` must stay where it is until the gathering is done.
  std::string* gathered = nullptr;
  bool kept_other = false;
  std::size_t w = 0;
  // For system A, user U, system B, assistant X, system C, user V: A and B are gathered because no
  // user message follows B directly, and C stands before V. The result is system "A\n\nB", U, X,
  // user C, V.
  for (std::size_t i = 0; i < n; ++i) {
    if (!is_system_text_message(list[i])) {
      kept_other = true;
      // `w` never runs ahead of `i`, so only slots already dealt with are overwritten. Equal
      // indexes are skipped to avoid moving a message onto itself.
      if (w != i) {
        list[w] = std::move(list[i]);
      }
      ++w;
      continue;
    }
    std::string& text = find_key(list[i], "content")->get_ref<std::string&>();
    if (is_blank(text)) {
      continue;
    }
    // Leading system texts are gathered even right before the first user message, since nothing
    // else has been kept yet. The look ahead reads messages beyond `i`, which have not been moved.
    if (kept_other && user_follows(list, i)) {
      json::Value user;
      if (is_role_and_content(list[i])) {
        user = std::move(list[i]);
        find_key(user, "role")->get_ref<std::string&>() = "user";
      } else {
        user = json::make_object({{"role", "user"}, {"content", std::move(text)}});
      }
      // The message went through `user` first because `w` can equal `i`, in which case the slot
      // written is the one just read.
      list[w++] = std::move(user);
    } else if (gathered == nullptr) {
      head = std::move(list[i]);
      gathered = &find_key(head, "content")->get_ref<std::string&>();
    } else {
      gathered->append("\n\n").append(text);
    }
  }
  // What stands from `w` on has been moved forward or gathered; blank system texts go here.
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(w), list.end());
  if (gathered != nullptr) {
    // A first message with further members or another order is rebuilt, so the gathered message
    // holds exactly a role and a content.
    if (!is_role_and_content(head) || *find_text(head, "role") != "system") {
      head = json::make_object({{"role", "system"}, {"content", std::move(*gathered)}});
    }
    list.insert(list.begin(), std::move(head));
  }
}

void drop_empty_user_messages(json::Value& messages) {
  if (!messages.is_array()) {
    return;
  }
  auto& list = messages.get_ref<json::Value::array_t&>();
  const std::size_t before = list.size();
  models::drop_empty_user_messages(list);
  if (const std::size_t dropped = before - list.size(); dropped > 0) {
    TLOG_DEBUG(kCodexChatTarget, "[Codex Chat] Dropped {} empty user message(s)", dropped);
  }
}

}  // namespace

// The order matters. Merging comes before the placeholders, or "tool call" would be merged into
// real reasoning as a paragraph. Dropping comes after them and so removes placeholders too. System
// texts are gathered while the messages around them are still in place.
void clean_up_chat_messages(json::Value& messages, std::string_view model,
                            bool keep_reasoning_content) {
  if (is_deepseek_model(model)) {
    merge_deepseek_assistants(messages);
  }
  add_reasoning_placeholders(messages);
  if (!keep_reasoning_content) {
    drop_reasoning_content(messages);
  }
  consolidate_system_messages(messages);
  drop_empty_user_messages(messages);
}

// ---- Reasoning parameters ---------------------------------------------------------------

ChatReasoningPlan plan_chat_reasoning(bool has_reasoning, bool reasoning_is_null, bool has_effort,
                                      std::optional<std::string_view> effort_string,
                                      std::string_view model,
                                      const ChatReasoningSettings* settings) {
  ChatReasoningPlan plan;
  // Without settings there is no thinking switch. The effort is passed on as the client gave it,
  // and only for a reasoning model.
  if (settings == nullptr) {
    if (has_effort && is_reasoning_model(model)) {
      plan.effort = ChatReasoningPlan::Effort::Requested;
    }
    return plan;
  }
  // Three states: on, off, and not mentioned. An effort text decides first, with "off", "disabled"
  // and "none" meaning off. Otherwise a "reasoning" member means on unless it is null. Without
  // either the plan stays as it started and nothing is written.
  std::optional<bool> on;
  if (effort_string) {
    const std::string_view e = trim_text(*effort_string);
    on = !(core::ascii_iequals(e, "off") || core::ascii_iequals(e, "disabled") ||
           core::ascii_iequals(e, "none"));
  } else if (has_reasoning) {
    on = !reasoning_is_null;
  }
  if (!on) {
    return plan;
  }
  plan.on = *on;
  const models::CodexChatReasoningConfig& c = settings->config;
  const bool thinking = c.supports_thinking.value_or(false);
  const bool effort_ok = c.supports_effort.value_or(false);
  // The configured parameter names, trimmed, ASCII case ignored.
  auto param = [](const std::optional<std::string>& p, std::string_view fallback) {
    return p ? trim_text(*p) : fallback;
  };
  // A configured name other than these three selects no switch, even when thinking is supported.
  if (thinking || effort_ok) {
    const std::string_view t = param(c.thinking_param, "thinking");
    if (core::ascii_iequals(t, "thinking")) {
      plan.thinking = ChatReasoningPlan::Switch::Thinking;
    } else if (core::ascii_iequals(t, "enable_thinking")) {
      plan.thinking = ChatReasoningPlan::Switch::EnableThinking;
    } else if (core::ascii_iequals(t, "reasoning_split")) {
      plan.thinking = ChatReasoningPlan::Switch::ReasoningSplit;
    }
  }
  const std::string_view e = param(c.effort_param, "reasoning_effort");
  // Of the effort forms only the nested one can say off, as {"effort": "none"}. With the flat
  // parameter the switch chosen above has to carry it alone. This branch does not ask whether
  // effort is supported.
  if (!*on) {
    if (core::ascii_iequals(e, "reasoning.effort")) {
      plan.effort = ChatReasoningPlan::Effort::Nested;
      plan.effort_text = "none";
    }
    return plan;
  }
  // Reasoning may be on without an effort text, for example with an empty "reasoning" object. The
  // plan then holds at most the switch.
  if (!effort_ok || !effort_string) {
    return plan;
  }
  auto mapped =
      map_reasoning_effort(*effort_string, c.effort_value_mode,
                           settings->supported_efforts ? &*settings->supported_efforts : nullptr);
  // An effort that cannot be mapped is left out, while the thinking switch already set stays.
  if (!mapped) {
    return plan;
  }
  if (core::ascii_iequals(e, "reasoning_effort")) {
    plan.effort = ChatReasoningPlan::Effort::Flat;
    plan.effort_text = std::move(*mapped);
  } else if (core::ascii_iequals(e, "reasoning.effort")) {
    plan.effort = ChatReasoningPlan::Effort::Nested;
    plan.effort_text = std::move(*mapped);
  }
  return plan;
}

// Reads the reasoning members of the request and writes what plan_chat_reasoning decided.
// "reasoning" is not among the members convert_request moves out, so it is still whole at this
// point.
void apply_chat_reasoning(json::Value& result, const json::Value& request, std::string_view model,
                          const ChatReasoningSettings* settings) {
  const json::Value* reasoning_member = find_key(request, "reasoning");
  const json::Value* effort =
      reasoning_member != nullptr ? find_key(*reasoning_member, "effort") : nullptr;
  std::optional<std::string_view> effort_string;
  if (effort != nullptr && effort->is_string()) {
    effort_string = effort->get_ref<const std::string&>();
  }
  ChatReasoningPlan plan = plan_chat_reasoning(
      reasoning_member != nullptr, reasoning_member != nullptr && reasoning_member->is_null(),
      effort != nullptr, effort_string, model, settings);
  switch (plan.thinking) {
    case ChatReasoningPlan::Switch::None:
      break;
    case ChatReasoningPlan::Switch::Thinking:
      set_member(result, "thinking",
                 json::make_object({{"type", plan.on ? "enabled" : "disabled"}}));
      break;
    case ChatReasoningPlan::Switch::EnableThinking:
      set_member(result, "enable_thinking", plan.on);
      break;
    case ChatReasoningPlan::Switch::ReasoningSplit:
      set_member(result, "reasoning_split", plan.on);
      break;
  }
  switch (plan.effort) {
    case ChatReasoningPlan::Effort::None:
      break;
    case ChatReasoningPlan::Effort::Requested:
      // The value is copied as it is, even when it is not a string. This plan is made only when
      // the request has an effort, so the pointer is set.
      set_member(result, "reasoning_effort", *effort);
      break;
    case ChatReasoningPlan::Effort::Flat:
      set_member(result, "reasoning_effort", std::move(plan.effort_text));
      break;
    case ChatReasoningPlan::Effort::Nested:
      set_member(result, "reasoning", json::make_object({{"effort", std::move(plan.effort_text)}}));
      break;
  }
}

// ---- The request ------------------------------------------------------------------------

namespace {

// The request members the conversion reads, found in one pass over the request.
constexpr std::array<std::string_view, 24> kRequestKeys = {"model",
                                                           "instructions",
                                                           "input",
                                                           "max_output_tokens",
                                                           "max_tokens",
                                                           "max_completion_tokens",
                                                           "temperature",
                                                           "top_p",
                                                           "stream",
                                                           "tool_choice",
                                                           "frequency_penalty",
                                                           "logit_bias",
                                                           "logprobs",
                                                           "metadata",
                                                           "n",
                                                           "parallel_tool_calls",
                                                           "presence_penalty",
                                                           "response_format",
                                                           "seed",
                                                           "service_tier",
                                                           "stop",
                                                           "stream_options",
                                                           "top_logprobs",
                                                           "user"};

// Runs at compile time only, so a misspelt key reaches the throw and stops the build instead of
// giving a wrong index at run time.
consteval std::size_t request_key(std::string_view key) {
  for (std::size_t i = 0; i < kRequestKeys.size(); ++i) {
    if (kRequestKeys[i] == key) {
      return i;
    }
  }
  throw "not a request key";
}

// The result runs parallel to kRequestKeys, with null for absent members. The pointers lead into
// the request and go stale as soon as a member is added to it or removed.
std::array<json::Value*, kRequestKeys.size()> request_members(json::Value& request) {
  std::array<json::Value*, kRequestKeys.size()> found{};
  for (auto& [key, value] : request.get_ref<json::Value::object_t&>()) {
    for (std::size_t i = 0; i < kRequestKeys.size(); ++i) {
      // The first of two equal keys wins, as a filled slot is not overwritten. Comparing sizes
      // first spares most text comparisons.
      if (found[i] == nullptr && key.size() == kRequestKeys[i].size() &&
          std::string_view(key) == kRequestKeys[i]) {
        found[i] = &value;
        break;
      }
    }
  }
  return found;
}

// `chat_tools` is the context's tool list, or a copy of it when the context is the caller's.
json::Value convert_request(json::Value request, const ToolContext& context, json::Value chat_tools,
                            const ChatReasoningSettings* reasoning, bool keep_reasoning_content,
                            DropTally& dropped) {
  // A request that is not an object gives just {"messages": []}.
  if (!request.is_object()) {
    json::Value result = json::object_with_room(1);
    json::append_member(result, "messages", json::Value::array());
    return result;
  }
  // The request is ours: members the result takes are moved out of it (the pointers stay
  // good: nothing is added to the request or taken from it).
  const auto members = request_members(request);
  // Room for every member the result can get: those of the request it takes, the messages,
  // the tools, two reasoning members and the stream options. Exact room matters: blocks above
  // 1 KiB skip the allocator's thread cache (app/allocator_conf.cpp).
  std::size_t room = 6;
  for (const json::Value* m : members) {
    room += m != nullptr ? 1 : 0;
  }
  json::Value result = json::object_with_room(room);
  json::Value* const model_value = members[request_key("model")];
  // The model text is copied before its node moves into the result, because the passes below still
  // need it. A model that is not a string is passed on but counts as empty here.
  const std::string model = model_value != nullptr && model_value->is_string()
                                ? model_value->get_ref<const std::string&>()
                                : std::string();
  if (json::Value* m = model_value) {
    json::append_member(result, "model", std::move(*m));
  }

  InputConversionState st(context, dropped);
  // The instructions' own node when they are a text.
  json::Value instructions;
  if (json::Value* ins = members[request_key("instructions")]) {
    if (ins->is_string()) {
      instructions = std::move(*ins);
    } else if (ins->is_array()) {
      instructions = join_paragraphs(content_part_texts(*ins));
    }
  }
  json::Value* input = members[request_key("input")];
  // Room for a message per item and the instructions, so that the list grows once.
  st.messages.get_ref<json::Value::array_t&>().reserve(
      1 + (input != nullptr && input->is_array() ? input->size() : 1));
  // Instructions become the first message; an empty text adds none.
  if (instructions.is_string() && !instructions.get_ref<const std::string&>().empty()) {
    st.messages.push_back(
        json::make_object({{"role", "system"}, {"content", std::move(instructions)}}));
  }
  if (input != nullptr) {
    if (input->is_string()) {
      st.messages.push_back(json::make_object({{"role", "user"}, {"content", std::move(*input)}}));
    } else if (input->is_array()) {
      for (auto& item : input->get_ref<json::Value::array_t&>()) {
        const std::string* type = string_member(item, "type");
        const bool output = type != nullptr && (text_is(*type, "function_call_output") ||
                                                text_is(*type, "custom_tool_call_output") ||
                                                text_is(*type, "tool_search_output"));
        // Orphans wait until an item comes that is neither an output nor a system message. Writing
        // them at once would put a user message between the results of one assistant message.
        if (!output && !st.orphan_outputs.empty() && !is_system_item(item)) {
          orphan_tool_outputs_to_user_messages(st.messages, std::exchange(st.orphan_outputs, {}));
        }
        convert_input_item(item, st);
      }
    } else if (input->is_object()) {
      // A single object is treated as a list of one item.
      convert_input_item(*input, st);
    }
    // What is still waiting goes out in this order: orphans, media, calls, then reasoning. The
    // flush takes the pending reasoning for its own message, so the last step only has text to
    // place when no calls were queued.
    orphan_tool_outputs_to_user_messages(st.messages, std::exchange(st.orphan_outputs, {}));
    push_user_media_message(st.messages, st.pending_media);
    flush_pending_tool_calls(st);
    attach_reasoning_to_last_assistant(st.messages, st.last_assistant_index, st.pending_reasoning);
  }
  json::Value messages = std::move(st.messages);
  // Only calls whose arguments are not one object are repaired; none, nothing to look at.
  if (std::size_t repaired = st.unsure_call_arguments ? repair_invalid_tool_history(messages) : 0;
      repaired > 0) {
    TLOG_WARN(kCodexChatTarget,
              "[Codex Chat] Preserved {} malformed historical tool call(s) as text", repaired);
  }
  clean_up_chat_messages(messages, model, keep_reasoning_content);
  set_member(result, "messages", std::move(messages));

  if (json::Value* limit = members[request_key("max_output_tokens")]) {
    // An "o" followed by a digit, as in "o3-mini", selects "max_completion_tokens"; "gpt-4" gets
    // "max_tokens".
    const bool o_series =
        model.size() >= 2 && model[0] == 'o' && model[1] >= '0' && model[1] <= '9';
    set_member(result, o_series ? "max_completion_tokens" : "max_tokens", std::move(*limit));
  }
  // These come after the limit above, so an explicit "max_tokens" or "max_completion_tokens" in
  // the request replaces the value taken from "max_output_tokens" under the same name.
  for (std::size_t i : {request_key("max_tokens"), request_key("max_completion_tokens"),
                        request_key("temperature"), request_key("top_p"), request_key("stream")}) {
    if (json::Value* v = members[i]) {
      set_member(result, kRequestKeys[i], std::move(*v));
    }
  }
  apply_chat_reasoning(result, request, model, reasoning);
  const bool compaction = context.has_compaction_trigger;
  // A compaction turn is sent without tools, and the check further down then removes the tool
  // choice as well.
  if (!chat_tools.empty() && !compaction) {
    set_member(result, "tools", std::move(chat_tools));
  }
  if (json::Value* choice = members[request_key("tool_choice")]) {
    const std::string* type = string_member(*choice, "type");
    // The flat {"type": "function", "name": "f"} becomes {"type": "function", "function": {"name":
    // "f"}}, with custom tools and tool search also written as functions. Other choices, such as
    // the text "auto", pass unchanged.
    if (type != nullptr &&
        (text_is(*type, "function") || text_is(*type, "custom") || text_is(*type, "tool_search"))) {
      std::string name = "tool_search";
      if (!text_is(*type, "tool_search")) {
        const std::string* n = find_text(*choice, "name");
        const std::string* ns =
            text_is(*type, "function") ? find_text(*choice, "namespace") : nullptr;
        std::optional<std::string_view> space;
        if (ns != nullptr) {
          space = *ns;
        }
        // The name goes through the same mapping as the calls in the history, so that a choice and
        // a replayed call of one tool carry the same name.
        name = chat_tool_name_for_call(context, n != nullptr ? *n : "", space);
      }
      set_member(result, "tool_choice",
                 json::make_object({{"type", "function"},
                                    {"function", json::make_object({{"name", std::move(name)}})}}));
    } else {
      set_member(result, "tool_choice", std::move(*choice));
    }
  }
  // The keys from "frequency_penalty" on are the rest of the list, in its order.
  for (std::size_t i = request_key("frequency_penalty"); i < kRequestKeys.size(); ++i) {
    // A compaction turn leaves out the response format, as it does the tools.
    if (compaction && i == request_key("response_format")) {
      continue;
    }
    if (json::Value* v = members[i]) {
      set_member(result, kRequestKeys[i], std::move(*v));
    }
  }
  // "stream_options" goes only when removing this one member emptied it. An object that arrived
  // empty stays, because the removal then reports false.
  if (json::Value* options = find_key(result, "stream_options");
      options != nullptr && options->is_object() &&
      json::remove_member(*options, "reasoning_summary_delivery") && options->empty()) {
    json::remove_member(result, "stream_options");
  }
  // Looks at the finished result, so it covers both a request without tools and a compaction turn.
  // A tool choice or parallel flag is not sent without a tool list.
  const json::Value* tools = find_key(result, "tools");
  if (tools == nullptr || !tools->is_array() || tools->empty()) {
    json::remove_member(result, "tool_choice");
    json::remove_member(result, "parallel_tool_calls");
  }
  ensure_stream_usage(result);
  // The pointers in `members` lead nowhere from here on.
  release_value(request);
  return result;
}

}  // namespace

// Here the context is built for this call alone, so its tool list can be moved out. The rest of
// the context is still used to map tool names.
json::Value responses_to_chat_request(json::Value request, const ChatReasoningSettings* reasoning,
                                      bool keep_reasoning_content, DropTally& dropped) {
  ToolContext context = take_tool_context(request);
  json::Value tools = std::move(context.chat_tools);
  return convert_request(std::move(request), context, std::move(tools), reasoning,
                         keep_reasoning_content, dropped);
}

// For a caller that has already built the context and keeps it, for instance to use the same name
// mapping again. The context is only read.
json::Value responses_to_chat_request(json::Value request, const ToolContext& context,
                                      const ChatReasoningSettings* reasoning,
                                      bool keep_reasoning_content, DropTally& dropped) {
  return convert_request(std::move(request), context, context.chat_tools, reasoning,
                         keep_reasoning_content, dropped);
}

}  // namespace tallowby::proxy::converters

// ---- The repair of replayed tool calls (codex_chat_tool_history.hpp) -----------------

namespace tallowby::proxy::converters {

bool tool_arguments_are_valid(const json::Value* arguments) {
  // Missing arguments count as invalid, unlike in call_arguments_text, which writes "{}" for them.
  if (arguments == nullptr) {
    return false;
  }
  if (arguments->is_object()) {
    return true;
  }
  if (arguments->is_string()) {
    // Read without building the value: only whether the text is one JSON object matters.
    json::Reader reader(arguments->get_ref<const std::string&>());
    // The text must start with an object, be well formed throughout and have nothing after it: {}
    // passes, while [1], {"a": and {"a":1} x do not.
    return reader.peek() == json::Next::Object && reader.skip_value() && reader.finish();
  }
  return false;
}

// Adds text without losing what is there: a string is extended after a blank line and a list gets
// one more text part. Null, absent or other content is replaced by the text.
void append_text_to_content(json::Value& message, std::string_view text) {
  json::Value& content = message["content"];
  if (content.is_string()) {
    auto& s = content.get_ref<std::string&>();
    if (!s.empty()) {
      s += "\n\n";
    }
    s += text;
  } else if (content.is_array()) {
    content.push_back(json::make_object({{"type", "text"}, {"text", std::string(text)}}));
  } else {
    content = std::string(text);
  }
}

namespace {

// True when some assistant message holds a function call whose arguments are not an object:
// only then does the history change.
bool has_invalid_tool_call(const json::Value& messages) {
  for (const auto& message : messages.get_ref<const json::Value::array_t&>()) {
    const std::string* role = find_text(message, "role");
    const json::Value* calls =
        role != nullptr && text_is(*role, "assistant") ? find_key(message, "tool_calls") : nullptr;
    if (calls == nullptr || !calls->is_array()) {
      continue;
    }
    for (const auto& call : calls->get_ref<const json::Value::array_t&>()) {
      if (!call.is_object()) {
        continue;
      }
      const std::string* type = find_text(call, "type");
      // This must be the same condition by which repair_invalid_tool_history picks calls, because
      // a false answer here skips the repair altogether.
      if (type != nullptr && text_is(*type, "function") &&
          !tool_arguments_are_valid(json::find_pointer(call, "/function/arguments"))) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

// Replaces calls with invalid arguments by a description in the text of the same assistant
// message, and moves their results there too. Valid calls stay calls. The result is the number of
// calls rewritten.
std::size_t repair_invalid_tool_history(json::Value& messages) {
  if (!messages.is_array() || !has_invalid_tool_call(messages)) {
    return 0;
  }
  json::Value out = json::Value::array();
  out.get_ref<json::Value::array_t&>().reserve(messages.size());
  // Maps the id of a rewritten call to the index in `out` of the message that holds its
  // description.
  std::map<std::string, std::size_t, std::less<>> redirect;
  std::size_t count = 0;
  for (auto& message : messages) {
    const std::string* role = find_text(message, "role");
    json::Value* calls =
        role != nullptr && text_is(*role, "assistant") ? find_key(message, "tool_calls") : nullptr;
    if (calls != nullptr && calls->is_array()) {
      std::vector<std::string> texts;
      json::Value kept = json::Value::array();
      for (auto& call : *calls) {
        if (!call.is_object()) {
          kept.push_back(std::move(call));
          continue;
        }
        const std::string* id = find_text(call, "id");
        // A later call may use the same id again. Results after it belong to the new call, so the
        // old redirection has to go first.
        if (id != nullptr) {
          redirect.erase(*id);
        }
        const std::string* type = find_text(call, "type");
        const json::Value* arguments = json::find_pointer(call, "/function/arguments");
        if (type == nullptr || !text_is(*type, "function") || tool_arguments_are_valid(arguments)) {
          kept.push_back(std::move(call));
          continue;
        }
        if (id != nullptr && !id->empty()) {
          // The message is pushed after this loop, so the current size of `out` is the index it
          // will have.
          redirect[*id] = out.size();
        }
        const json::Value* name = json::find_pointer(call, "/function/name");
        texts.push_back(fmt::format(
            "[Historical tool call with invalid arguments; context only, not a new tool "
            "invocation]\nname: {}\ncall_id: {}\narguments: {}",
            name != nullptr && name->is_string() ? name->get<std::string>() : "<unknown>",
            id != nullptr ? *id : "<missing>", value_text(arguments)));
        ++count;
      }
      *calls = std::move(kept);
      if (!texts.empty()) {
        // An empty call list is removed rather than sent. `calls` points to nothing after that;
        // the texts below are independent strings.
        if (calls->empty()) {
          json::remove_member(message, "tool_calls");
        }
        for (const auto& t : texts) {
          append_text_to_content(message, t);
        }
      }
      out.push_back(std::move(message));
      continue;
    }
    // The result of a rewritten call would be a tool message without a call. Its content is
    // appended to the message describing the call, and the tool message itself is not copied to
    // `out`.
    if (role != nullptr && text_is(*role, "tool") && !redirect.empty()) {
      const std::string* call_id = find_text(message, "tool_call_id");
      if (call_id != nullptr) {
        if (auto it = redirect.find(*call_id); it != redirect.end()) {
          append_text_to_content(
              out[it->second],
              fmt::format("[Historical tool result for invalid call {}; context only]\n{}",
                          *call_id, value_text(find_key(message, "content"))));
          continue;
        }
      }
    }
    out.push_back(std::move(message));
  }
  messages = std::move(out);
  return count;
}

}  // namespace tallowby::proxy::converters
