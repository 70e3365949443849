#pragma once
// What a proxy takeover writes into Claude Code's settings: the environment block that points
// the tool at the local proxy with the placeholder credential and keeps the card's models under
// Claude's model tiers, the card's other settings carried over with every credential-named
// entry replaced by the placeholder, and the takeover contract whose `exclusive` lists exactly
// the entries the takeover adds that the card does not set. The takeover writer calls it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "mode/live_state.hpp"

namespace tallowby::models {
struct Provider;
}

namespace tallowby::takeover {

// The route a tool in stack mode puts under every tier: its model and display name.
struct ClaudeStackRoute {
  std::string model;
  std::string display_name;
};

struct ClaudeTier {
  std::string_view word;
  std::string_view model_key;
  std::string_view name_key;
  std::string_view description_key;
  std::string_view base_id;
};
// haiku, sonnet, opus, fable: the order the environment is built in.
const std::vector<ClaudeTier>& claude_tiers();

bool model_has_1m_suffix(std::string_view model);
// The model the card's env configures for the tier (with its fall-backs), none when absent.
std::optional<std::string> claude_tier_configured_model(const json::Value& env,
                                                        const ClaudeTier& tier);
bool api_key_field_is_anthropic_api_key(const models::Provider& provider);
// GitHub Copilot, the Codex or xAI sign-in, or a ChatGPT backend Codex base URL (its host given).
bool provider_needs_managed_auth(const models::Provider& provider,
                                 std::string_view chatgpt_backend_host);

// The environment block alone, in the order it is built (base URL, tiers, sub-agent model,
// credential).
json::Value claude_takeover_env(const models::Provider& provider, std::string_view origin,
                                bool api_key_style, const std::optional<ClaudeStackRoute>& route);

// A takeover's Claude settings and their contract.
struct ClaudeTakeoverSettings {
  json::Value settings;  // {top-level members ..., "env": {...}}
  mode::Contract contract;
};

// The card's settings pointed at `origin`: the takeover env, then the card's other env entries
// and top-level members, every credential-named entry set to the placeholder and `apiKeyHelper`
// left out (it would hand the tool the card's key past the proxy).
json::Value claude_routed_settings(const models::Provider& provider, std::string_view origin,
                                   std::string_view chatgpt_backend_host,
                                   const std::optional<ClaudeStackRoute>& route);
// The contract of routed settings: their env and top-level maps, and `exclusive`, every entry
// the takeover adds that the card does not set (top-level members under "/" + name), which exit
// and detach remove.
mode::Contract claude_takeover_contract(const models::Provider& provider,
                                        const json::Value& settings);

// The parts a recorded contract stands for, as a settings value the Claude key filter can take
// as "what the file holds now": the exclusive entries, env members under "env".
json::Value claude_parts_from_exclusive(const json::Value& exclusive);

}  // namespace tallowby::takeover
