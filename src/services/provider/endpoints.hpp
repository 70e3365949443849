#pragma once
// The endpoint helpers that need a tool's own code, reached through the tool's writer record:
// a card's endpoint and key for any tool, and whether a tool's live configuration already
// carries the takeover key placeholder (its live settings come from `read_live`). The pure
// parts are mode/endpoints.

#include "database/database.hpp"
#include "mode/endpoints.hpp"
#include "models/app_type.hpp"
#include "models/provider.hpp"
#include "tools/tool_writers.hpp"

namespace tallowby::services::provider {

// mode::provider_endpoint_and_key with the tool record's `endpoint_and_key` as the tool's reader.
mode::EndpointAndKey provider_endpoint_and_key(const tools::ToolWriterTable& table,
                                               const models::Provider& provider,
                                               models::AppType app);

// Claude, Codex, Gemini, Grok Build: the live settings tested like a card's settings; Codex
// also when its `config` already points at the proxy's listen address and port (the proxy
// settings in `db`); Antigravity: the gateway's `apiKey`. Every other tool, a tool without a
// reader, and any read failure: false.
bool live_config_has_proxy_placeholder(const tools::ToolWriterTable& table,
                                       const database::Database& db, models::AppType app);

}  // namespace tallowby::services::provider
