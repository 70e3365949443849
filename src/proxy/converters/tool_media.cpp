#include "proxy/converters/tool_media.hpp"

#include <fmt/format.h>

#include "core/unicode.hpp"
#include "proxy/canonical_json.hpp"
#include "proxy/converters/text_is.hpp"

namespace tallowby::proxy::converters {
namespace {

constexpr int kMaxDepth = 32;
constexpr std::size_t kInlineMediaBytes = 8192;
constexpr std::size_t kBareBase64Bytes = 16384;

bool is_blank(std::string_view s) { return trim_text(s).empty(); }

bool is_base64_image_data_url(std::string_view s) {
  const auto comma = s.find(',');
  if (comma == std::string_view::npos || comma + 1 == s.size()) {
    return false;
  }
  const std::string head = core::ascii_lower(s.substr(0, comma));
  return head.starts_with("data:image/") && head.ends_with(";base64");
}

// The URL of an `image_url` member given as a string or as an object with `url`.
const std::string* image_url_of(const json::Value& image_url) {
  if (image_url.is_string()) {
    return image_url.get_ptr<const std::string*>();
  }
  return find_text(image_url, "url");
}

json::Value image_part(json::Value image_url, const json::Value& part) {
  if (!image_url.contains("detail")) {
    if (const json::Value* d = find_key(part, "detail")) {
      image_url["detail"] = *d;
    }
  }
  if (const std::string* d = find_text(image_url, "detail"); d && text_is(*d, "original")) {
    image_url["detail"] = "auto";
  }
  return json::make_object({{"type", "image_url"}, {"image_url", std::move(image_url)}});
}

json::Value url_image(std::string url, const json::Value& part) {
  // Room for "detail": growing would copy the (large) URL.
  return image_part(json::make_object({{"url", std::move(url)}}, 1), part);
}

const json::Value* first_member(const json::Value& o,
                                std::initializer_list<std::string_view> keys) {
  for (auto k : keys) {
    if (const json::Value* v = json::find_member(o, k)) {
      return v;
    }
  }
  return nullptr;
}

std::optional<json::Value> anthropic_image(const json::Value& part) {
  if (const json::Value* source = json::find_object(part, "source")) {
    const json::Value* media_type = first_member(*source, {"media_type", "mime_type", "mimeType"});
    if (media_type != nullptr && media_type->is_string() &&
        !lowered_starts_with(media_type->get_ref<const std::string&>(), "image/")) {
      return std::nullopt;
    }
    if (const std::string* url = find_text(*source, "url"); url && !is_blank(*url)) {
      return url_image(*url, part);
    }
    if (const std::string* data = find_text(*source, "data"); data && !data->empty()) {
      if (lowered_starts_with(*data, "data:image/")) {
        return url_image(*data, part);
      }
      const std::string type = media_type != nullptr && media_type->is_string()
                                   ? media_type->get<std::string>()
                                   : std::string("image/png");
      return url_image(fmt::format("data:{};base64,{}", type, *data), part);
    }
  }
  const std::string* data = find_text(part, "data");
  const json::Value* mime = first_member(part, {"mimeType", "mime_type"});
  if (data != nullptr && !data->empty() && mime != nullptr && mime->is_string() &&
      lowered_starts_with(mime->get_ref<const std::string&>(), "image/")) {
    return url_image(fmt::format("data:{};base64,{}", mime->get<std::string>(), *data), part);
  }
  return std::nullopt;
}

std::optional<json::Value> chat_image(const json::Value& part, bool require_data_url) {
  const json::Value* image_url = find_key(part, "image_url");
  if (image_url == nullptr) {
    return std::nullopt;
  }
  const std::string* url = image_url_of(*image_url);
  if (url == nullptr || is_blank(*url) || (require_data_url && !lowered_starts_with(*url, "data:"))) {
    return std::nullopt;
  }
  return image_part(image_url->is_string() ? json::Value{{"url", *url}} : *image_url, part);
}

std::optional<json::Value> normalize_shape(const json::Value& part, MediaTarget target) {
  if (!part.is_object()) {
    return std::nullopt;
  }
  const json::Value* type = find_key(part, "type");
  if (type == nullptr || !type->is_string()) {
    return type == nullptr ? chat_image(part, true) : std::nullopt;
  }
  const auto& t = type->get_ref<const std::string&>();
  if (text_is(t, "image")) {
    return anthropic_image(part);
  }
  if (text_is(t, "image_url") || text_is(t, "input_image")) {
    return chat_image(part, false);
  }
  if (target != MediaTarget::ChatMedia) {
    return std::nullopt;
  }
  if (text_is(t, "input_file")) {
    if (auto file = input_file_to_chat_file(part)) {
      return json::Value{{"type", "file"}, {"file", std::move(*file)}};
    }
  }
  if (text_is(t, "input_audio")) {
    if (const json::Value* audio = json::find_object(part, "input_audio")) {
      return json::Value{{"type", "input_audio"}, {"input_audio", *audio}};
    }
  }
  return std::nullopt;
}

bool is_media_string(std::string_view s) {
  const auto trimmed = trim_text(s);
  return trimmed.size() >= kInlineMediaBytes && is_base64_image_data_url(trimmed);
}

// A text that holds a JSON object, array or string: only those can carry media, so other
// texts (prose, numbers) are not handed to the parser at all.
std::optional<json::Value> parse_json_text(const std::string& s) {
  const std::size_t first = s.find_first_not_of(" \t\n\r");
  if (first == std::string::npos || (s[first] != '{' && s[first] != '[' && s[first] != '"')) {
    return std::nullopt;
  }
  auto parsed = json::parse(s);
  if (!parsed) {
    return std::nullopt;
  }
  return std::move(*parsed);
}

bool is_base64_text(std::string_view s) {
  for (char c : s) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '/' || c == '=';
    if (!ok) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<json::Value> input_file_to_chat_file(const json::Value& part) {
  if (!part.is_object() || (!part.contains("file_id") && !part.contains("file_data"))) {
    return std::nullopt;
  }
  json::Value file = json::Value::object();
  for (const char* key : {"file_id", "file_data", "filename"}) {
    if (const json::Value* v = json::find_member(part, key)) {
      file[key] = *v;
    }
  }
  return file;
}

std::optional<json::Value> normalize_media_part(const json::Value& part, MediaTarget target) {
  auto media = normalize_shape(part, target);
  if (media && target == MediaTarget::InlineImages) {
    const std::string* url = find_text(media->at("image_url"), "url");
    if (url == nullptr || !is_base64_image_data_url(trim_text(*url))) {
      return std::nullopt;
    }
  }
  return media;
}

bool value_has_media(const json::Value& v, MediaTarget target, int depth) {
  if (depth > kMaxDepth) {
    return false;
  }
  if (v.is_object()) {
    if (normalize_media_part(v, target)) {
      return true;
    }
    const json::Value* content = find_key(v, "content");
    return content != nullptr && value_has_media(*content, target, depth + 1);
  }
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (is_media_string(s)) {
      return true;
    }
    auto parsed = parse_json_text(s);
    return parsed && value_has_media(*parsed, target, depth + 1);
  }
  if (v.is_array()) {
    for (const auto& e : v) {
      if (value_has_media(e, target, depth + 1)) {
        return true;
      }
    }
  }
  return false;
}

bool replace_media_parts(json::Value& v, std::vector<json::Value>& collected, MediaTarget target,
                         const json::Value& replacement, std::string_view marker, bool omit,
                         int depth) {
  if (depth > kMaxDepth) {
    return false;
  }
  if (v.is_object()) {
    if (auto media = normalize_media_part(v, target)) {
      collected.push_back(std::move(*media));
      v = replacement;
      return true;
    }
    auto it = v.find("content");
    return it != v.end() &&
           replace_media_parts(*it, collected, target, replacement, marker, omit, depth + 1);
  }
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (is_media_string(s)) {
      collected.push_back(
          json::Value{{"type", "image_url"}, {"image_url", {{"url", std::string(trim_text(s))}}}});
      v = std::string(marker);
      return true;
    }
    auto parsed = parse_json_text(s);
    if (!parsed ||
        !replace_media_parts(*parsed, collected, target, replacement, marker, omit, depth + 1)) {
      return false;
    }
    if (omit) {
      omit_inline_data(*parsed);
    }
    v = canonical_json(*parsed);
    return true;
  }
  bool found = false;
  if (v.is_array()) {
    for (auto& e : v) {
      found =
          replace_media_parts(e, collected, target, replacement, marker, omit, depth + 1) || found;
    }
  }
  return found;
}

bool extract_tool_media(json::Value& v, std::vector<json::Value>& collected, MediaTarget target,
                        const json::Value& replacement, std::string_view marker) {
  if (!replace_media_parts(v, collected, target, replacement, marker, true, 0)) {
    return false;
  }
  omit_inline_data(v);
  return true;
}

void omit_inline_data(json::Value& v) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    const auto trimmed = trim_text(s);
    if ((trimmed.size() >= kInlineMediaBytes && lowered_starts_with(trimmed, "data:")) ||
        (trimmed.size() >= kBareBase64Bytes && is_base64_text(trimmed))) {
      v = fmt::format("[tallowby: omitted {} bytes]", s.size());
    }
    return;
  }
  if (v.is_array() || v.is_object()) {
    for (auto& e : v) {
      omit_inline_data(e);
    }
  }
}

