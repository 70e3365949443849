#include "proxy/forwarder/request_body.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/log.hpp"
#include "proxy/forwarder/claude_conversion.hpp"

namespace tallowby::proxy::forwarder {
namespace {

constexpr std::string_view kOverrideTarget = "tallowby_lib::proxy::forwarder::request_body";

enum class Walk { Filter, SchemaNames, Untouched };

bool is_schema_container_key(std::string_view k) {
  return k == "$defs" || k == "properties" || k == "definitions" || k == "patternProperties";
}

void walk(json::Value& v, Walk state, const std::vector<std::string>& keep,
          std::vector<std::string>* removed) {
  if (state == Walk::Untouched) {
    return;
  }
  if (v.is_array()) {
    for (auto& el : v) {
      walk(el, state, keep, removed);
    }
    return;
  }
  if (!v.is_object()) {
    return;
  }
  bool tool_use = false;
  if (auto it = v.find("type"); it != v.end() && it->is_string()) {
    const auto& t = it->get_ref<const std::string&>();
    tool_use = t.size() > 7 && t.ends_with("tool_use");
  }
  const bool named = v.contains("name");
  json::Value kept = json::Value::object();
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& key = it.key();
    const bool keep_it = key.empty() || key[0] != '_' ||
                         std::ranges::find(keep, key) != keep.end() || state == Walk::SchemaNames;
    if (!keep_it) {
      if (removed != nullptr) {
        removed->push_back(key);
      }
      continue;
    }
    Walk child = Walk::Filter;
    if (is_schema_container_key(key)) {
      child = Walk::SchemaNames;
    } else if ((key == "input" && tool_use) || ((key == "arguments" || key == "args") && named)) {
      child = Walk::Untouched;
    }
    json::Value value = std::move(it.value());
    walk(value, child, keep, removed);
    kept[key] = std::move(value);
  }
  v = std::move(kept);
}

}  // namespace

std::vector<std::string> filter_private_params(json::Value& body,
                                               const std::vector<std::string>& keep) {
  std::vector<std::string> removed;
  walk(body, Walk::Filter, keep, &removed);
  if (!removed.empty()) {
    TLOG_DEBUG("tallowby_lib::proxy::body_filter", "[BodyFilter] 过滤私有参数: [\"{}\"]",
               fmt::join(removed, "\", \""));
  }
  return removed;
}

json::Value finalize_upstream_body(json::Value body) {
  filter_private_params(body);
  return json::sort_keys(body);
}

bool merge_override_value(json::Value& target, const json::Value& patch, bool top_level) {
  if (target.is_object() && patch.is_object()) {
    bool changed = false;
    for (auto it = patch.begin(); it != patch.end(); ++it) {
      if (top_level && it.key() == "stream") {
        TLOG_WARN(kOverrideTarget,
                  "[LocalProxyOverrides] Ignoring body override for protected field: stream");
        continue;
      }
      auto found = target.find(it.key());
      if (found != target.end()) {
        changed = merge_override_value(*found, it.value(), false) || changed;
      } else {
        target[it.key()] = it.value();
        changed = true;
      }
    }
    return changed;
  }
  if (json::equal(target, patch)) {
    return false;
  }
  target = patch;
  return true;
}

bool apply_body_override(json::Value& body, const std::optional<json::Value>& override_value) {
  if (!override_value) {
    return false;
  }
  if (!override_value->is_object()) {
    TLOG_WARN(kOverrideTarget,
              "[LocalProxyOverrides] Ignoring body override because it is not an object");
    return false;
  }
  return merge_override_value(body, *override_value, true);
}

ProxyResult<json::Value> replay_request_body(const RetryMaterial& material) {
  json::Value body;
  if (!material.raw.empty()) {
    auto parsed = json::parse(material.raw);
    if (!parsed) {
      return std::unexpected(
          ProxyError::internal("Failed to replay request body: " + parsed.error().display()));
    }
    body = std::move(*parsed);
  }
  if (material.model) {
    if (body.is_null()) {
      body = json::Value::object();
    }
    if (body.is_object()) {
      body["model"] = *material.model;
    }
  }
  return body;
}

ProxyResult<const json::Value*> prepare_retry_body(std::optional<json::Value>& slot,
                                                   const models::OptimizerConfig& optimizer,
                                                   const RetryMaterial& material,
                                                   const models::Provider& provider) {
  if (!slot) {
    auto replayed = replay_request_body(material);
    if (!replayed) {
      return std::unexpected(std::move(replayed.error()));
    }
    apply_bedrock_optimizer(optimizer, *replayed, provider);
    slot = std::move(*replayed);
  }
  return &*slot;
}

}  // namespace tallowby::proxy::forwarder
