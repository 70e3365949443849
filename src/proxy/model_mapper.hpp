#pragma once
// The request side of the model mapper: a Claude-family model named by the tool becomes the
// model the provider configures for that family (the `env` keys Claude Code itself reads), and
// the local 1M marker "[1m]" is taken off before a body goes upstream.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace tallowby::models {
struct Provider;
}

namespace tallowby::proxy {

struct MappedRequestModel {
  json::Value body;
  std::optional<std::string> incoming;  // the body's "model" when it is a string
  std::optional<std::string> mapped;    // present only when the model was changed
};

// Trailing white space removed, then a trailing "[1m]" (any ASCII case) with the white space
// before it; without the suffix the input is answered unchanged.
std::string_view strip_1m_suffix(std::string_view model);
// The family id ("claude-opus-5", "claude-sonnet-5", "claude-fable-5") the name belongs to, with
// "[1m]" kept; other names unchanged.
std::string canonical_claude_model(std::string_view model);
MappedRequestModel map_request_model(json::Value body, const models::Provider& provider);
// A Codex request that failed over to a provider without the requested model gets the model of
// that provider's Codex configuration.
json::Value codex_failover_model(json::Value body, const models::Provider& provider);
// The models the provider offers Codex: its Codex catalogue's entries, in catalogue order.
std::vector<std::string> codex_provider_model_names(const models::Provider& provider,
                                                    std::string_view config_text);
json::Value strip_local_1m_marker(json::Value body);

}  // namespace tallowby::proxy
