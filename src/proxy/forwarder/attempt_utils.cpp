#include "proxy/forwarder/attempt_utils.hpp"

#include "core/json_members.hpp"
#include "core/log.hpp"
#include "models/provider_auth.hpp"
#include "proxy/forwarder/forward.hpp"
#include "proxy/media_sanitizer.hpp"
#include "proxy/privacy_filter/filter.hpp"
#include "proxy/rewriters/copilot_optimizer.hpp"
#include "settings/ui_language.hpp"

namespace tallowby::proxy::forwarder {

std::size_t replace_unsupported_media(const models::RectifierConfig& rectifier, json::Value& body,
                                      const models::Provider& provider) {
  if (!rectifier.enabled || !rectifier.request_media_fallback) {
    return 0;
  }
  const std::size_t n =
      sanitize_unsupported_media(body, provider.settings_config, rectifier.request_media_heuristic);
  if (n > 0) {
    const std::string* model = json::find_string(body, "model");
    TLOG_INFO("tallowby_lib::proxy::forwarder",
              "[Media] Replaced {} unsupported media block(s) for provider={}, model={}", n,
              provider.id, model != nullptr ? *model : std::string());
  }
  return n;
}

std::size_t apply_privacy_filter(const RequestForwarder& f, json::Value& body,
                                 std::string_view label) {
  if (!f.privacy_filter.enabled) {
    return 0;
  }
  const std::size_t n = privacy_filter::filter_request_body(
      body, privacy_filter::masks_for_language(settings::effective_ui_language()),
      f.privacy_filter.filter_tool_results);
  if (n > 0) {
    TLOG_INFO("tallowby_lib::proxy::forwarder",
              "[{}] Privacy filter redacted {} item(s) in {} body, session: {}", f.app_id, n, label,
              f.session_id);
  }
  return n;
}

json::Value filter_copilot_body(const RequestForwarder& f,
                                const models::CopilotOptimizerConfig& optimizer, json::Value body) {
  rewriters::Rewritten orphans = rewriters::convert_orphan_tool_results(std::move(body));
  bool changed = orphans.changed;
  body = std::move(orphans.body);
  if (optimizer.tool_result_merging) {
    rewriters::Rewritten merged = rewriters::merge_tool_result_messages(std::move(body));
    changed = changed || merged.changed;
    body = std::move(merged.body);
  }
  if (changed) {
    apply_privacy_filter(f, body, "copilot");
  }
  return body;
}

std::optional<json::Value> filter_override_body(const RequestForwarder& f,
                                                const std::optional<json::Value>& override_body) {
  if (!override_body) {
    return std::nullopt;
  }
  json::Value copy = *override_body;
  apply_privacy_filter(f, copy, "override");
  return copy;
}

void set_upstream_model(UpstreamModelCell& cell, const json::Value& body) {
  const std::string* model = json::find_string(body, "model");
  std::lock_guard lock(cell.mu);
  if (model == nullptr || model->empty()) {
    cell.value.reset();
  } else if (cell.value != *model) {
    // Set again with the same model after the conversion: no new copy then.
    cell.value = *model;
  }
}

std::optional<std::string> read_upstream_model(UpstreamModelCell& cell) { return cell.get(); }

std::uint8_t codex_copilot_api_format(const std::optional<models::ProviderMeta>& meta) {
  if (!meta || !meta->codex_copilot_api_format) {
    return 0;
  }
  const std::string& f = *meta->codex_copilot_api_format;
  return f == "openai_responses" ? 1 : f == "openai_chat" ? 2 : 0;
}

bool uses_injected_account(const models::Provider& provider) {
  return models::provider_auth_kind(provider) == models::ProviderAuthKind::XaiOauth ||
         models::provider_auth_kind_with_copilot_url(provider) ==
             models::ProviderAuthKind::GithubCopilot;
}

ProxyError missing_codex_app_handle() {
  return ProxyError::with_text(ProxyErrorKind::AuthError, "Codex OAuth 认证不可用（无 AppHandle）");
}

ProxyError missing_codex_bearer() {
  return ProxyError::with_text(ProxyErrorKind::AuthError,
                               "Codex official route requires a bearer token");
}

ProxyError codex_session_check_failed(std::string_view display) {
  return ProxyError::with_text(ProxyErrorKind::AuthError,
                               "Codex OAuth 会话校验失败: " + std::string(display));
}

ProxyError optional_retry_serialize_failed(std::string_view what) {
  return ProxyError::internal("Failed to serialize optional-parameter retry body: " +
                              std::string(what));
}

ProxyError request_serialize_failed(std::string_view what) {
  return ProxyError::internal("Failed to serialize request body: " + std::string(what));
}

std::optional<std::string> remove_body_member(std::string_view name, json::Value& body) {
  if (body.is_object() && json::remove_member(body, name)) {
    return std::string(name);
  }
  return std::nullopt;
}

}  // namespace tallowby::proxy::forwarder
