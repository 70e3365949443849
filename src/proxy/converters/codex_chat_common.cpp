#include "proxy/converters/codex_chat_common.hpp"

#include "core/fs.hpp"
#include "core/json_members.hpp"
#include "core/unicode.hpp"

namespace tallowby::proxy::converters {
namespace {

const std::string* nonempty_string(const json::Value& v, std::string_view key) {
  const std::string* s = json::find_string(v, key);
  return s != nullptr && !s->empty() ? s : nullptr;
}

void join_into(std::string& joined, std::string_view text) {
  if (!joined.empty()) {
    joined += "\n\n";
  }
  joined += text;
}

}  // namespace

std::optional<std::string> reasoning_detail_text(const json::Value& detail) {
  if (!detail.is_object()) {
    return std::nullopt;
  }
  for (std::string_view key : {"text", "content", "summary"}) {
    if (const std::string* s = nonempty_string(detail, key)) {
      return *s;
    }
  }
  const json::Value* parts = json::find_array(detail, "parts");
  if (parts == nullptr || !parts->is_array()) {
    return std::nullopt;
  }
  std::string joined;
  for (const auto& p : *parts) {
    if (auto t = reasoning_detail_text(p)) {
      join_into(joined, *t);
    }
  }
  return joined.empty() ? std::nullopt : std::optional<std::string>(std::move(joined));
}

std::optional<std::string> chat_reasoning_text(const json::Value& part) {
  if (!part.is_object()) {
    return std::nullopt;
  }
  if (const std::string* s = nonempty_string(part, "reasoning_content")) {
    return *s;
  }
  if (const json::Value* r = json::find_member(part, "reasoning")) {
    if (r->is_string() && !r->get_ref<const std::string&>().empty()) {
      return r->get<std::string>();
    }
    if (r->is_object()) {
      for (std::string_view key : {"content", "text", "summary"}) {
        if (const std::string* s = nonempty_string(*r, key)) {
          return *s;
        }
      }
    }
  }
  if (const std::string* s = nonempty_string(part, "reasoning_text")) {
    return *s;
  }
  const json::Value* details = json::find_member(part, "reasoning_details");
  if (details == nullptr) {
    return std::nullopt;
  }
  if (details->is_object()) {
    return reasoning_detail_text(*details);
  }
  if (details->is_array()) {
    std::string joined;
    for (const auto& d : *details) {
      if (auto t = reasoning_detail_text(d); t && !t->empty()) {
        join_into(joined, *t);
      }
    }
    return joined.empty() ? std::nullopt : std::optional<std::string>(std::move(joined));
  }
  if (details->is_string() && !details->get_ref<const std::string&>().empty()) {
    return details->get<std::string>();
  }
  return std::nullopt;
}

std::string short_text_hash(std::string_view text) {
  return core::fs::sha256_hex(text).substr(0, 16);
}

std::string namespaced_tool_name(std::string_view ns, std::string_view name) {
  std::string full;
  full.reserve(ns.size() + 2 + name.size());
  full.append(ns).append("__").append(name);
  constexpr std::size_t kMax = 64;
  if (full.size() <= kMax) {
    return full;
  }
  const std::string suffix = "__" + short_text_hash(full);
  const std::size_t room = kMax - suffix.size();
  std::size_t cut = 0;
  while (cut < full.size()) {
    const std::size_t len = core::utf8_sequence_len(full, cut);
    if (cut + len > room) {
      break;
    }
    cut += len;
  }
  full.resize(cut);
  return full + suffix;
}

json::Value normalize_upstream_error(const json::Value* body) {
  json::Value error = json::Value::object();
  if (body == nullptr) {
    error["message"] = "Upstream returned an empty error response";
    error["type"] = "upstream_error";
    error["code"] = nullptr;
    error["param"] = nullptr;
    return json::Value{{"error", std::move(error)}};
  }
  const json::Value* node = body;
  if (const json::Value* inner = json::find_member(*body, "error")) {
    node = inner;
  }
  const json::Value* found = nullptr;
  for (std::string_view key : {"message", "detail", "status_msg"}) {
    if ((found = json::find_member(*node, key)) != nullptr) {
      break;
    }
  }
  if (found == nullptr) {
    found = json::find_pointer(*node, "/base_resp/status_msg");
  }
  std::string message;
  if (found != nullptr && found->is_string()) {
    message = found->get<std::string>();
  } else if (node->is_string()) {
    message = node->get<std::string>();
  } else {
    message = json::dump_compact(*node);
  }
  json::Value code;
  if (const json::Value* c = json::find_member(*node, "code")) {
    code = *c;
  } else if (const json::Value* s = json::find_pointer(*node, "/base_resp/status_code")) {
    code = *s;
  }
  if (core::ascii_lower(message).find(
          "input token count exceeds the maximum number of tokens allowed") != std::string::npos) {
    code = "context_length_exceeded";
  }
  const std::string* type = json::find_string(*node, "type");
  const json::Value* param = json::find_member(*node, "param");
  error["message"] = std::move(message);
  error["type"] = type != nullptr ? *type : std::string("upstream_error");
  error["code"] = std::move(code);
  error["param"] = param != nullptr ? *param : json::Value();
  return json::Value{{"error", std::move(error)}};
}

}  // namespace tallowby::proxy::converters
