#pragma once
// Which coding-plan vendor a provider's base URL belongs to: its host against the configured
// vendor domains and, for the vendors that serve several products on one host, the start of its
// path. The quota dispatcher and the deep-link import use it.

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/service_endpoints.hpp"

namespace tallowby::services::coding_plan {

// Declaration order; the detection tries them in its own order (Volcengine after Command Code).
enum class CodingPlanVendor : std::uint8_t {
  Kimi,
  ZhipuCn,
  ZhipuIntl,
  MinimaxCn,
  MinimaxIntl,
  Zenmux,
  Volcengine,
  OpenCodeGo,
  CommandCode,
  OllamaCloud,
  Mimo,
};

// "kimi", "zhipu" (both sites), "minimax" (both sites), "zenmux", "volcengine", "opencode_go",
// "command_code", "ollama_cloud", "mimo".
std::string_view vendor_id(CodingPlanVendor vendor);

// The first vendor whose host domains and path rule the base URL meets; none otherwise.
std::optional<CodingPlanVendor> detect_coding_plan_vendor(const core::ServiceEndpoints& endpoints,
                                                          std::string_view base_url);

}  // namespace tallowby::services::coding_plan
