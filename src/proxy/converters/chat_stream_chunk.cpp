#include "proxy/converters/chat_stream_chunk.hpp"

#include "core/json_members.hpp"
#include "core/json_reader.hpp"

namespace tallowby::proxy::converters {
namespace {

std::optional<std::string_view> string_member(const json::Value& o, std::string_view key) {
  const std::string* s = json::find_string(o, key);
  return s != nullptr ? std::optional<std::string_view>(*s) : std::nullopt;
}

// A member read once per object: a repeated one (the last value would win) is left to the
// whole parse.
bool first_time(unsigned& seen, unsigned bit) {
  if ((seen & bit) != 0) {
    return false;
  }
  seen |= bit;
  return true;
}

// A string member, kept; any other value is read past and leaves the member absent.
bool read_text(json::Reader& r, std::string& into, std::optional<std::string_view>& out) {
  if (r.peek() != json::Next::String) {
    return r.skip_value();
  }
  if (!r.read_string(into)) {
    return false;
  }
  out = into;
  return true;
}

// A string or null; any other value makes the chunk not plain.
bool read_text_or_null(json::Reader& r, std::string& into, std::optional<std::string_view>& out) {
  const json::Next next = r.peek();
  if (next == json::Next::Null) {
    return r.read_null();
  }
  return next == json::Next::String && read_text(r, into, out);
}

// A string member kept in `out`; any other value is read past.
bool read_owned_text(json::Reader& r, std::optional<std::string>& out) {
  if (r.peek() != json::Next::String) {
    return r.skip_value();
  }
  out.emplace();
  return r.read_string(*out);
}

// Reads the object at `r` member by member: with each member's name in `key`, `member()` reads
// its value and says whether the chunk can still be read here.
template <class Member>
bool read_members(json::Reader& r, std::string& key, Member member) {
  if (!r.begin_object()) {
    return false;
  }
  for (;;) {
    bool more = false;
    if (!r.next_key(key, more)) {
      return false;
    }
    if (!more) {
      return r.end_object();
    }
    if (!r.read_colon() || !member()) {
      return false;
    }
  }
}

bool read_function(json::Reader& r, ChatToolCallDelta& call, std::string& key) {
  unsigned seen = 0;
  return read_members(r, key, [&] {
    bool ok = false;
    if (key == "name") {
      ok = first_time(seen, 1) && read_owned_text(r, call.name);
    } else if (key == "arguments") {
      ok = first_time(seen, 2) && read_owned_text(r, call.arguments);
    } else {
      ok = r.skip_value();
    }
    return ok;
  });
}

bool read_tool_call(json::Reader& r, ChatToolCallDelta& call, std::string& key) {
  if (r.peek() != json::Next::Object) {
    return false;
  }
  unsigned seen = 0;
  return read_members(r, key, [&] {
    bool ok = false;
    if (key == "index") {
      ok = first_time(seen, 1);
      if (ok && r.peek() == json::Next::Number) {
        json::Number n;
        ok = r.read_number(n);
        if (ok && n.kind == json::NumberKind::Unsigned) {
          call.index = n.u;
        }
      } else if (ok) {
        ok = r.skip_value();
      }
    } else if (key == "id") {
      ok = first_time(seen, 2) && read_owned_text(r, call.id);
    } else if (key == "function") {
      ok = first_time(seen, 4) &&
           (r.peek() == json::Next::Object ? read_function(r, call, key) : r.skip_value());
    } else if (key == "extra_content") {
      ok = false;
    } else {
      ok = r.skip_value();
    }
    return ok;
  });
}

bool read_tool_calls(json::Reader& r, ChatChunk& out, std::string& key) {
  if (r.peek() != json::Next::Array) {
    return r.skip_value();
  }
  out.has_tool_calls = true;
  if (!r.begin_array()) {
    return false;
  }
  for (;;) {
    bool more = false;
    if (!r.next_element(more)) {
      return false;
    }
    if (!more) {
      return r.end_array();
    }
    if (!read_tool_call(r, out.tool_calls.emplace_back(), key)) {
      return false;
    }
  }
}

bool read_delta(json::Reader& r, ChatChunk& out, ChatChunkScratch& s) {
  unsigned seen = 0;
  return read_members(r, s.key, [&] {
    bool ok = false;
    if (s.key == "content") {
      ok = first_time(seen, 1) && read_text_or_null(r, s.content, out.content);
    } else if (s.key == "reasoning_content") {
      ok = first_time(seen, 2) && read_text_or_null(r, s.reasoning_content, out.reasoning_content);
    } else if (s.key == "reasoning") {
      ok = first_time(seen, 4) && read_text_or_null(r, s.reasoning, out.reasoning);
    } else if (s.key == "tool_calls") {
      ok = first_time(seen, 8) && read_tool_calls(r, out, s.key);
    } else if (s.key.starts_with("reasoning")) {
      // Other reasoning forms (text, details) are read from the tree.
      ok = false;
    } else {
      ok = r.skip_value();
    }
    return ok;
  });
}

bool read_choice(json::Reader& r, ChatChunk& out, ChatChunkScratch& s) {
  out.first_choice_object = true;
  unsigned seen = 0;
  return read_members(r, s.key, [&] {
    bool ok = false;
    if (s.key == "delta") {
      const json::Next next = r.peek();
      ok = first_time(seen, 1) &&
           (next == json::Next::Null ? r.read_null()
                                     : next == json::Next::Object && read_delta(r, out, s));
    } else if (s.key == "finish_reason") {
      ok = first_time(seen, 2) && read_text(r, s.finish_reason, out.finish_reason);
    } else {
      ok = r.skip_value();
    }
    return ok;
  });
}

bool read_choices(json::Reader& r, ChatChunk& out, ChatChunkScratch& s) {
  if (r.peek() != json::Next::Array) {
    return r.skip_value();
  }
  bool more = false;
  if (!r.begin_array() || !r.next_element(more)) {
    return false;
  }
  if (!more) {
    return r.end_array();
  }
  out.has_choices = true;
  if (r.peek() != json::Next::Object || !read_choice(r, out, s)) {
    return false;
  }
  for (;;) {
    if (!r.next_element(more)) {
      return false;
    }
    if (!more) {
      return r.end_array();
    }
    if (!r.skip_value()) {
      return false;
    }
  }
}

}  // namespace

ChatChunk chat_chunk_of(const json::Value& chunk) {
  ChatChunk out;
  if (!chunk.is_object()) {
    return out;
  }
  out.id = string_member(chunk, "id");
  out.model = string_member(chunk, "model");
  out.created = json::find_unsigned(chunk, "created");
  const json::Value* choices = json::find_array(chunk, "choices");
  out.has_choices = choices != nullptr && !choices->empty();
  if (!out.has_choices || !(*choices)[0].is_object()) {
    return out;
  }
  const json::Value& choice = (*choices)[0];
  out.first_choice_object = true;
  out.finish_reason = string_member(choice, "finish_reason");
  if (const json::Value* delta = json::find_object(choice, "delta")) {
    out.reasoning_content = string_member(*delta, "reasoning_content");
    out.reasoning = string_member(*delta, "reasoning");
    out.content = string_member(*delta, "content");
    if (const json::Value* calls = json::find_array(*delta, "tool_calls")) {
      out.has_tool_calls = true;
      out.tool_calls.reserve(calls->size());
      for (const auto& entry : *calls) {
        ChatToolCallDelta& call = out.tool_calls.emplace_back();
        call.entry = &entry;
        call.index = json::find_unsigned(entry, "index");
        if (const std::string* id = json::find_string(entry, "id")) {
          call.id = *id;
        }
        if (const json::Value* f = json::find_object(entry, "function")) {
          if (const std::string* name = json::find_string(*f, "name")) {
            call.name = *name;
          }
          if (const std::string* args = json::find_string(*f, "arguments")) {
            call.arguments = *args;
          }
        }
      }
    }
  }
  return out;
}

bool read_plain_chat_chunk(std::string_view text, ChatChunk& out, ChatChunkScratch& s) {
  std::vector<ChatToolCallDelta> calls = std::move(out.tool_calls);
  calls.clear();
  out = ChatChunk{};
  out.tool_calls = std::move(calls);
  json::Reader r(text);
  if (r.peek() != json::Next::Object || !r.begin_object()) {
    return false;
  }
  unsigned seen = 0;
  for (;;) {
    bool more = false;
    if (!r.next_key(s.key, more)) {
      return false;
    }
    if (!more) {
      break;
    }
    if (!r.read_colon()) {
      return false;
    }
    bool ok = false;
    if (s.key == "id") {
      ok = first_time(seen, 1) && read_text(r, s.id, out.id);
    } else if (s.key == "model") {
      ok = first_time(seen, 2) && read_text(r, s.model, out.model);
    } else if (s.key == "created") {
      ok = first_time(seen, 4);
      if (ok && r.peek() == json::Next::Number) {
        json::Number n;
        ok = r.read_number(n);
        if (ok && n.kind == json::NumberKind::Unsigned) {
          out.created = n.u;
        }
      } else if (ok) {
        ok = r.skip_value();
      }
    } else if (s.key == "choices") {
      ok = first_time(seen, 8) && read_choices(r, out, s);
    } else if (s.key == "usage") {
      ok = r.peek() == json::Next::Null && r.read_null();
    } else if (s.key == "error") {
      ok = false;
    } else {
      ok = r.skip_value();
    }
    if (!ok) {
      return false;
    }
  }
  return r.end_object() && r.finish();
}

}  // namespace tallowby::proxy::converters