std::optional<std::pair<std::string, std::vector<json::Value>>> split_tool_result_media(
    const json::Value& content, std::string_view marker) {
  // Most tool results carry no media: they are looked at in place, and copied only to be cut.
  if (!value_has_media(content, MediaTarget::ChatMedia)) {
    return std::nullopt;
  }
  json::Value copy = content;
  return split_tool_result_media_in_place(copy, marker);
}

std::optional<std::pair<std::string, std::vector<json::Value>>> split_tool_result_media_in_place(
    json::Value& content, std::string_view marker) {
  // Made once for the usual marker: most tool results carry no media at all.
  static const json::Value kMovedMediaPart =
      json::make_object({{"type", "text"}, {"text", kMovedMediaMarker}});
  const json::Value other_part = marker == kMovedMediaMarker
                                     ? json::Value()
                                     : json::make_object({{"type", "text"}, {"text", marker}});
  const json::Value& replacement = marker == kMovedMediaMarker ? kMovedMediaPart : other_part;
  std::vector<json::Value> media;
  if (!extract_tool_media(content, media, MediaTarget::ChatMedia, replacement, marker)) {
    return std::nullopt;
  }
  std::string text = content.is_string() ? content.get<std::string>() : canonical_json(content);
  return std::pair{std::move(text), std::move(media)};
}

void tool_media_marker(std::vector<json::Value>& pending, std::string_view call_id,
                       std::vector<json::Value> media) {
  if (media.empty()) {
    return;
  }
  pending.push_back(
      json::Value{{"type", "text"},
                  {"text", fmt::format("[tallowby: media output of tool call {}]", call_id)}});
  for (auto& m : media) {
    pending.push_back(std::move(m));
  }
}

void push_user_media_message(json::Value& messages, std::vector<json::Value>& pending) {
  if (pending.empty()) {
    return;
  }
  json::Value content = json::Value::array();
  for (auto& p : pending) {
    content.push_back(std::move(p));
  }
  pending.clear();
  messages.push_back(json::Value{{"role", "user"}, {"content", std::move(content)}});
}

}  // namespace tallowby::proxy::converters
