#include "proxy/converters/cache_injector.hpp"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "core/log.hpp"

namespace tallowby::proxy::converters {
namespace {

constexpr std::string_view kCacheInjectorLog = "tallowby_lib::proxy::cache_injector";
constexpr std::size_t kMaxBreakpoints = 4;

bool has_breakpoint(const json::Value& v) { return v.is_object() && v.contains("cache_control"); }

std::size_t count_marked(const json::Value* array) {
  std::size_t n = 0;
  if (array != nullptr && array->is_array()) {
    for (const auto& e : *array) {
      n += has_breakpoint(e) ? 1 : 0;
    }
  }
  return n;
}

json::Value* member(json::Value& body, std::string_view key) {
  auto it = body.find(key);
  return it == body.end() ? nullptr : &*it;
}

// Marks the last element unless it already carries one; true when it placed one.
bool mark_last(json::Value& array) {
  json::Value& last = array.back();
  if (has_breakpoint(last) || !last.is_object()) {
    return false;
  }
  last["cache_control"] = ephemeral_cache_control();
  return true;
}

}  // namespace

json::Value ephemeral_cache_control() { return json::Value{{"type", "ephemeral"}}; }

bool mark_message_breakpoint(json::Value& message) {
  if (!message.is_object()) {
    return false;
  }
  auto content = message.find("content");
  if (content == message.end() || !content->is_array() || content->empty()) {
    return false;
  }
  for (auto it = content->rbegin(); it != content->rend(); ++it) {
    if (!it->is_object()) {
      return false;
    }
    const std::string* type = json::find_string(*it, "type");
    if (type != nullptr && (*type == "thinking" || *type == "redacted_thinking")) {
      continue;
    }
    if (has_breakpoint(*it)) {
      return false;
    }
    (*it)["cache_control"] = ephemeral_cache_control();
    return true;
  }
  return false;
}

void inject_cache_breakpoints(json::Value& body, const models::OptimizerConfig& config) {
  if (!config.enabled || !config.cache_injection) {
    return;
  }
  std::size_t existing = 0;
  if (body.is_object()) {
    existing += count_marked(json::find_array(body, "tools"));
    existing += count_marked(json::find_array(body, "system"));
    if (const json::Value* messages = json::find_array(body, "messages")) {
      for (const auto& m : *messages) {
        existing += count_marked(json::find_array(m, "content"));
      }
    }
  }
  if (existing >= kMaxBreakpoints) {
    log_cache_breakpoints(existing, {});
    return;
  }
  std::size_t budget = kMaxBreakpoints - existing;
  std::vector<std::string_view> placed;
  auto place = [&](bool done, std::string_view label) {
    if (done) {
      placed.push_back(label);
      --budget;
    }
  };
  if (body.is_object()) {
    if (json::Value* tools = member(body, "tools"); tools && tools->is_array() && !tools->empty()) {
      place(mark_last(*tools), "tools");
    }
    if (json::Value* system = member(body, "system"); budget > 0 && system != nullptr) {
      if (system->is_string()) {
        json::Value block{{"type", "text"}};
        block["text"] = std::move(system->get_ref<std::string&>());
        *system = json::Value::array({std::move(block)});
      }
      if (system->is_array() && !system->empty()) {
        place(mark_last(*system), "system");
      }
    }
    json::Value* messages = member(body, "messages");
    if (budget > 0 && messages != nullptr && messages->is_array()) {
      for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
        if (mark_message_breakpoint(*it)) {
          place(true, "msgs-latest");
          break;
        }
      }
    }
    if (budget > 0 && messages != nullptr && messages->is_array() && messages->size() >= 4) {
      bool passed_latest = false;
      for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
        const std::string* role = it->is_object() ? json::find_string(*it, "role") : nullptr;
        if (role == nullptr || *role != "user") {
          continue;
        }
        if (!passed_latest) {
          passed_latest = true;
          continue;
        }
        place(mark_message_breakpoint(*it), "msgs-prior-user");
        break;
      }
    }
  }
  log_cache_breakpoints(existing, placed);
}

void log_cache_breakpoints(std::size_t existing, std::span<const std::string_view> placed) {
  if (existing >= kMaxBreakpoints) {
    if (existing > kMaxBreakpoints) {
      TLOG_WARN(kCacheInjectorLog,
                "[OPT] cache: existing breakpoint count {}: exceeds the supported total of 4; "
                "preserving caller input",
                existing);
    }
    TLOG_INFO(kCacheInjectorLog, "[OPT] cache: no-op(existing={})", existing);
    return;
  }
  TLOG_INFO(kCacheInjectorLog, "[OPT] cache: {}bp({},5m,pre={})", placed.size(),
            fmt::join(placed, "+"), existing);
}

json::Value content_blocks_without_cache_control(const json::Value& content) {
  json::Value out = json::Value::array();
  if (!content.is_array()) {
    return out;
  }
  for (const auto& e : content) {
    if (!json::is_not_tool_result(e)) {
      continue;
    }
    json::Value copy = e;
    if (copy.is_object()) {
      json::remove_member(copy, "cache_control");
    }
    out.push_back(std::move(copy));
  }
  return out;
}

}  // namespace tallowby::proxy::converters
