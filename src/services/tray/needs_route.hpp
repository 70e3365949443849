#pragma once
// Which provider cards only work through the local routing service: a managed sign-in, a full
// URL endpoint, or a wire format the tool does not speak itself. The tray marks them and, for a
// tool in direct mode, sends the user to the tool's page instead of switching.

#include <optional>
#include <string>
#include <string_view>

#include "models/app_type.hpp"
#include "models/provider.hpp"

namespace tallowby::services::tray {

bool provider_needs_route(models::AppType app, const models::Provider& provider);

// The wire API a Codex-family card's `settingsConfig.config` names: the active model provider's
// (else the top-level) `wire_api` when the text parses as TOML, else the one `wire_api = ...`
// line when there is exactly one.
std::optional<std::string> codex_card_wire_api(const models::Provider& provider);

}  // namespace tallowby::services::tray
