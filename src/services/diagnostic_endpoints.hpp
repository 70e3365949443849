#pragma once
// Where the diagnostics' outside services live: the vendors' public API bases the reachability
// check falls back to, and the IP diagnosis's two plain-IP services and geolocation service
// (whose base URL is followed directly by the address). Tests point them at loopback mocks.

#include <string>

#include "proxy/providers/adapter.hpp"

namespace tallowby::services {

struct DiagnosticEndpoints {
  std::string openai_api_base = "https://api.openai.com/v1";
  // The command fills it from the program's own record of the Anthropic origin.
  std::string anthropic_api_base = "https://api.anthropic.com";
  std::string gemini_api_base = "https://generativelanguage.googleapis.com";
  std::string ip_service_v4 = "https://api4.ipify.org/";
  std::string ip_service_api = "https://api.ipify.org/";
  std::string ip_geolocation = "https://ipwho.is/";
  // The signed-in vendors' bases the adapters resolve managed cards to.
  ::tallowby::proxy::providers::VendorBases vendor_bases;
};

}  // namespace tallowby::services
