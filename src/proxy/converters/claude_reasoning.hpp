#pragma once
// What reasoning effort a converted Claude request may carry to an OpenAI-style upstream: the
// vendor profiles recognised from the provider's name, base URL and model, and the effort plan
// decided on the Anthropic request and applied to the converted one.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_members.hpp"
#include "models/provider_meta_sub.hpp"
#include "proxy/converters/drop_tally.hpp"

namespace tallowby::proxy::converters {

std::optional<models::CodexChatReasoningConfig> vendor_reasoning_profile(std::string_view name,
                                                                         std::string_view base_url,
                                                                         std::string_view model);
bool is_mistral_base_url(std::string_view url);
// The effort value to send under a vendor's value mode; none turns reasoning off. Mode "zen"
// picks from the vendor's list of efforts (the lowest at least as high as asked, else the
// highest), spelled as listed; without a list it gives none.
std::optional<std::string> map_reasoning_effort(
    std::string_view effort, const std::optional<std::string>& mode,
    const std::vector<std::string>* supported = nullptr);

struct EffortPlan {
  enum class Kind { Unchanged, Omit, Send } kind = Kind::Unchanged;
  std::string effort;  // for Send
  friend bool operator==(const EffortPlan&, const EffortPlan&) = default;
};

// What the plan needs of the provider.
struct EffortPolicyInput {
  std::string provider_id;
  std::string provider_name;
  std::string base_url;                           // empty when it cannot be found
  std::optional<std::string> reasoning_override;  // the provider's claudeReasoningEffort
  bool managed = false;                           // an account-backed or Copilot upstream
};

EffortPlan decide_effort_plan(const json::Value& request, const EffortPolicyInput& provider);
void apply_effort_plan(json::Value& request, std::string_view format, const EffortPlan& plan);
std::optional<std::string> claude_requested_effort(const json::Value& request);
std::string conservative_effort(std::string_view effort);

}  // namespace tallowby::proxy::converters

namespace tallowby::proxy::converters {

// What the Chat Completions road of a Claude request needs of its provider.
struct ClaudeChatTarget {
  EffortPolicyInput policy;
  // The provider's base-URL texts (env ANTHROPIC_BASE_URL, base_url, baseURL, apiEndpoint) in
  // that order, those that are strings.
  std::vector<std::string> base_url_texts;
  std::optional<std::string> explicit_cache_key;  // the provider's promptCacheKey
  bool copilot = false;
};

// True when a text names a vendor that needs thinking replayed as `reasoning_content`.
bool mentions_reasoning_content_vendor(std::string_view text);
// The whole request road to an "openai_chat" provider: the effort plan decided on the
// Anthropic request, the conversion, the prompt cache key, stream usage, the Copilot and
// Gemini adjustments, then the plan applied.
json::Value claude_request_to_chat(json::Value request, const ClaudeChatTarget& target,
                                   DropTally& dropped);

}  // namespace tallowby::proxy::converters
