#include "proxy/media_sanitizer.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "core/json_members.hpp"
#include "core/unicode.hpp"
#include "proxy/converters/tool_media.hpp"
#include "proxy/converters/text_is.hpp"

namespace tallowby::proxy {
namespace {

using converters::MediaTarget;
using converters::lowered_starts_with;

const std::string* type_of(const json::Value& v) { return json::find_string(v, "type"); }

bool type_is(const json::Value& v, std::string_view t) {
  const std::string* s = type_of(v);
  return s != nullptr && *s == t;
}

// The member `a`, or `b` when `a` is absent.
const json::Value* member_or(const json::Value& v, std::string_view a, std::string_view b) {
  if (!v.is_object()) {
    return nullptr;
  }
  if (const json::Value* x = json::find_member(v, a)) {
    return x;
  }
  return json::find_member(v, b);
}

json::Value* member_or(json::Value& v, std::string_view a, std::string_view b) {
  return const_cast<json::Value*>(member_or(static_cast<const json::Value&>(v), a, b));
}

bool is_other_media_type(const std::string* t) {
  return t != nullptr &&
         (*t == "file" || *t == "document" || *t == "input_file" || *t == "input_audio");
}

bool role_is_user_or_assistant(const json::Value& v) {
  const std::string* role = json::find_string(v, "role");
  return role != nullptr && (*role == "user" || *role == "assistant");
}

// The tool-result media walker with the placeholder block of the surrounding format.
std::size_t replace_tool_media(json::Value& content, std::string_view block_type) {
  std::vector<json::Value> collected;
  const json::Value block{{"type", block_type}, {"text", kUnsupportedImage}};
  converters::replace_media_parts(content, collected, MediaTarget::Images, block, kUnsupportedImage,
                                  false, 0);
  return collected.size();
}

bool has_media(const json::Value& v) {
  return converters::value_has_media(v, MediaTarget::Images, 0);
}

bool content_has_image(const json::Value& content) {
  if (!content.is_array()) {
    return false;
  }
  for (const auto& part : content) {
    if (is_image_block_type(type_of(part))) {
      return true;
    }
    if (const json::Value* inner = json::find_member(part, "content")) {
      if (content_has_image(*inner)) {
        return true;
      }
      if (type_is(part, "tool_result") && has_media(*inner)) {
        return true;
      }
    }
  }
  return false;
}

bool gemini_part_has_image(const json::Value& part) { return part_has_image_media(part); }

template <class F>
void for_each_input_item(json::Value& body, F&& f) {
  auto it = body.find("input");
  if (it == body.end()) {
    return;
  }
  if (it->is_array()) {
    for (auto& item : *it) {
      f(item);
    }
  } else {
    f(*it);
  }
}

template <class F>
bool any_input_item(const json::Value& body, F&& f) {
  const json::Value* input = json::find_member(body, "input");
  if (input == nullptr) {
    return false;
  }
  if (input->is_array()) {
    for (const auto& item : *input) {
      if (f(item)) {
        return true;
      }
    }
    return false;
  }
  return f(*input);
}

bool content_has_other_media(const json::Value& v) {
  const json::Value* content = json::find_array(v, "content");
  if (content == nullptr) {
    return false;
  }
  for (const auto& part : *content) {
    if (is_other_media_type(type_of(part))) {
      return true;
    }
  }
  return false;
}

// The text of an upstream error body, lower-cased, for the phrase tests.
std::string error_text(const std::string& body) {
  auto parsed = json::parse(body);
  if (!parsed) {
    return core::ascii_lower(body);
  }
  for (auto ptr : {"/error/message", "/message", "/detail", "/error"}) {
    if (const json::Value* v = json::find_pointer(*parsed, ptr); v && v->is_string()) {
      return core::ascii_lower(v->get_ref<const std::string&>());
    }
  }
  return core::ascii_lower(json::dump_compact(*parsed));
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (text.find(w) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

constexpr std::array<std::string_view, 28> kTextOnlyModels = {
    "ark-code-latest",
    "deepseek-chat",
    "deepseek-reasoner",
    "deepseek-v4-flash-0731",
    "glm-5.1",
    "glm-5.2",
    "glm-5.3",
    "kat-coder",
    "kat-coder-pro",
    "kat-coder-pro v1",
    "kat-coder-pro v2",
    "kat-coder-pro-v1",
    "kat-coder-pro-v2",
    "ling-2.5-1t",
    "ling-2.6-1t",
    "longcat-2.0",
    "longcat-flash-chat",
    "minimax-m2.7",
    "minimax-m2.7-highspeed",
    "mimo-v2.5-pro",
    "qwen3-coder-480b",
    "qwen3-coder-480b-a35b-instruct",
    "qwen3-coder-flash",
    "qwen3-coder-next",
    "qwen3-coder-plus",
    "step-3.5-flash",
    "step-3.5-flash-2603",
    "us.deepseek.r1-v1",
};
// The list is matched with its ASCII case folded: it must hold no capital.
static_assert(std::ranges::none_of(kTextOnlyModels, [](std::string_view m) {
  return std::ranges::any_of(m, [](char c) { return c >= 'A' && c <= 'Z'; });
}));

std::string_view last_segment(std::string_view s) {
  const auto slash = s.rfind('/');
  return slash == std::string_view::npos ? s : s.substr(slash + 1);
}

const json::Value* modality_list(const json::Value& entry) {
  if (!entry.is_object()) {
    return nullptr;
  }
  if (const json::Value* v = json::find_array(entry, "input")) {
    return v;
  }
  if (const json::Value* v = json::find_pointer(entry, "/modalities/input"); v && v->is_array()) {
    return v;
  }
  if (const json::Value* v = json::find_array(entry, "input_modalities")) {
    return v;
  }
  return json::find_array(entry, "inputModalities");
}

const json::Value* image_flag(const json::Value& entry) {
  if (!entry.is_object()) {
    return nullptr;
  }
  for (auto k : {"supportsImage", "supports_image", "vision"}) {
    if (const json::Value* v = json::find_member(entry, k)) {
      return v;
    }
  }
  return nullptr;
}

bool trimmed_iequals(const json::Value& v, std::string_view word) {
  return v.is_string() &&
         core::ascii_iequals(core::trim_white_space(v.get_ref<const std::string&>()), word);
}

// Visits the matching catalogue entries in order until `decide` answers something decided.
template <class F>
ModalityVerdict first_decided(const json::Value& settings, std::string_view model, F&& decide) {
  if (!settings.is_object()) {
    return ModalityVerdict::Undecided;
  }
  const json::Value* catalog = json::find_member(settings, "modelCatalog");
  std::vector<const json::Value*> candidates;
  if (catalog != nullptr) {
    if (const json::Value* m = json::find_member(*catalog, "models")) {
      candidates.push_back(m);
    }
    candidates.push_back(catalog);
  }
  if (const json::Value* m = json::find_member(settings, "models")) {
    candidates.push_back(m);
  }
  for (const json::Value* c : candidates) {
    if (c->is_array()) {
      for (const auto& entry : *c) {
        if (catalog_entry_matches_model(entry, nullptr, model)) {
          if (auto v = decide(entry); v != ModalityVerdict::Undecided) {
            return v;
          }
        }
      }
    } else if (c->is_object()) {
      for (auto it = c->begin(); it != c->end(); ++it) {
        if (catalog_entry_matches_model(it.value(), &it.key(), model)) {
          if (auto v = decide(it.value()); v != ModalityVerdict::Undecided) {
            return v;
          }
        }
      }
    }
  }
  return ModalityVerdict::Undecided;
}

}  // namespace

bool is_image_block_type(const std::string* type) {
  return type != nullptr && (*type == "image" || *type == "image_url" || *type == "input_image");
}

bool is_image_media(const json::Value* v) {
  if (v == nullptr || !v->is_object()) {
    return false;
  }
  const json::Value* mime = member_or(*v, "mimeType", "mime_type");
  return mime != nullptr && mime->is_string() &&
         lowered_starts_with(mime->get_ref<const std::string&>(), "image/");
}

bool part_has_image_media(const json::Value& part) {
  if (!part.is_object()) {
    return false;
  }
  if (is_image_media(member_or(part, "inlineData", "inline_data")) ||
      is_image_media(member_or(part, "fileData", "file_data"))) {
    return true;
  }
  const json::Value* fr = member_or(part, "functionResponse", "function_response");
  if (fr == nullptr || !fr->is_object()) {
    return false;
  }
  const json::Value* parts = json::find_array(*fr, "parts");
  if (parts == nullptr) {
    return false;
  }
  for (const auto& p : *parts) {
    if (part_has_image_media(p)) {
      return true;
    }
  }
  return false;
}

void replace_with_text_block(json::Value& block, std::string_view type, std::string_view text) {
  json::Value out{{"type", type}, {"text", text}};
  if (const json::Value* cc = json::find_member(block, "cache_control")) {
    out["cache_control"] = *cc;
  }
  block = std::move(out);
}

std::size_t sanitize_content_images(json::Value& content, std::string_view block_type) {
  if (!content.is_array()) {
    return 0;
  }
  std::size_t n = 0;
  for (auto& block : content) {
    if (is_image_block_type(type_of(block))) {
      replace_with_text_block(block, block_type, kUnsupportedImage);
      ++n;
      continue;
    }
    if (!block.is_object()) {
      continue;
    }
    auto inner = block.find("content");
    if (inner == block.end()) {
      continue;
    }
    n += sanitize_content_images(*inner, block_type);
    if (type_is(block, "tool_result")) {
      n += replace_tool_media(*inner, block_type);
    }
  }
  return n;
}

std::size_t sanitize_message_images(json::Value& message) {
  if (!message.is_object()) {
    return 0;
  }
  auto content = message.find("content");
  if (content == message.end()) {
    return 0;
  }
  std::size_t n = sanitize_content_images(*content, "text");
  if (const std::string* role = json::find_string(message, "role"); role && *role == "tool") {
    n += replace_tool_media(*content, "text");
  }
  return n;
}

std::size_t sanitize_input_item_images(json::Value& item) {
  if (!item.is_object()) {
    return 0;
  }
  std::size_t n = 0;
  if (type_is(item, "input_image")) {
    replace_with_text_block(item, "input_text", kUnsupportedImage);
    ++n;
  }
  if (auto content = item.find("content"); content != item.end()) {
    n += sanitize_content_images(*content, "input_text");
  }
  if (auto output = item.find("output"); output != item.end()) {
    n += replace_tool_media(*output, "input_text");
  }
  return n;
}

std::size_t sanitize_gemini_part(json::Value& part) {
  if (!part.is_object()) {
    return 0;
  }
  if (is_image_media(member_or(part, "inlineData", "inline_data")) ||
      is_image_media(member_or(part, "fileData", "file_data"))) {
    part = json::Value{{"text", kUnsupportedImage}};
    return 1;
  }
  json::Value* fr = member_or(part, "functionResponse", "function_response");
  if (fr == nullptr || !fr->is_object()) {
    return 0;
  }
  auto parts = fr->find("parts");
  if (parts == fr->end() || !parts->is_array()) {
    return 0;
  }
  json::Value kept = json::Value::array();
  std::size_t removed = 0;
  for (auto& p : *parts) {
    if (part_has_image_media(p)) {
      ++removed;
    } else {
      kept.push_back(std::move(p));
    }
  }
  *parts = std::move(kept);
  if (removed > 0) {
    if (auto response = fr->find("response"); response != fr->end() && response->is_object()) {
      (*response)["tallowby_media"] = kUnsupportedImage;
    }
  }
  return removed;
}

bool request_has_image_media(const json::Value& body) {
  if (!body.is_object()) {
    return false;
  }
  if (const json::Value* messages = json::find_array(body, "messages")) {
    for (const auto& m : *messages) {
      const json::Value* content = json::find_member(m, "content");
      if (content == nullptr) {
        continue;
      }
      if (content_has_image(*content)) {
        return true;
      }
      if (const std::string* role = json::find_string(m, "role");
          role && *role == "tool" && has_media(*content)) {
        return true;
      }
    }
  }
  const bool input_hit = any_input_item(body, [](const json::Value& item) {
    if (type_is(item, "input_image")) {
      return true;
    }
    if (const json::Value* content = json::find_member(item, "content");
        content && content_has_image(*content)) {
      return true;
    }
    const json::Value* output = json::find_member(item, "output");
    return output != nullptr && has_media(*output);
  });
  if (input_hit) {
    return true;
  }
  if (const json::Value* contents = json::find_array(body, "contents")) {
    for (const auto& c : *contents) {
      if (const json::Value* parts = json::find_array(c, "parts")) {
        for (const auto& p : *parts) {
          if (gemini_part_has_image(p)) {
            return true;
          }
        }
      }
    }
  }
  return false;
}

bool request_has_other_media(const json::Value& body) {
  if (!body.is_object()) {
    return false;
  }
  if (const json::Value* messages = json::find_array(body, "messages")) {
    for (const auto& m : *messages) {
      if (role_is_user_or_assistant(m) && content_has_other_media(m)) {
        return true;
      }
    }
  }
  return any_input_item(body, [](const json::Value& item) {
    return role_is_user_or_assistant(item) && content_has_other_media(item);
  });
}

bool is_image_input_unsupported_error(const ProxyError& e) {
  if (e.kind != ProxyErrorKind::UpstreamError || !e.body) {
    return false;
  }
  switch (e.status) {
    case 400:
    case 404:
    case 415:
    case 422:
    case 501:
      break;
    default:
      return false;
  }
  const std::string text = error_text(*e.body);
  if (e.status == 404) {
    return text.find("no endpoints found that support image input") != std::string::npos;
  }
  if (contains_any(text, {"only support text", "only supports text"})) {
    return true;
  }
  if (text.find("content.type 参数非法") != std::string::npos &&
      text.find("取值范围 ['text']") != std::string::npos) {
    return true;
  }
  return contains_any(text, {"image", "vision", "multimodal", "multi-modal", "modality",
                             "modalities", "media", "attachment"}) &&
         contains_any(text,
                      {"unsupported", "not supported", "does not support", "doesn't support",
                       "do not support", "don't support", "text only", "text-only",
                       "invalid content type", "invalid message content", "unknown variant",
                       "unknown content type", "unrecognized content type", "cannot process",
                       "cannot handle", "can't process", "can't handle", "unable to process"});
}

std::size_t replace_image_media(json::Value& body) {
  if (!body.is_object()) {
    return 0;
  }
  std::size_t n = 0;
  if (auto messages = body.find("messages"); messages != body.end() && messages->is_array()) {
    for (auto& m : *messages) {
      n += sanitize_message_images(m);
    }
  }
  for_each_input_item(body, [&](json::Value& item) { n += sanitize_input_item_images(item); });
  if (auto contents = body.find("contents"); contents != body.end() && contents->is_array()) {
    for (auto& c : *contents) {
      if (!c.is_object()) {
        continue;
      }
      if (auto parts = c.find("parts"); parts != c.end() && parts->is_array()) {
        for (auto& p : *parts) {
          n += sanitize_gemini_part(p);
        }
      }
    }
  }
  return n;
}

std::size_t replace_other_media_in_input_item(json::Value& item) {
  if (!role_is_user_or_assistant(item)) {
    return 0;
  }
  auto content = item.find("content");
  if (content == item.end() || !content->is_array()) {
    return 0;
  }
  const bool assistant = *json::find_string(item, "role") == "assistant";
  std::size_t n = 0;
  for (auto& part : *content) {
    if (is_other_media_type(type_of(part))) {
      replace_with_text_block(part, assistant ? "output_text" : "input_text", kUnsupportedMedia);
      ++n;
    }
  }
  return n;
}

std::size_t sanitize_unsupported_media(json::Value& body, const json::Value& settings,
                                       bool builtin_list) {
  // The model's verdicts come from the settings; the body is walked only for media the model
  // refuses.
  std::string model;
  if (const std::string* m = json::find_string(body, "model")) {
    model = std::string(core::trim_white_space(*m));
  }
  const bool drop_images =
      model_rejects_images(settings, model, builtin_list) == ModalityVerdict::Yes &&
      request_has_image_media(body);
  const bool drop_files =
      model_is_text_only(settings, model, builtin_list) && request_has_other_media(body);
  std::size_t n = 0;
  if (drop_images) {
    n += replace_image_media(body);
  }
  if (drop_files) {
    if (auto messages = body.find("messages"); messages != body.end() && messages->is_array()) {
      for (auto& m : *messages) {
        if (!role_is_user_or_assistant(m)) {
          continue;
        }
        if (auto content = m.find("content"); content != m.end() && content->is_array()) {
          for (auto& part : *content) {
            if (is_other_media_type(type_of(part))) {
              replace_with_text_block(part, "text", kUnsupportedMedia);
              ++n;
            }
          }
        }
      }
    }
    for_each_input_item(body,
                        [&](json::Value& item) { n += replace_other_media_in_input_item(item); });
  }
  return n;
}

namespace {

// The part of `name` that normalize_catalog_model_name keeps, before its case is folded. Folding
// touches only ASCII letters, so white space, "/" and the places they are found stay the same,
// and the comparisons below fold as they compare instead of making lowered copies.
std::string_view catalog_name_unfolded(std::string_view name) {
  std::string_view s = core::trim_white_space(name);
  while (s.starts_with("models/")) {
    s.remove_prefix(7);
  }
  s = core::trim_white_space(s);
  constexpr std::string_view kOneM = "[1m]";
  if (s.size() >= kOneM.size() && core::ascii_iequals(s.substr(s.size() - kOneM.size()), kOneM)) {
    s = core::trim_white_space(s.substr(0, s.size() - kOneM.size()));
  }
  return s;
}

}  // namespace

std::string normalize_catalog_model_name(std::string_view name) {
  return core::ascii_lower(catalog_name_unfolded(name));
}

bool catalog_model_names_match(std::string_view a, std::string_view b) {
  const std::string_view x = catalog_name_unfolded(a);
  const std::string_view y = catalog_name_unfolded(b);
  if (x.empty() || y.empty()) {
    return false;
  }
  const std::string_view xl = last_segment(x);
  const std::string_view yl = last_segment(y);
  return core::ascii_iequals(x, y) || core::ascii_iequals(xl, yl) || core::ascii_iequals(x, yl) ||
         core::ascii_iequals(xl, y);
}

bool catalog_entry_matches_model(const json::Value& entry, const std::string* map_key,
                                 std::string_view model) {
  if (map_key != nullptr && catalog_model_names_match(*map_key, model)) {
    return true;
  }
  if (!entry.is_object()) {
    return false;
  }
  for (auto k : {"model", "id", "name"}) {
    if (const std::string* v = json::find_string(entry, k);
        v && catalog_model_names_match(*v, model)) {
      return true;
    }
  }
  return false;
}

ModalityVerdict catalog_entry_text_only(const json::Value& entry) {
  if (const json::Value* list = modality_list(entry)) {
    if (list->empty()) {
      return ModalityVerdict::No;
    }
    for (const auto& m : *list) {
      if (!trimmed_iequals(m, "text")) {
        return ModalityVerdict::No;
      }
    }
    return ModalityVerdict::Yes;
  }
  if (const json::Value* flag = image_flag(entry); flag && flag->is_boolean()) {
    return ModalityVerdict::No;
  }
  return ModalityVerdict::Undecided;
}

ModalityVerdict catalog_entry_supports_image(const json::Value& entry) {
  if (const json::Value* flag = image_flag(entry); flag && flag->is_boolean()) {
    return flag->get<bool>() ? ModalityVerdict::Yes : ModalityVerdict::No;
  }
  if (const json::Value* list = modality_list(entry)) {
    for (const auto& m : *list) {
      if (trimmed_iequals(m, "image")) {
        return ModalityVerdict::Yes;
      }
    }
    return ModalityVerdict::No;
  }
  return ModalityVerdict::Undecided;
}

bool is_known_text_only_model(std::string_view model) {
  const std::string_view last = last_segment(catalog_name_unfolded(model));
  for (auto m : kTextOnlyModels) {
    if (core::ascii_iequals(m, last)) {
      return true;
    }
  }
  return false;
}

bool model_is_text_only(const json::Value& settings, std::string_view model, bool builtin_list) {
  switch (first_decided(settings, model, catalog_entry_text_only)) {
    case ModalityVerdict::Yes:
      return true;
    case ModalityVerdict::No:
      return false;
    case ModalityVerdict::Undecided:
      break;
  }
  return builtin_list && is_known_text_only_model(model);
}

ModalityVerdict model_rejects_images(const json::Value& settings, std::string_view model,
                                     bool builtin_list) {
  switch (first_decided(settings, model, catalog_entry_supports_image)) {
    case ModalityVerdict::Yes:
      return ModalityVerdict::No;
    case ModalityVerdict::No:
      return ModalityVerdict::Yes;
    case ModalityVerdict::Undecided:
      break;
  }
  if (!builtin_list) {
    return ModalityVerdict::Undecided;
  }
  return is_known_text_only_model(model) ? ModalityVerdict::Yes : ModalityVerdict::Undecided;
}

}  // namespace tallowby::proxy
