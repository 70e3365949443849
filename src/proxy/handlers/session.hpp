#pragma once
// Which client session a proxied request belongs to: from the tool's session headers, the
// body's metadata, or a made-up id. The request context asks once per request.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.hpp"
#include "proxy/upstream_body.hpp"

namespace tallowby::proxy::handlers {

enum class SessionIdSource : std::uint8_t { MetadataUserId, MetadataSessionId, Header, Generated };
std::string_view session_id_source_name(SessionIdSource s);

struct SessionIdInfo {
  std::string id;
  bool client_provided = false;
  SessionIdSource source = SessionIdSource::Generated;
};

SessionIdInfo resolve_client_session(std::string_view app_id, const HeaderList& headers,
                                     const json::Value& body);
std::optional<std::pair<std::string, SessionIdSource>> session_id_from_metadata(
    const json::Value& body);
std::optional<std::string> extract_session_id(std::string_view text);

}  // namespace tallowby::proxy::handlers
