#include "proxy/error.hpp"

#include <fmt/format.h>

#include "core/unicode.hpp"
#include "database/backup_support.hpp"

namespace tallowby::proxy {
namespace {

// Quoted, with backslash escapes for quotes, backslashes and control characters.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

constexpr std::string_view kLoginPaused =
    "已暂停使用 Codex 官方登录，官方请求不会发出。请在模型菜单换成第三方模型；官方额度恢复后，在 "
    "Tallowby 的 Codex 页面点「恢复官方登录」，然后重启 Codex。 (The Codex official login is "
    "paused, so official requests are not sent. Pick a third-party model in the model menu; once "
    "the official quota is back, click \"Resume official login\" on the Codex page in Tallowby, "
    "then restart Codex.)";

}  // namespace

ProxyError ProxyError::database(const AppError& cause) {
  return with_text(ProxyErrorKind::DatabaseError, database::sqlite_error_text(cause));
}

std::string ProxyError::display() const {
  using K = ProxyErrorKind;
  switch (kind) {
    case K::RequestBodyTooLarge:
      return fmt::format("请求体超过大小上限: {} 字节", bytes);
    case K::UpstreamBodyTooLarge:
      return fmt::format("上游响应体超过大小上限: {} 字节", bytes);
    case K::AlreadyRunning:
      return "服务器已在运行";
    case K::NotRunning:
      return "服务器未运行";
    case K::BindFailed:
      return fmt::format("地址绑定失败: {}", message);
    case K::StopTimeout:
      return "停止超时";
    case K::StopFailed:
      return fmt::format("停止失败: {}", message);
    case K::ForwardFailed:
      return fmt::format("请求转发失败: {}", message);
    case K::NoAvailableProvider:
      return "无可用的Provider";
    case K::AllProvidersCircuitOpen:
      return "所有供应商已熔断，无可用渠道";
    case K::NoProvidersConfigured:
      return "未配置供应商";
    case K::UpstreamError:
      return fmt::format("上游错误 (状态码 {}): {}", status,
                         body ? "Some(" + debug_quoted(*body) + ")" : std::string("None"));
    case K::MaxRetriesExceeded:
      return "超过最大重试次数";
    case K::DatabaseError:
      return fmt::format("数据库错误: {}", message);
    case K::ConfigError:
      return fmt::format("配置错误: {}", message);
    case K::TransformError:
      return fmt::format("格式转换错误: {}", message);
    case K::InvalidRequest:
      return fmt::format("无效的请求: {}", message);
    case K::Timeout:
      return fmt::format("超时: {}", message);
    case K::AuthError:
      return fmt::format("认证失败: {}", message);
    case K::CodexQuotaProtected:
      return fmt::format("Codex 官方额度保护 (quota protection): {}", message);
    case K::CodexOfficialLoginPaused:
      return std::string(kLoginPaused);
    case K::InternalError:
      return fmt::format("内部错误: {}", message);
  }
  return fmt::format("内部错误: {}", message);
}

std::string proxy_error_user_message(const ProxyError& e) {
  using K = ProxyErrorKind;
  switch (e.kind) {
    case K::ForwardFailed:
      return fmt::format("转发失败: {}", e.message);
    case K::NoAvailableProvider:
      return "无可用 Provider";
    case K::AllProvidersCircuitOpen:
      return "所有供应商已熔断，无可用渠道";
    case K::NoProvidersConfigured:
      return "未配置供应商";
    case K::UpstreamError: {
      const std::string_view body = e.body ? core::trim_white_space(*e.body) : std::string_view();
      return fmt::format("上游错误 ({}): {}", e.status,
                         body.empty() ? std::string_view("上游未返回错误内容") : body);
    }
    case K::MaxRetriesExceeded:
      return "所有 Provider 都失败，重试耗尽";
    case K::DatabaseError:
      return fmt::format("数据库错误: {}", e.message);
    case K::TransformError:
      return fmt::format("请求/响应转换错误: {}", e.message);
    case K::Timeout:
      return fmt::format("请求超时: {}", e.message);
    default:
      return e.display();
  }
}

std::string_view proxy_error_code(ProxyErrorKind kind) {
  using K = ProxyErrorKind;
  switch (kind) {
    case K::RequestBodyTooLarge:
    case K::UpstreamBodyTooLarge:
    case K::AlreadyRunning:
    case K::NotRunning:
    case K::BindFailed:
    case K::StopTimeout:
    case K::StopFailed:
      return "tallowby_proxy_error";
    case K::ForwardFailed:
      return "tallowby_forward_failed";
    case K::NoAvailableProvider:
      return "tallowby_no_available_provider";
    case K::AllProvidersCircuitOpen:
      return "tallowby_all_providers_circuit_open";
    case K::NoProvidersConfigured:
      return "tallowby_no_providers_configured";
    case K::UpstreamError:
      return "tallowby_upstream_error";
    case K::MaxRetriesExceeded:
      return "tallowby_max_retries_exceeded";
    case K::DatabaseError:
      return "tallowby_database_error";
    case K::ConfigError:
      return "tallowby_config_error";
    case K::TransformError:
      return "tallowby_transform_error";
    case K::InvalidRequest:
      return "tallowby_invalid_request";
    case K::Timeout:
      return "tallowby_timeout";
    case K::AuthError:
      return "tallowby_auth_error";
    case K::CodexQuotaProtected:
      return "tallowby_codex_quota_protection";
    case K::CodexOfficialLoginPaused:
      return "tallowby_codex_official_login_paused";
    case K::InternalError:
      return "tallowby_internal_error";
  }
  return "tallowby_internal_error";
}

}  // namespace tallowby::proxy
