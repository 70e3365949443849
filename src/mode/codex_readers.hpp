#pragma once
// Facts about a Codex-side provider read from its settings (the `auth` object, the `config`
// TOML text, a few top-level keys): whether it runs on the official ChatGPT login, which wire
// its upstream speaks, its base URL and bearer token, and whether a `config.toml` already
// points Codex at the local proxy. Pure readers that never fail: an unreadable value gives the
// negative answer. The mode guards, the endpoint helpers, the provider service and the proxy
// share them.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "models/provider.hpp"

namespace tallowby::toml {
class Table;
}

namespace tallowby::mode {

// The id of the program's own official Codex card.
inline constexpr std::string_view kCodexOfficialCardId = "codex-official";
// The Codex model provider id the program writes for its official provider.
inline constexpr std::string_view kCodexOfficialProviderId = "tallowby-official";

enum class CodexRouteKind : std::uint8_t { Chat, Copilot, Responses, Anthropic };

// Runs on the official ChatGPT login instead of a key of its own.
bool uses_codex_official_auth(const models::Provider& provider);
CodexRouteKind codex_card_route_kind(const models::Provider& provider);
// The upstream takes Responses requests without conversion.
bool codex_provider_uses_responses_wire(const models::Provider& provider,
                                        std::optional<std::string_view> model_id);

// The string `key` of the table under `model_providers` that the top-level `model_provider`
// names, else the top-level string `key`.
std::optional<std::string> codex_active_provider_value(const toml::Table& root,
                                                       std::string_view key);
// The active model provider's `base_url` of a `config.toml` text, as stored.
std::optional<std::string> codex_provider_base_url(std::string_view config_text);
// The active (non-built-in) model provider's `experimental_bearer_token`, else the top-level
// one; trimmed, none when empty.
std::optional<std::string> codex_bearer_token(std::string_view config_text);
// The top-level `model_provider` is the program's own official provider id.
bool codex_config_selects_official_provider(std::string_view config_text);
// The settings carry an endpoint of their own (a base URL key, or a `config` that sets a bearer
// token, an active base URL or a model provider other than "openai"; the legacy re-declared
// OpenAI "custom" provider counts as "openai").
bool codex_provider_has_custom_endpoint(const models::Provider& provider);
// True when the provider declares the Anthropic Messages format.
bool codex_api_format(const models::Provider& provider);
// The `config.toml` text already points Codex at the local proxy listening on host:port (port 0:
// any port).
bool codex_config_targets_proxy(std::string_view config_text, std::string_view proxy_host,
                                std::uint16_t proxy_port);
// The URL (trimmed, trailing "/" ignored) is the OpenAI base URL of the local proxy listening on
// host:port: its origin followed by "/v1" (port 0: any port).
bool url_targets_proxy(std::string_view url, std::string_view proxy_host, std::uint16_t proxy_port);

// The URL's host, lower-cased, without user information, port, brackets or a trailing dot; ""
// when it has none.
std::string url_host(std::string_view url);
// The URL's host equals one of the domains or ends with "." and one of them.
bool host_in_domains(std::string_view url, std::span<const std::string_view> domains);

}  // namespace tallowby::mode
