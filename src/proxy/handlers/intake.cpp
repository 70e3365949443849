#include "proxy/handlers/intake.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "proxy/content_encoding.hpp"
#include "proxy/rewriters/thinking_rectifiers.hpp"

namespace tallowby::proxy::handlers {
namespace {

constexpr std::string_view kTarget = "tallowby_lib::proxy::handlers";

std::string_view node_type(const json::Node& v) {
  const json::Node* t = v.find("type");
  return t != nullptr && t->is_string() ? t->string() : std::string_view();
}

bool is_classifier_tool_result_node(const json::Node& block) {
  if (!block.is_object() || node_type(block) != "tool_result") {
    return false;
  }
  const json::Node* is_error = block.find("is_error");
  if (is_error == nullptr || !is_error->boolean()) {
    return false;
  }
  const json::Node* content = block.find("content");
  if (content == nullptr) {
    return false;
  }
  if (content->is_string()) {
    return rewriters::mentions_classifier_unavailable(content->string());
  }
  for (const json::Node& part : content->items()) {
    const json::Node* text = part.find("text");
    if (node_type(part) == "text" && text != nullptr && text->is_string() &&
        rewriters::mentions_classifier_unavailable(text->string())) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool classifier_loop_detected(const json::Node& body) {
  const json::Node* tools = body.find("tools");
  const json::Node* messages = body.find("messages");
  if (tools == nullptr || !tools->is_array() || tools->size() == 0 || messages == nullptr ||
      !messages->is_array() || messages->size() == 0) {
    return false;
  }
  int confirmed = 0;
  bool pending = false;
  const std::span<const json::Node> items = messages->items();
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    if (!it->is_object()) {
      return false;
    }
    const json::Node* role = it->find("role");
    const std::string_view r = role != nullptr && role->is_string() ? role->string() : "";
    if (r == "assistant") {
      if (pending && ++confirmed >= 3) {
        return true;
      }
      pending = false;
    } else if (r == "user") {
      const json::Node* content = it->find("content");
      if (content == nullptr || !content->is_array() || content->size() == 0) {
        return false;
      }
      if (!std::ranges::all_of(content->items(), is_classifier_tool_result_node)) {
        return false;
      }
      pending = true;
    } else {
      return false;
    }
  }
  return false;
}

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
