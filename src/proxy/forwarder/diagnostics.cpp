#include "proxy/forwarder/diagnostics.hpp"

#include <fmt/format.h>

#include <set>

#include "core/log.hpp"
#include "core/redact.hpp"
#include "proxy/canonical_json.hpp"

namespace tallowby::proxy::forwarder {
namespace {

constexpr std::string_view kTarget = "tallowby_lib::proxy::forwarder::diagnostics";

const json::Value* member(const json::Value& body, std::string_view key) {
  if (!body.is_object()) {
    return nullptr;
  }
  auto it = body.find(std::string(key));
  return it == body.end() ? nullptr : &*it;
}

void walk_cache_controls(const json::Value& v, std::size_t& count, std::set<std::string>& ttls) {
  if (v.is_array()) {
    for (const auto& e : v) {
      walk_cache_controls(e, count, ttls);
    }
    return;
  }
  if (!v.is_object()) {
    return;
  }
  if (auto cc = v.find("cache_control"); cc != v.end()) {
    ++count;
    std::string ttl = "default";
    if (cc->is_object()) {
      if (auto t = cc->find("ttl"); t != cc->end() && t->is_string()) {
        ttl = t->get<std::string>();
      }
    }
    ttls.insert(std::move(ttl));
  }
  for (const auto& child : v) {
    walk_cache_controls(child, count, ttls);
  }
}

bool is_utf8_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::string brief_json_value(const json::Value* v) {
  if (v == nullptr) {
    return "absent";
  }
  if (v->is_null()) {
    return "null";
  }
  if (v->is_boolean()) {
    return v->get<bool>() ? "true" : "false";
  }
  if (v->is_string()) {
    return v->get<std::string>();
  }
  if (v->is_array()) {
    return fmt::format("array(len={})", v->size());
  }
  if (v->is_object()) {
    return fmt::format("object(len={})", v->size());
  }
  return json::dump_compact(*v);
}

std::string cache_trace_text(std::string_view app_id, std::string_view provider_id,
                             std::string_view endpoint,
                             const std::optional<std::string>& api_format, const json::Value& body,
                             bool session_client_provided) {
  std::string cache_key = "absent";
  if (const auto* k = member(body, "prompt_cache_key"); k != nullptr && k->is_string()) {
    cache_key = fmt::format("present(len={})", k->get_ref<const std::string&>().size());
  }
  std::size_t count = 0;
  std::set<std::string> ttls;
  walk_cache_controls(body, count, ttls);
  std::string ttl_list;
  for (const auto& t : ttls) {
    ttl_list += ttl_list.empty() ? "" : "|";
    ttl_list += t;
  }
  if (ttls.empty()) {
    ttl_list = "none";
  }
  return fmt::format(
      "[CacheTrace] app={}, provider={}, endpoint={}, api_format={}, "
      "session_client_provided={}, prompt_cache_key={}, store={}, stream={}, "
      "instructions_hash={}, system_hash={}, tools_hash={}, input_hash={}, messages_hash={}, "
      "include_hash={}, cache_controls=count={},ttls={}, body_hash={}",
      app_id, provider_id, core::sanitize_url_for_log(endpoint, {}), api_format.value_or("native"),
      session_client_provided, cache_key, brief_json_value(member(body, "store")),
      brief_json_value(member(body, "stream")), canonical_json_hash(member(body, "instructions")),
      canonical_json_hash(member(body, "system")), canonical_json_hash(member(body, "tools")),
      canonical_json_hash(member(body, "input")), canonical_json_hash(member(body, "messages")),
      canonical_json_hash(member(body, "include")), count, ttl_list, canonical_json_hash(&body));
}

void log_cache_trace(std::string_view app_id, std::string_view provider_id,
                     std::string_view endpoint, const std::optional<std::string>& api_format,
                     const json::Value& body, bool session_client_provided) {
  if (!log::enabled(log::Level::Debug)) {
    return;
  }
  TLOG_DEBUG(
      kTarget, "{}",
      cache_trace_text(app_id, provider_id, endpoint, api_format, body, session_client_provided));
}

std::string compact_log_text(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) {
      ++i;
    }
    std::size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) {
      ++i;
    }
    if (i > start) {
      if (!out.empty()) {
        out += ' ';
      }
      out.append(text.substr(start, i - start));
    }
  }
  std::size_t chars = 0;
  for (std::size_t b = 0; b < out.size(); ++b) {
    if (!is_utf8_continuation(static_cast<unsigned char>(out[b]))) {
      if (chars == 180) {
        return out.substr(0, b) + "...";
      }
      ++chars;
    }
  }
  return out;
}

std::string proxy_error_summary(const ProxyError& e) {
  using K = ProxyErrorKind;
  switch (e.kind) {
    case K::ForwardFailed:
      return "请求转发失败: " + compact_log_text(e.message);
    case K::ConfigError:
      return "配置错误: " + compact_log_text(e.message);
    case K::TransformError:
      return "响应转换失败: " + compact_log_text(e.message);
    case K::Timeout:
      return "请求超时: " + compact_log_text(e.message);
    case K::AuthError:
      return "认证失败: " + compact_log_text(e.message);
    case K::UpstreamError: {
      std::string detail;
      if (e.body) {
        if (auto v = json::parse(*e.body)) {
          for (const char* ptr : {"/error/message", "/message", "/detail", "/error"}) {
            auto p = json::Value::json_pointer(ptr);
            if (v->contains(p) && v->at(p).is_string()) {
              detail = compact_log_text(v->at(p).get<std::string>());
              break;
            }
          }
          if (detail.empty()) {
            detail = compact_log_text(json::dump_compact(*v));
          }
        } else {
          detail = compact_log_text(*e.body);
        }
      }
      return detail.empty() ? fmt::format("上游 HTTP {}", e.status)
                            : fmt::format("上游 HTTP {}: {}", e.status, detail);
    }
    default:
      return compact_log_text(e.display());
  }
}

}  // namespace tallowby::proxy::forwarder
