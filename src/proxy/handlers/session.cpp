/*
 * Finds the session id of a request by trying sources in a fixed order and stopping at the first
 * that yields a usable one. Headers come first, with names and length rules that depend on the
 * app; then the body's metadata; last a fresh UUID marked as not given by the client. The result
 * also names its source. The code keeps no state, and the helpers return views into the headers or
 * body, which are copied into strings only for the result.
 */
#include "proxy/handlers/session.hpp"

#include <array>
#include <vector>

#include "core/unicode.hpp"
#include "core/uuid.hpp"
#include "proxy/records.hpp"

namespace tallowby::proxy::handlers {
namespace {

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx): "é" is C3 A9, where C3 counts
// and A9 does not, giving 1.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    n += (c & 0xC0) != 0x80 ? 1 : 0;
  }
  return n;
}

const json::Value* metadata_of(const json::Value& body) {
  if (!body.is_object()) {
    return nullptr;
  }
  auto it = body.find("metadata");
  return it != body.end() && it->is_object() ? &*it : nullptr;
}

// The view points into `body` and must not outlive it.
std::optional<std::string_view> metadata_string(const json::Value& body, const char* key) {
  const json::Value* meta = metadata_of(body);
  if (meta == nullptr) {
    return std::nullopt;
  }
  auto it = meta->find(key);
  if (it == meta->end() || !it->is_string()) {
    return std::nullopt;
  }
  return std::string_view(it->get_ref<const std::string&>());
}

}  // namespace

std::string_view session_id_source_name(SessionIdSource s) {
  switch (s) {
    case SessionIdSource::MetadataUserId:
      return "MetadataUserId";
    case SessionIdSource::MetadataSessionId:
      return "MetadataSessionId";
    case SessionIdSource::Header:
      return "Header";
    case SessionIdSource::Generated:
      break;
  }
  return "Generated";
}

// Reads two forms. Text starting with '{' must be a JSON object with a non-blank session_id; if
// not, the marker form is not tried. Other text gives what follows the first marker: "u_session_a"
// gives "a", while "u_session_" gives nothing.
std::optional<std::string> extract_session_id(std::string_view text) {
  std::string_view t = core::trim_white_space(text);
  if (t.starts_with('{')) {
    auto v = json::parse(t);
    if (!v || !v->is_object()) {
      return std::nullopt;
    }
    auto it = v->find("session_id");
    if (it == v->end() || !it->is_string()) {
      return std::nullopt;
    }
    std::string_view s = core::trim_white_space(it->get_ref<const std::string&>());
    if (s.empty()) {
      return std::nullopt;
    }
    return std::string(s);
  }
  constexpr std::string_view kMarker = "_session_";
  auto p = t.find(kMarker);
  if (p == std::string_view::npos || p + kMarker.size() >= t.size()) {
    return std::nullopt;
  }
  return std::string(t.substr(p + kMarker.size()));
}

std::optional<std::pair<std::string, SessionIdSource>> session_id_from_metadata(
    const json::Value& body) {
  if (metadata_of(body) == nullptr) {
    return std::nullopt;
  }
  // A user_id that holds no session id is no failure; the plain session_id is tried next.
  if (auto user = metadata_string(body, "user_id")) {
    if (auto id = extract_session_id(*user)) {
      return std::pair{std::move(*id), SessionIdSource::MetadataUserId};
    }
  }
  if (auto sid = metadata_string(body, "session_id"); sid && !sid->empty()) {
    return std::pair{std::string(*sid), SessionIdSource::MetadataSessionId};
  }
  return std::nullopt;
}

SessionIdInfo resolve_client_session(std::string_view app_id, const HeaderList& headers,
                                     const json::Value& body) {
  // Only the header's name is lowered, so `name` must be given in lower case. A match with an
  // unusable value is passed over, and a later header of the same name can still serve.
  auto valid_header = [&](std::string_view name) -> std::optional<std::string_view> {
    for (const auto& h : headers) {
      if (h.name.size() == name.size() &&
          std::equal(name.begin(), name.end(), h.name.begin(),
                     [](char a, char b) {
                       return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32) : b);
                     }) &&
          is_visible_header_value(h.value)) {
        return std::string_view(h.value);
      }
    }
    return std::nullopt;
  };
  if (app_id == "claude" || app_id == "claude-desktop") {
    for (std::string_view name : {"x-claude-code-session-id", "claude-code-session-id"}) {
      if (auto v = valid_header(name); v && !v->empty()) {
        return {std::string(*v), true, SessionIdSource::Header};
      }
    }
  } else {
    std::string_view label;
    std::vector<std::string_view> names;
    if (app_id == "codex" || app_id == "openai") {
      label = "codex";
      names = {"session_id", "x-session-id", "session-id", "thread-id"};
    } else if (app_id == "grokbuild") {
      label = "grokbuild";
      names = {"x-grok-conv-id", "x-grok-session-id"};
    }
    // An app without a label has no headers of its own and goes straight to the metadata below.
    if (!label.empty()) {
      for (auto name : names) {
        if (auto v = valid_header(name)) {
          std::string_view t = core::trim_white_space(*v);
          // A shorter id is skipped, not fatal: 20 characters move on to the next name, 21 are
          // taken and get the label in front.
          if (char_count(t) >= 21) {
            return {std::string(label) + "_" + std::string(t), true, SessionIdSource::Header};
          }
        }
      }
      if (auto sid = metadata_string(body, "session_id")) {
        std::string_view t = core::trim_white_space(*sid);
        // An id of 10 characters or fewer falls through to the general metadata reading, which may
        // still return it, then without the label.
        if (char_count(t) > 10) {
          return {std::string(label) + "_" + std::string(t), true,
                  SessionIdSource::MetadataSessionId};
        }
      }
    }
  }
  if (auto found = session_id_from_metadata(body)) {
    return {std::move(found->first), true, found->second};
  }
  return {core::label_uuid_v4(), false, SessionIdSource::Generated};
}

}  // namespace tallowby::proxy::handlers
