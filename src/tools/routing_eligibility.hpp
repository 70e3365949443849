#pragma once
// Whether a card may take part in proxy routing at all, and whether two Antigravity cards may
// share one gateway route. Pure readers of the cards' settings; the failover-queue check, the
// proxy's provider selection and the stack commands turn a false answer into their refusals.

#include "models/app_type.hpp"

namespace tallowby::models {
struct Provider;
}

namespace tallowby::tools {

// Antigravity: not an official card, its gateway reads, has an upstream key
// (`env.GEMINI_API_KEY`) and no custom CA certificate (`gateway.caCertPath`); Codex: not on the
// official Codex login; others: true.
bool provider_supports_routing(models::AppType app, const models::Provider& provider);
// For Antigravity, both gateways speak the same protocol ("openai" or "genai"); true for every
// other tool.
bool same_agy_gateway(models::AppType app, const models::Provider& a, const models::Provider& b);

}  // namespace tallowby::tools
