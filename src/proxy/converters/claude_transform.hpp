#pragma once
// A Claude Code request on its way to a provider that speaks another wire format: the
// prompt cache key, the conversion by the provider's API format, and the repair of thinking
// replay for vendors whose Anthropic endpoints reject foreign signatures. The forwarder's
// upstream attempt calls it with what it knows of the provider.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_members.hpp"
#include "proxy/converters/claude_reasoning.hpp"
#include "proxy/converters/drop_tally.hpp"

namespace tallowby::proxy::converters::gemini {
class GeminiShadowStore;
}

namespace tallowby::proxy::converters {

inline constexpr std::string_view kDeepSeekAnthropicBase = "https://api.deepseek.com/anthropic";

enum class CacheKeySource { Explicit, Session, None, PrefixHash };
std::string_view cache_key_source_label(CacheKeySource source);

struct CacheKeyChoice {
  std::optional<std::string> key;
  CacheKeySource source = CacheKeySource::None;
};
// The provider's explicit key, else the session key, else none.
CacheKeyChoice choose_cache_key(const std::optional<std::string>& explicit_key,
                                const std::optional<std::string>& session_key);

// The session key of a provider that is not Copilot: the caller's session id, trimmed, when
// non-empty.
std::optional<std::string> caller_session_key(const std::optional<std::string>& session_id);

// What the transform needs of the provider beyond the Chat road's record: the key of the
// client session (for the Responses road's cache key) and the Responses road's sign-ins.
struct ClaudeTransformTarget {
  ClaudeChatTarget chat;
  std::optional<std::string> session_key;
  bool codex_oauth = false;  // signed in with a Codex account
  bool xai_oauth = false;    // signed in with an xAI account
  bool codex_fast_mode = false;
  bool xai_upstream = false;  // the xAI login, or a base URL on the xAI API host
  // The Gemini road: earlier turns are replayed from the store by provider and the caller's
  // session id as given.
  gemini::GeminiShadowStore* gemini_shadow = nullptr;
  std::string provider_id;
  std::optional<std::string> session_id;
};

// Why a request could not be converted. A request the target format cannot express is the
// client's error (answered 400); any other failure is a conversion error.
struct ClaudeTransformError {
  std::string message;
  bool invalid_request = false;
  ClaudeTransformError(std::string text, bool invalid = false)  // NOLINT: from a message
      : message(std::move(text)), invalid_request(invalid) {}
};

// The request for the upstream, or the failing converter's error. "anthropic" and unknown
// formats come back unchanged.
std::expected<json::Value, ClaudeTransformError> transform_claude_request(
    json::Value request, const ClaudeTransformTarget& target, std::string_view format,
    DropTally& dropped);

// Only for "anthropic" (trimmed): thinking replay for reasoning-content vendors, and the
// effort removed for DeepSeek's Anthropic endpoint with thinking disabled. `base_url_texts` are
// env ANTHROPIC_BASE_URL, base_url, baseURL and apiEndpoint in that order, those that are
// strings. True when the request changed.
bool repair_vendor_thinking_replay(json::Value& request,
                                   const std::vector<std::string>& base_url_texts,
                                   std::string_view format);

bool requests_gemini_model(const json::Value& request);
// "tallowby-pck-" and 32 hex digits of a digest of the model, tools and developer text, for
// the models whose caches need a prefix key; none otherwise.
std::optional<std::string> responses_prefix_cache_key(const json::Value& request);

}  // namespace tallowby::proxy::converters
