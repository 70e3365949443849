#include "proxy/forwarder/opencode.hpp"

#include "core/fs.hpp"
#include "core/unicode.hpp"

namespace tallowby::proxy::forwarder {
namespace {

constexpr std::string_view kSessionHeaders[] = {"x-claude-code-session-id", "session-id",
                                                "session_id", "x-session-id"};

}  // namespace

std::optional<std::string> opencode_session_header_value(const HeaderList& tool_headers) {
  for (std::string_view name : kSessionHeaders) {
    auto v = header_value(tool_headers, name);
    if (!v || !is_visible_header_value(*v)) {
      continue;
    }
    std::string_view t = core::trim_white_space(*v);
    if (!t.empty()) {
      return std::string(t);
    }
  }
  return std::nullopt;
}

bool tool_sent_session_header(const HeaderList& tool_headers) {
  if (header_value(tool_headers, kOpenCodeSessionHeader)) {
    return true;
  }
  for (std::string_view name : kSessionHeaders) {
    if (header_value(tool_headers, name)) {
      return true;
    }
  }
  return false;
}

std::optional<std::string> opencode_conversation_session_id(const json::Value& body) {
  if (!body.is_object()) {
    return std::nullopt;
  }
  const json::Value* system = json::find_member(body, "system");
  const json::Value* first_user = nullptr;
  if (const json::Value* messages = json::find_member(body, "messages");
      messages != nullptr && messages->is_array()) {
    for (const json::Value& m : *messages) {
      const std::string* role = m.is_object() ? json::find_string(m, "role") : nullptr;
      if (role != nullptr && *role == "user") {
        first_user = &m;
        break;
      }
    }
  }
  if (system == nullptr && first_user == nullptr) {
    return std::nullopt;
  }
  std::string text;
  if (system != nullptr) {
    json::append_compact(text, *system);
  }
  if (first_user != nullptr) {
    json::append_compact(text, *first_user);
  }
  return "tallowby-" + core::fs::sha256_hex(text).substr(0, 32);
}

std::optional<std::string> pick_opencode_session_id(const std::optional<std::string>& a,
                                                    const std::optional<std::string>& b,
                                                    const std::optional<std::string>& c,
                                                    const std::optional<std::string>& d) {
  for (const std::optional<std::string>* candidate : {&a, &b, &c, &d}) {
    if (!*candidate) {
      continue;
    }
    std::string_view t = core::trim_white_space(**candidate);
    if (!t.empty()) {
      return std::string(t);
    }
  }
  return std::nullopt;
}

}  // namespace tallowby::proxy::forwarder
