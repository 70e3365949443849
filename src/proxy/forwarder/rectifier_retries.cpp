#include "proxy/forwarder/rectifier_retries.hpp"

#include <fmt/format.h>

#include "core/json_members.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "mode/codex_readers.hpp"
#include "proxy/forwarder/opaque_state.hpp"
#include "proxy/providers/adapter.hpp"
#include "proxy/rewriters/codex_compaction.hpp"
#include "proxy/rewriters/thinking_rectifiers.hpp"

namespace tallowby::proxy::forwarder {
namespace {

constexpr std::string_view kRectifierRetriesLog = "tallowby_lib::proxy::forwarder";

bool is_claude_app(models::AppType app) {
  return app == models::AppType::Claude || app == models::AppType::ClaudeDesktop;
}

bool is_transient(const ProxyError& e) {
  return e.kind == ProxyErrorKind::ForwardFailed || e.kind == ProxyErrorKind::Timeout ||
         (e.kind == ProxyErrorKind::UpstreamError && e.status >= 500);
}

// The provider takes Anthropic's own authentication, so its thinking rules are Anthropic's.
bool anthropic_style_auth(const models::Provider& p) {
  const auto route = providers::claude_auth_route(p);
  return route == providers::ClaudeAuthRoute::Default ||
         route == providers::ClaudeAuthRoute::BearerOnly ||
         route == providers::ClaudeAuthRoute::Copilot;
}

RepairOutcome retry_failed(const models::Provider& p, std::string_view label, ProxyError e2) {
  RepairOutcome out;
  if (is_transient(e2)) {
    out.end = RepairEnd::NextProvider;
    out.failure_message = fmt::format("Provider {} {}重试失败: {}", p.name, label, e2.display());
  } else {
    out.end = RepairEnd::Finish;
  }
  out.error = std::move(e2);
  return out;
}

RepairOutcome finish(RepairEnd end, ProxyError e) {
  RepairOutcome out;
  out.end = end;
  out.error = std::move(e);
  return out;
}

RepairOutcome succeeded(AttemptSuccess s) {
  RepairOutcome out;
  out.end = RepairEnd::Succeeded;
  out.success = std::move(s);
  return out;
}

}  // namespace

std::optional<std::string> rectifier_error_text(const ProxyError& e) {
  if (e.kind == ProxyErrorKind::UpstreamError) {
    return e.body;
  }
  return e.display();
}

bool rectifier_repair_possible(const RequestForwarder& f, const json::Value& body) {
  if (!f.rectifier.enabled) {
    return false;
  }
  if (is_claude_app(f.app)) {
    return true;
  }
  if (f.app == models::AppType::Codex && rewriters::input_has_compaction_trigger(body)) {
    return true;
  }
  return (f.app == models::AppType::Codex || f.app == models::AppType::GrokBuild) &&
         input_has_opaque_state(body);
}

awaitable<RepairOutcome> run_rectifier_retries(const RequestForwarder& f, std::string_view method,
                                               std::string_view endpoint, const models::Provider& p,
                                               const HeaderList& headers, ProxyError e,
                                               bool native_responses,
                                               const RetryBodySource& retry_body,
                                               RectifierMarks& marks) {
  const bool claude = is_claude_app(f.app);
  const bool codex_family = f.app == models::AppType::Codex || f.app == models::AppType::GrokBuild;

  // A compaction turn whose `tool_choice` "none" the upstream refused: once more without it.
  if (!marks.compaction && f.app == models::AppType::Codex && native_responses &&
      !mode::uses_codex_official_auth(p) && e.kind == ProxyErrorKind::UpstreamError &&
      e.status == 400) {
    auto body = retry_body();
    if (!body) {
      co_return finish(RepairEnd::FinishQuietly, std::move(body.error()));
    }
    if (rewriters::input_has_compaction_trigger(**body) && (*body)->contains("tools")) {
      json::Value clone = **body;
      rewriters::compaction_request_body(clone);
      if (json::remove_member(clone, "tool_choice")) {
        marks.compaction = true;
        TLOG_INFO(kRectifierRetriesLog,
                  "[{}] [RECT-030] provider={} 拒绝了压缩请求，去掉 tool_choice 后重试一次",
                  f.app_id, p.id);
        auto retried =
            co_await attempt_with_auto_retry(f, method, endpoint, p, headers, std::move(clone));
        if (retried) {
          TLOG_INFO(kRectifierRetriesLog, "[{}] [RECT-031] 压缩重试成功", f.app_id);
          co_return succeeded(std::move(*retried));
        }
        TLOG_WARN(kRectifierRetriesLog, "[{}] [RECT-032] 压缩重试仍失败: {}", f.app_id,
                  retried.error().display());
        e = std::move(retried.error());
      }
    }
  }

  // Another vendor's opaque state.
  if (!marks.opaque_state && !(codex_family && marks.compaction) && f.rectifier.enabled &&
      e.kind == ProxyErrorKind::UpstreamError && (claude || (codex_family && native_responses))) {
    const bool foreign = f.app == models::AppType::Codex && !mode::uses_codex_official_auth(p);
    auto body = retry_body();
    if (!body) {
      co_return finish(RepairEnd::FinishQuietly, std::move(body.error()));
    }
    const OpaqueStateClass cls =
        classify_opaque_state_error(f.rectifier.enabled, e, *body, foreign);
    if (cls.kind != OpaqueStateKind::None) {
      const bool agent_task = !claude && last_item_is_encrypted_agent_message(**body);
      json::Value clone = **body;
      const OpaqueRepairReport report = claude ? rectify_opaque_state_messages(clone, cls)
                                               : rectify_opaque_state_input(clone, cls);
      if (report.changed) {
        marks.opaque_state = true;
        TLOG_INFO(kRectifierRetriesLog,
                  "[{}] [RECT-020] 上游拒绝了请求里别家签发的状态，去掉 {} 个推理条目、{} "
                  "个加密片段、{} 个别家 id，换掉 {} 个压缩条目后对 provider={} 重试一次",
                  f.app_id, report.reasoning_items_removed, report.encrypted_parts_replaced,
                  report.item_ids_removed, report.compaction_items_replaced, p.id);
        auto retried =
            co_await attempt_with_auto_retry(f, method, endpoint, p, headers, std::move(clone));
        if (retried) {
          TLOG_INFO(kRectifierRetriesLog, "[{}] [RECT-021] 密文整流重试成功", f.app_id);
          co_return succeeded(std::move(*retried));
        }
        ProxyError e2 = std::move(retried.error());
        TLOG_WARN(kRectifierRetriesLog, "[{}] [RECT-022] 密文整流重试仍失败: {}", f.app_id, e2.display());
        if (agent_task &&
            classify_opaque_state_error(f.rectifier.enabled, e2, *body, foreign).kind !=
                OpaqueStateKind::None) {
          TLOG_WARN(kRectifierRetriesLog,
                    "[{}] [RECT-023] provider={} 解不开子 agent 任务的密文（主、子 agent "
                    "不在同一家），不再重试",
                    f.app_id, p.id);
          co_return finish(RepairEnd::Finish, unreadable_agent_task_error());
        }
        e = std::move(e2);
      } else if (agent_task) {
        TLOG_WARN(kRectifierRetriesLog,
                  "[{}] [RECT-023] provider={} 解不开子 agent 任务的密文（主、子 agent "
                  "不在同一家），不重试",
                  f.app_id, p.id);
        co_return finish(RepairEnd::Finish, unreadable_agent_task_error());
      }
    }
  }

  if (!claude || !anthropic_style_auth(p)) {
    co_return finish(RepairEnd::NotApplied, std::move(e));
  }
  const std::optional<std::string> text = rectifier_error_text(e);
  const std::optional<std::string_view> view =
      text ? std::optional<std::string_view>(*text) : std::nullopt;

  // Thinking signatures another upstream issued; not once the opaque-state repair ran for this
  // request, on whichever provider.
  bool signature_found_nothing = false;
  if (!marks.opaque_state && rewriters::is_thinking_signature_error(view, f.rectifier)) {
    if (marks.signature) {
      TLOG_INFO(kRectifierRetriesLog, "[{}] [RECT-005] 整流器已触发过，不再重试", f.app_id);
    } else {
      auto body = retry_body();
      if (!body) {
        co_return finish(RepairEnd::FinishQuietly, std::move(body.error()));
      }
      json::Value clone = **body;
      const rewriters::SignatureRectifyResult r = rewriters::rectify_thinking_signatures(clone);
      if (r.applied) {
        marks.signature = true;
        TLOG_INFO(kRectifierRetriesLog,
                  "[{}] [RECT-001] thinking 签名整流器触发, 移除 {} thinking blocks, {} "
                  "redacted_thinking blocks, {} signature fields",
                  f.app_id, r.removed_thinking_blocks, r.removed_redacted_thinking_blocks,
                  r.removed_signature_fields);
        auto retried =
            co_await attempt_with_auto_retry(f, method, endpoint, p, headers, std::move(clone));
        if (retried) {
          TLOG_INFO(kRectifierRetriesLog, "[{}] [RECT-002] 整流重试成功", f.app_id);
          co_return succeeded(std::move(*retried));
        }
        TLOG_WARN(kRectifierRetriesLog, "[{}] [RECT-003] 整流重试仍失败: {}", f.app_id,
                  retried.error().display());
        co_return retry_failed(p, "整流", std::move(retried.error()));
      }
      TLOG_WARN(kRectifierRetriesLog,
                "[{}] [RECT-006] thinking 签名整流器触发但无可整流内容，继续检查 budget；若 "
                "budget 也未命中则按客户端错误返回",
                f.app_id);
      signature_found_nothing = true;
    }
  }

  // The thinking budget, or thinking that may not be disabled.
  const bool budget_error = rewriters::is_thinking_budget_error(view, f.rectifier);
  const bool disabled_error =
      !budget_error && rewriters::is_adaptive_thinking_required_error(view, f.rectifier);
  if (budget_error || disabled_error) {
    if (marks.budget) {
      TLOG_INFO(kRectifierRetriesLog, "[{}] [RECT-013] budget 整流器已触发过，不再重试", f.app_id);
      co_return finish(RepairEnd::NotApplied, std::move(e));
    }
    auto body = retry_body();
    if (!body) {
      co_return finish(RepairEnd::FinishQuietly, std::move(body.error()));
    }
    json::Value clone = **body;
    const rewriters::BudgetRectifyResult r = budget_error
                                                 ? rewriters::rectify_thinking_budget(clone)
                                                 : rewriters::rectify_disabled_thinking(clone);
    if (!r.changed) {
      TLOG_WARN(kRectifierRetriesLog, "[{}] [RECT-014] budget 整流器触发但无可整流内容，不做无意义重试",
                f.app_id);
      co_return finish(RepairEnd::Finish, std::move(e));
    }
    marks.budget = true;
    TLOG_INFO(kRectifierRetriesLog, "[{}] [RECT-010] thinking {} 整流器触发, before={}, after={}", f.app_id,
              budget_error ? "budget" : "disabled", rewriters::describe_snapshot(r.before),
              rewriters::describe_snapshot(r.after));
    auto retried =
        co_await attempt_with_auto_retry(f, method, endpoint, p, headers, std::move(clone));
    if (retried) {
      TLOG_INFO(kRectifierRetriesLog, "[{}] [RECT-011] budget 整流重试成功", f.app_id);
      co_return succeeded(std::move(*retried));
    }
    TLOG_WARN(kRectifierRetriesLog, "[{}] [RECT-012] budget 整流重试仍失败: {}", f.app_id,
              retried.error().display());
    co_return retry_failed(p, "budget 整流", std::move(retried.error()));
  }
  if (signature_found_nothing) {
    co_return finish(RepairEnd::Finish, std::move(e));
  }
  co_return finish(RepairEnd::NotApplied, std::move(e));
}

}  // namespace tallowby::proxy::forwarder
