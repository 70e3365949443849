#pragma once
// Claude-style model names against an account's Copilot model list: the rewrite into the
// Copilot spelling, family and version reading, the long-context suffix, the resolution with its
// family and suffix fallbacks, and the choice of the upstream endpoint a model advertises. Used
// by the Copilot account manager's forwarder entry points and the proxy's Copilot forwarding.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "proxy/providers/copilot_headers.hpp"

namespace tallowby::proxy::providers {

enum class CopilotEndpointKind : std::uint8_t { Messages, Responses, ChatCompletions };
// The kinds a request can use, in order of preference; `Any` asks for no endpoint.
enum class CopilotEndpointPreference : std::uint8_t {
  ResponsesOrChat,
  Responses,
  ChatCompletions,
  Any
};

std::vector<CopilotEndpointKind> copilot_endpoint_kinds(CopilotEndpointPreference preference);

struct CopilotModelEndpoint {
  std::string path;  // cut at "?", trailing "/" removed
  CopilotEndpointKind kind = CopilotEndpointKind::Responses;
  friend bool operator==(const CopilotModelEndpoint&, const CopilotModelEndpoint&) = default;
};

struct ResolvedCopilotModel {
  std::string id;
  std::string vendor;
  std::optional<CopilotModelEndpoint> endpoint;
  friend bool operator==(const ResolvedCopilotModel&, const ResolvedCopilotModel&) = default;
};

// A found model and the name to send when it differs from the requested one.
struct CopilotModelResolution {
  const CopilotModel* model = nullptr;
  std::optional<std::string> send_as;
};

// The Copilot spelling of a Claude-style name ("claude-sonnet-4-5-20250929" ->
// "claude-sonnet-4.5", a "[1m]" suffix -> "-1m"); none when the name stays as it is.
std::optional<std::string> normalize_copilot_model_name(std::string_view name);
// The body with its `model` rewritten when the name has a Copilot spelling.
json::Value normalize_copilot_request_model(json::Value body);
// "haiku", "sonnet" or "opus", tested in that order on the lower-cased name.
std::optional<std::string_view> claude_model_family(std::string_view name);
// The name without one trailing "[1m]" or "-1m" (any case), and whether one was removed.
std::pair<std::string, bool> strip_long_context_suffix(std::string_view name);
// (major, minor) after the family word ("claude-sonnet-4.5" -> (4, 5)).
std::optional<std::pair<std::uint32_t, std::uint32_t>> claude_model_version(std::string_view name);

// The first supported endpoint that fits the kinds, tried kind by kind.
std::optional<CopilotModelEndpoint> pick_model_endpoint(
    const std::vector<std::string>& supported_endpoints,
    const std::vector<CopilotEndpointKind>& kinds);
// The id of the newest model of a family (the later one on equal versions) that fits the
// preference, among the long-context variants or among the others.
std::optional<std::string> pick_newest_family_model(const std::vector<CopilotModel>& models,
                                                    std::string_view family, bool long_context,
                                                    CopilotEndpointPreference preference);
// Exact (after the rewrite), then for a name with a family word the newest of its family, else
// the name without its long-context suffix.
CopilotModelResolution resolve_copilot_model(std::string_view requested,
                                             const std::vector<CopilotModel>& models,
                                             CopilotEndpointPreference preference);
std::optional<CopilotModel> find_copilot_model(std::string_view requested,
                                               const std::vector<CopilotModel>& models);
std::optional<ResolvedCopilotModel> resolve_copilot_model_target(
    std::string_view requested, const std::vector<CopilotModel>& models,
    CopilotEndpointPreference preference);

}  // namespace tallowby::proxy::providers
