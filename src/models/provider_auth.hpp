#pragma once
// Small questions about one provider that the switch, usage, proxy and Codex code ask: which
// managed sign-in of the program authenticates it, and by which factor its request costs are
// multiplied in the usage records. Pure functions: no I/O, no locks, never a failure.

#include <expected>
#include <string>
#include <string_view>

#include "core/decimal.hpp"
#include "models/auth_ids.hpp"
#include "models/provider.hpp"

namespace tallowby::models {

// The managed sign-in a provider relies on instead of a key of its own.
enum class ProviderAuthKind { GithubCopilot, CodexOauth, XaiOauth, None };

// "github_copilot", "codex_oauth", "xai_oauth"; also the `authProvider` ids of an AuthBinding.
inline constexpr std::string_view kAuthCodexOauth = "codex_oauth";
inline constexpr std::string_view kAuthXaiOauth = "xai_oauth";

// The host-name text that marks a base URL as the GitHub Copilot API (plain substring test).
inline constexpr std::string_view kGithubCopilotApiDomain = "githubcopilot.com";

// The `providerType` of the provider's meta compared exactly with the three sign-in ids.
ProviderAuthKind provider_auth_kind(const Provider& provider);

// GithubCopilot when the settings' "/env/ANTHROPIC_BASE_URL" is a string containing the Copilot
// API domain, whatever the meta says; otherwise provider_auth_kind.
ProviderAuthKind provider_auth_kind_with_copilot_url(const Provider& provider);

inline constexpr std::string_view kBillingMultiplierError =
    "Billing multiplier must be a decimal from 0 to 1000.";

// Trimmed text of ASCII digits and "." only, read exactly, 0 to 1000 inclusive; otherwise
// kBillingMultiplierError.
std::expected<core::Decimal, std::string> parse_billing_multiplier(std::string_view text);

// The meta's `billingMultiplier` when it parses, else 1 (`costMultiplier` plays no part).
core::Decimal cost_multiplier(const Provider& provider);

}  // namespace tallowby::models
