#pragma once
// The first steps of every handler that takes a body: undoing a content encoding the tool
// applied (for the handlers that accept compressed bodies), the classifier-loop check read from
// a document, and the handler utilities shared by
// the wire-format handlers: hop-by-hop header removal, upstream failure classification and the
// test for an unlabelled event-stream body.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json_doc.hpp"
#include "proxy/error.hpp"
#include "proxy/http_client.hpp"
#include "proxy/upstream_body.hpp"

namespace tallowby::proxy::handlers {

inline constexpr std::uint64_t kRequestBodyLimit = 209'715'200;

// The plain body; the encoding headers are removed when something was decoded.
ProxyResult<std::string> decode_request_body(HeaderList& headers, std::string body);

// The one header cleaner of the proxy (upstream_body.hpp).
using proxy::strip_hop_by_hop_headers;

enum class UpstreamFailureKind : std::uint8_t {
  PermissionDenied,
  ConnectionRefused,
  Timeout,
  Dns,
  Tls,
  Other,
};
UpstreamFailureKind classify_upstream_error(const SendError& e);

bool body_looks_like_sse(std::string_view body);

// The classifier-loop check of the forwarder (rewriters::auto_mode_classifier_loop_detected),
// read from a document of the request.
bool classifier_loop_detected(const json::Node& body);

}  // namespace tallowby::proxy::handlers
