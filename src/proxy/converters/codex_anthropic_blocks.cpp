// Small block conversions of the Codex-on-Anthropic road: media parts, function tools, the
// thinking replay text that carries a signed thinking block through Codex, tool outputs
// holding media.

#include <algorithm>

#include "core/unicode.hpp"
#include "models/base64_text.hpp"
#include "proxy/canonical_json.hpp"
#include "proxy/converters/codex_anthropic.hpp"
#include "proxy/converters/codex_chat_common.hpp"
#include "proxy/converters/text_is.hpp"
#include "proxy/converters/tool_media.hpp"

namespace tallowby::proxy::converters {
namespace {

// Media type and data of a data URL ("data:<type>[;...],<data>"); none without a comma.
std::optional<std::pair<std::string_view, std::string_view>> split_data_url(std::string_view url) {
  const auto comma = url.find(',');
  if (comma == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view header = url.substr(5, comma - 5);
  if (auto semi = header.find(';'); semi != std::string_view::npos) {
    header = header.substr(0, semi);
  }
  return std::pair{header, url.substr(comma + 1)};
}

json::Value base64_source(std::string_view media_type, std::string_view data) {
  return json::make_object(
      {{"type", "base64"}, {"media_type", std::string(media_type)}, {"data", std::string(data)}});
}

bool is_text_part_type(const std::string* type) {
  return type != nullptr && (*type == "text" || *type == "output_text" || *type == "input_text");
}

json::Value text_block(std::string text) {
  return json::make_object({{"type", "text"}, {"text", std::move(text)}});
}

}  // namespace

std::optional<json::Value> image_part_to_block(const json::Value& part) {
  const json::Value* image_url = json::find_member(part, "image_url");
  if (image_url == nullptr) {
    return std::nullopt;
  }
  const std::string* url = image_url->is_string() ? image_url->get_ptr<const std::string*>()
                                                  : json::find_string(*image_url, "url");
  if (url == nullptr || url->empty()) {
    return std::nullopt;
  }
  if (lowered_starts_with(*url, "data:")) {
    auto split = split_data_url(*url);
    if (!split) {
      return std::nullopt;
    }
    return json::make_object(
        {{"type", "image"}, {"source", base64_source(split->first, split->second)}});
  }
  if (lowered_starts_with(*url, "http://") || lowered_starts_with(*url, "https://")) {
    return json::make_object(
        {{"type", "image"}, {"source", json::make_object({{"type", "url"}, {"url", *url}})}});
  }
  return std::nullopt;
}

std::optional<json::Value> file_part_to_document_block(const json::Value& part) {
  if (!part.is_object()) {
    return std::nullopt;
  }
  json::Value source;
  const std::string* file_url = json::find_string(part, "file_url");
  const std::string* file_data = json::find_string(part, "file_data");
  if (file_url != nullptr &&
      (file_url->starts_with("http://") || file_url->starts_with("https://"))) {
    source = json::make_object({{"type", "url"}, {"url", *file_url}});
  } else if (file_data != nullptr && file_data->starts_with("data:")) {
    auto split = split_data_url(*file_data);
    if (!split || split->second.empty()) {
      return std::nullopt;
    }
    source = base64_source(split->first, split->second);
  } else {
    return std::nullopt;
  }
  json::Value block = json::make_object({{"type", "document"}, {"source", std::move(source)}}, 1);
  if (const std::string* name = json::find_string(part, "filename"); name && !name->empty()) {
    json::append_member(block, "title", *name);
  }
  return block;
}

std::optional<std::string> part_text(const json::Value& part) {
  if (!is_text_part_type(json::find_string(part, "type"))) {
    return std::nullopt;
  }
  const std::string* text = json::find_string(part, "text");
  if (text == nullptr) {
    return std::nullopt;
  }
  const std::string_view trimmed = core::trim_white_space(*text);
  return trimmed.empty() ? std::nullopt : std::optional<std::string>(trimmed);
}

std::optional<json::Value> function_tool_to_anthropic_tool(json::Value tool) {
  json::Value* function = json::find_member(tool, "function");
  if (function == nullptr || !function->is_object()) {
    return std::nullopt;
  }
  const std::string* raw_name = json::find_string(*function, "name");
  const std::string_view name = raw_name ? core::trim_white_space(*raw_name) : std::string_view();
  if (name.empty()) {
    return std::nullopt;
  }
  json::Value schema;
  if (json::Value* p = json::find_member(*function, "parameters");
      p != nullptr && p->is_object() && !p->empty()) {
    schema = std::move(*p);
  } else {
    schema = json::make_object({{"type", "object"}, {"properties", json::Value::object()}});
  }
  if (const std::string* type = json::find_string(schema, "type");
      type == nullptr || *type != "object") {
    set_member(schema, "type", "object");
  }
  // The tool is ours: its own name node carries the trimmed name.
  json::Value out = json::make_object(
      {{"name", reuse_text(*function, "name", name)}, {"input_schema", std::move(schema)}}, 1);
  if (json::Value* d = json::find_member(*function, "description");
      d != nullptr && d->is_string()) {
    json::append_member(out, "description", std::move(*d));
  }
  return out;
}

bool is_replayable_thinking_block(const json::Value& block) {
  const std::string* type = json::find_string(block, "type");
  if (type == nullptr) {
    return false;
  }
  const char* key = *type == "thinking"            ? "signature"
                    : *type == "redacted_thinking" ? "data"
                                                   : nullptr;
  const std::string* carried = key != nullptr ? json::find_string(block, key) : nullptr;
  return carried != nullptr && !carried->empty();
}

std::optional<std::string> encode_thinking_replay(const json::Value& block) {
  if (!is_replayable_thinking_block(block)) {
    return std::nullopt;
  }
  std::string out(kThinkingReplayPrefix);
  out += models::base64url_encode(json::dump_compact(block));
  return out;
}

std::optional<json::Value> decode_thinking_replay(std::string_view text) {
  if (!text.starts_with(kThinkingReplayPrefix)) {
    return std::nullopt;
  }
  text.remove_prefix(kThinkingReplayPrefix.size());
  if (text.find('=') != std::string_view::npos) {
    return std::nullopt;  // the encoder writes no padding
  }
  auto bytes = models::base64url_decode(text);
  if (!bytes) {
    return std::nullopt;
  }
  auto parsed = json::parse(*bytes);
  if (!parsed || !is_replayable_thinking_block(*parsed)) {
    return std::nullopt;
  }
  return std::move(*parsed);
}

std::optional<json::Value> thinking_block_to_reasoning_item(std::string id,
                                                            const json::Value& block) {
  auto replay = encode_thinking_replay(block);
  if (!replay) {
    return std::nullopt;
  }
  json::Value summary = json::Value::array();
  if (const std::string* t = json::find_string(block, "thinking"); t != nullptr && !t->empty()) {
    summary.push_back(json::make_object({{"type", "summary_text"}, {"text", *t}}));
  }
  return json::make_object({{"id", std::move(id)},
                            {"type", "reasoning"},
                            {"summary", std::move(summary)},
                            {"encrypted_content", std::move(*replay)}});
}

json::Value drop_empty_read_pages(std::string_view tool_name, json::Value input) {
  if (tool_name == "Read") {
    if (const std::string* pages = json::find_string(input, "pages"); pages && pages->empty()) {
      json::remove_member(input, "pages");
    }
  }
  return input;
}

std::string repair_read_arguments(std::string_view tool_name, std::string arguments) {
  if (tool_name != "Read") {
    return arguments;
  }
  auto parsed = json::parse(arguments);
  if (!parsed) {
    return arguments;
  }
  if (const std::string* pages = json::find_string(*parsed, "pages"); pages && pages->empty()) {
    parsed->erase("pages");  // the other keys keep their order
  }
  return json::dump_compact(*parsed);
}

std::optional<std::pair<json::Value, bool>> tool_output_media_blocks(const json::Value& output) {
  static const json::Value kPlaceholder =
      json::make_object({{"type", "input_text"}, {"text", kNativeMediaMarker}});
  // Most outputs carry no media: they are looked at in place, and copied only to be cut.
  if (!value_has_media(output, MediaTarget::Images)) {
    return std::nullopt;
  }
  json::Value copy = output;
  std::vector<json::Value> media;
  if (!extract_tool_media(copy, media, MediaTarget::Images, kPlaceholder, kNativeMediaMarker)) {
    return std::nullopt;
  }
  bool is_error = false;
  json::Value blocks = json::Value::array();
  auto add_text = [&](const std::string& text) {
    if (text == kToolResultErrorMarker) {
      is_error = true;
    } else {
      blocks.push_back(text_block(text));
    }
  };
  if (copy.is_string()) {
    const auto& s = copy.get_ref<const std::string&>();
    if (!s.empty()) {
      add_text(s);
    }
  } else if (copy.is_array()) {
    for (const auto& e : copy) {
      if (is_text_part_type(json::find_string(e, "type"))) {
        if (const std::string* t = json::find_string(e, "text")) {
          add_text(*t);
        }
      } else {
        blocks.push_back(text_block(canonical_json(e)));
      }
    }
  } else if (is_text_part_type(json::find_string(copy, "type"))) {
    if (const std::string* t = json::find_string(copy, "text")) {
      add_text(*t);
    }
  } else {
    blocks.push_back(text_block(canonical_json(copy)));
  }
  // The media go back as native image blocks, which a tool result may hold.
  for (auto& m : media) {
    if (auto block = image_part_to_block(m)) {
      blocks.push_back(std::move(*block));
    } else {
      blocks.push_back(text_block(canonical_json(m)));
    }
  }
  return std::pair{std::move(blocks), is_error};
}

}  // namespace tallowby::proxy::converters
