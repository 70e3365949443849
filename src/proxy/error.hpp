#pragma once
// The local proxy's error: its kinds in their fixed order, what each carries and its display
// text. Everything on the proxy's request road fails with it; the server turns it into the
// error answer the tool receives.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tallowby {
struct AppError;
}

namespace tallowby::proxy {

enum class ProxyErrorKind : std::uint8_t {
  RequestBodyTooLarge,
  UpstreamBodyTooLarge,
  AlreadyRunning,
  NotRunning,
  BindFailed,
  StopTimeout,
  StopFailed,
  ForwardFailed,
  NoAvailableProvider,
  AllProvidersCircuitOpen,
  NoProvidersConfigured,
  UpstreamError,
  MaxRetriesExceeded,
  DatabaseError,
  ConfigError,
  TransformError,
  InvalidRequest,
  Timeout,
  AuthError,
  CodexQuotaProtected,
  CodexOfficialLoginPaused,
  InternalError,
};

struct ProxyError {
  ProxyErrorKind kind = ProxyErrorKind::InternalError;
  std::string message;              // the kinds that carry a text
  std::uint64_t bytes = 0;          // RequestBodyTooLarge, UpstreamBodyTooLarge
  std::uint16_t status = 0;         // UpstreamError
  std::optional<std::string> body;  // UpstreamError

  std::string display() const;

  static ProxyError with_text(ProxyErrorKind k, std::string text) {
    ProxyError e;
    e.kind = k;
    e.message = std::move(text);
    return e;
  }
  static ProxyError of(ProxyErrorKind k) { return with_text(k, {}); }
  // DatabaseError around a failed database read. A cause that is itself a database error gives
  // its own text, so the "数据库错误: " prefix is written once.
  static ProxyError database(const AppError& cause);
  static ProxyError forward_failed(std::string t) {
    return with_text(ProxyErrorKind::ForwardFailed, std::move(t));
  }
  static ProxyError timeout(std::string t) {
    return with_text(ProxyErrorKind::Timeout, std::move(t));
  }
  static ProxyError config(std::string t) {
    return with_text(ProxyErrorKind::ConfigError, std::move(t));
  }
  static ProxyError internal(std::string t) {
    return with_text(ProxyErrorKind::InternalError, std::move(t));
  }
  static ProxyError transform(std::string t) {
    return with_text(ProxyErrorKind::TransformError, std::move(t));
  }
  static ProxyError upstream_body_too_large(std::uint64_t n) {
    ProxyError e = of(ProxyErrorKind::UpstreamBodyTooLarge);
    e.bytes = n;
    return e;
  }
  static ProxyError request_body_too_large(std::uint64_t n) {
    ProxyError e = of(ProxyErrorKind::RequestBodyTooLarge);
    e.bytes = n;
    return e;
  }
  static ProxyError upstream(std::uint16_t status, std::optional<std::string> body) {
    ProxyError e = of(ProxyErrorKind::UpstreamError);
    e.status = status;
    e.body = std::move(body);
    return e;
  }
};

// The cause text a tool is shown: short texts for the provider-selection and upstream kinds, the
// display text for the others.
std::string proxy_error_user_message(const ProxyError& e);
// The "code" of the Codex error body: "tallowby_proxy_error" for the server's own kinds, then
// one code per kind.
std::string_view proxy_error_code(ProxyErrorKind kind);

template <class T>
using ProxyResult = std::expected<T, ProxyError>;

}  // namespace tallowby::proxy
