#include "proxy/handlers/intake.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "proxy/content_encoding.hpp"

namespace tallowby::proxy::handlers {
namespace {

constexpr std::string_view kTarget = "tallowby_lib::proxy::handlers";

}  // namespace

ProxyResult<std::string> decode_request_body(HeaderList& headers, std::string body) {
  auto enc = content_encoding_of(headers);
  if (!enc) {
    return body;
  }
  auto unsupported = [&] {
    return ProxyError::with_text(ProxyErrorKind::InvalidRequest,
                                 fmt::format("Unsupported request content-encoding: {}", *enc));
  };
  if (!is_supported_content_encoding(*enc)) {
    return std::unexpected(unsupported());
  }
  TLOG_DEBUG(kTarget, "[Codex] 解压请求体: content-encoding={}", *enc);
  auto decoded = decode_content_encoding(*enc, body, kRequestBodyLimit);
  if (!decoded) {
    return std::unexpected(unsupported());
  }
  if (!*decoded) {
    const ContentDecodeError& err = decoded->error();
    if (err.kind == ContentDecodeError::Kind::TooLarge) {
      TLOG_WARN(kTarget, "[Codex] 请求体解压后超过大小上限 ({}, limit={})", *enc,
                kRequestBodyLimit);
      return std::unexpected(ProxyError::request_body_too_large(kRequestBodyLimit));
    }
    TLOG_WARN(kTarget, "[Codex] 请求体解压失败 ({}): {}", *enc, err.display());
    return std::unexpected(ProxyError::with_text(
        ProxyErrorKind::InvalidRequest,
        fmt::format("Failed to decompress request body ({}): {}", *enc, err.display())));
  }
  remove_header(headers, "content-encoding");
  remove_header(headers, "content-length");
  remove_header(headers, "transfer-encoding");
  return std::move(**decoded);
}

UpstreamFailureKind classify_upstream_error(const SendError& e) {
  if (e.failure == SendFailure::Timeout || e.failure == SendFailure::HeadDeadline) {
    return UpstreamFailureKind::Timeout;
  }
  const std::string text = core::ascii_lower(e.text);
  if (text.starts_with("dns error") || text.find("failed to lookup address") != std::string::npos ||
      text.find("could not resolve") != std::string::npos) {
    return UpstreamFailureKind::Dns;
  }
  if (text.find("permission denied") != std::string::npos) {
    return UpstreamFailureKind::PermissionDenied;
  }
  if (e.failure == SendFailure::ConnectionRefused) {
    return UpstreamFailureKind::ConnectionRefused;
  }
  if (text.find("timed out") != std::string::npos) {
    return UpstreamFailureKind::Timeout;
  }
  if (text.find("certificate") != std::string::npos || text.find("tls") != std::string::npos ||
      text.find("handshake") != std::string::npos) {
    return UpstreamFailureKind::Tls;
  }
  return UpstreamFailureKind::Other;
}

bool body_looks_like_sse(std::string_view body) {
  static constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (body.starts_with(kBom)) {
    body.remove_prefix(kBom.size());
  }
  while (!body.empty() && std::isspace(static_cast<unsigned char>(body.front()))) {
    body.remove_prefix(1);
  }
  for (std::string_view p : {"data:", "event:", "id:", "retry:", ":"}) {
    if (body.starts_with(p)) {
      return true;
    }
  }
  return false;
}

}  // namespace tallowby::proxy::handlers
