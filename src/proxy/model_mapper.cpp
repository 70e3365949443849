#include "proxy/model_mapper.hpp"

#include <array>

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "mode/codex_readers.hpp"
#include "models/provider.hpp"
#include "tools/claude_desktop/routes.hpp"
#include "tools/codex/catalog_build.hpp"
#include "tools/codex/files.hpp"

namespace tallowby::proxy {
namespace {

constexpr std::string_view kTarget = "tallowby_lib::proxy::model_mapper";
constexpr std::string_view kOneM = "[1m]";

std::string_view trim_end(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' ||
                        s.back() == '\r' || s.back() == '\f' || s.back() == '\v')) {
    s.remove_suffix(1);
  }
  return s;
}

bool ends_with_1m(std::string_view s) {
  return s.size() >= kOneM.size() && core::ascii_iequals(s.substr(s.size() - kOneM.size()), kOneM);
}

// The card's `env` object; null when there is none.
const json::Value* env_object(const json::Value& settings) {
  if (!settings.is_object()) return nullptr;
  auto env = settings.find("env");
  if (env == settings.end() || !env->is_object()) return nullptr;
  return &*env;
}

// A non-empty text of the card's env, read in place; null when it is absent, empty or no text.
const std::string* env_setting(const json::Value* env, std::string_view key) {
  if (env == nullptr) return nullptr;
  auto v = env->find(key);
  if (v == env->end() || !v->is_string() || v->get_ref<const std::string&>().empty()) {
    return nullptr;
  }
  return &v->get_ref<const std::string&>();
}

}  // namespace

std::string_view strip_1m_suffix(std::string_view model) {
  std::string_view trimmed = trim_end(model);
  if (!ends_with_1m(trimmed)) return model;
  return trim_end(trimmed.substr(0, trimmed.size() - kOneM.size()));
}

std::string canonical_claude_model(std::string_view model) {
  for (std::string_view family : {"claude-opus-5", "claude-sonnet-5", "claude-fable-5"}) {
    if (auto entry = tools::claude_desktop::claude_model_entry(family, model)) {
      return ends_with_1m(trim_end(model)) ? *entry + std::string(kOneM) : *entry;
    }
  }
  return std::string(model);
}

MappedRequestModel map_request_model(json::Value body, const models::Provider& provider) {
  const json::Value* s = env_object(provider.settings_config);
  const std::string* const haiku = env_setting(s, "ANTHROPIC_DEFAULT_HAIKU_MODEL");
  const std::string* const sonnet = env_setting(s, "ANTHROPIC_DEFAULT_SONNET_MODEL");
  const std::string* const opus = env_setting(s, "ANTHROPIC_DEFAULT_OPUS_MODEL");
  const std::string* const fable = env_setting(s, "ANTHROPIC_DEFAULT_FABLE_MODEL");
  const std::string* const subagent = env_setting(s, "CLAUDE_CODE_SUBAGENT_MODEL");
  const std::string* const fallback = env_setting(s, "ANTHROPIC_MODEL");
  MappedRequestModel out;
  const json::Value* model_value = nullptr;
  if (body.is_object()) {
    if (auto m = body.find("model"); m != body.end() && m->is_string()) model_value = &*m;
  }
  if (model_value != nullptr) out.incoming = model_value->get<std::string>();
  if (!haiku && !sonnet && !opus && !fable && !subagent && !fallback) {
    out.body = std::move(body);
    return out;
  }
  if (model_value == nullptr) {
    out.body = std::move(body);
    return out;
  }
  const std::string& model = *out.incoming;
  const std::string lower = core::ascii_lower(model);
  auto has = [&lower](std::string_view word) { return lower.find(word) != std::string::npos; };
  std::string target;
  if (has("fable") && fable) {
    target = *fable;
  } else if (has("fable") && opus) {
    target = *opus;
  } else if (has("haiku") && haiku) {
    target = *haiku;
  } else if (has("opus") && opus) {
    target = *opus;
  } else if (has("sonnet") && sonnet) {
    target = *sonnet;
  } else if (subagent && strip_1m_suffix(model) == strip_1m_suffix(*subagent)) {
    target = model;
  } else if (subagent &&
             strip_1m_suffix(model) == strip_1m_suffix(canonical_claude_model(*subagent))) {
    target = *subagent;
  } else if (fallback) {
    target = *fallback;
  } else {
    target = model;
  }
  if (target != model) {
    TLOG_DEBUG(kTarget, "[ModelMapper] 模型映射: {} → {}", model, target);
    body["model"] = target;
    out.mapped = std::move(target);
  }
  out.body = std::move(body);
  return out;
}

json::Value strip_local_1m_marker(json::Value body) {
  if (!body.is_object()) return body;
  auto m = body.find("model");
  if (m == body.end() || !m->is_string()) return body;
  const std::string& old = m->get_ref<const std::string&>();
  std::string_view stripped = strip_1m_suffix(old);
  if (stripped.size() == old.size()) return body;
  TLOG_DEBUG(kTarget, "[ModelMapper] 去除本地 1M 标记: {} → {}", old, stripped);
  // The new text is made before the old one it is cut from goes.
  *m = std::string(stripped);
  return body;
}

std::vector<std::string> codex_provider_model_names(const models::Provider& provider,
                                                    std::string_view config_text) {
  std::vector<std::string> names;
  for (auto& entry : tools::codex::codex_catalog_entries(provider.settings_config, config_text,
                                                         mode::codex_card_route_kind(provider))) {
    names.push_back(std::move(entry.model));
  }
  return names;
}

json::Value codex_failover_model(json::Value body, const models::Provider& provider) {
  const std::string* requested = json::find_string(body, "model");
  if (requested == nullptr) {
    return body;
  }
  const std::string* config_text = json::find_string(provider.settings_config, "config");
  const std::string_view text = config_text != nullptr ? std::string_view(*config_text) : "";
  const std::optional<std::string> configured = tools::codex::read_codex_config_model(text);
  if (!configured || *configured == *requested) {
    return body;
  }
  for (const auto& name : codex_provider_model_names(provider, text)) {
    if (name == *requested) {
      return body;
    }
  }
  TLOG_INFO(kTarget, "[ModelMapper] Codex 故障转移到 {}：这家没有模型 {}，改用 {}", provider.name,
            *requested, *configured);
  body["model"] = *configured;
  return body;
}

}  // namespace tallowby::proxy
