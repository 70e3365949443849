#pragma once
// The one HTTP request of a usage script: the request record the script describes, the guard
// that keeps it away from the local proxy's own listeners, and the exchange itself with its time
// limit, response-size cap and status check. The script engine (services/usage_script/engine)
// calls it from its blocking worker; every failure is a localised "usage_script.*" error.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/async.hpp"
#include "core/result.hpp"
#include "models/record.hpp"

namespace tallowby::proxy {
class OutboundClients;
struct ListenerEndpoint;
}  // namespace tallowby::proxy

namespace tallowby::services::usage_script {

// The largest response body handed to a script (a body of exactly this size passes).
inline constexpr std::size_t kResponseBodyCap = 2'097'152;

// Request headers in the order given, read from an object of strings in which a name may occur
// only once (exact comparison, as the JSON keys are written).
struct HeaderList : std::vector<std::pair<std::string, std::string>> {
  using vector::vector;
};

// The request as the script's `request` value describes it.
struct RequestConfig {
  std::string url;
  std::string method;
  HeaderList headers;
  std::optional<std::string> body;
};
const models::RecordDesc<RequestConfig>& record_desc(models::Tag<RequestConfig>);

// Reads the script's request from its JSON text: `url` and `method` strings (required),
// `headers` an object of strings, `body` a string or null; other keys are ignored, a key given
// twice is refused. Fails with the reader's description.
std::expected<RequestConfig, std::string> read_request_config(std::string_view text);

// The script's timeout clamped to 2..30 seconds.
std::chrono::seconds request_time_limit(std::uint64_t timeout_secs);

// "usage_script.self_forwarding_blocked" when `url` would reach one of `listeners` (by its IP
// literal, by "localhost" names, or by what its name resolves to). What cannot be judged (an
// unparsable URL, a listener given by name, a failed resolution) passes.
awaitable<Status> check_self_forwarding(std::string url,
                                        std::vector<tallowby::proxy::ListenerEndpoint> listeners);

// The guard, then the exchange on the client `outbound` chooses for the URL; the body text
// (invalid UTF-8 replaced) for a 2xx status.
awaitable<Result<std::string>> send_usage_http_request(tallowby::proxy::OutboundClients& outbound,
                                                       RequestConfig request,
                                                       std::uint64_t timeout_secs);

}  // namespace tallowby::services::usage_script

namespace tallowby::models {
// Expected-side text "a map", as for any map from text.
template <>
struct Codec<services::usage_script::HeaderList> {
  using List = services::usage_script::HeaderList;
  static std::string expected() { return "a map"; }
  static bool read(json::Reader& rd, List& out);
  static bool from(const json::Value& v, List& out, ValueCtx& c);
  static json::Value write(const List& list);
};
}  // namespace tallowby::models

TALLOWBY_RECORD_EXTERN(::tallowby::services::usage_script::RequestConfig);
