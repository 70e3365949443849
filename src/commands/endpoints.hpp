#pragma once
// A provider card's extra endpoint URLs (the provider editor's list), and the record the
// endpoint speed test answers with.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/handler.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "models/provider_meta_sub.hpp"
#include "services/provider/service.hpp"
#include "services/speedtest/speedtest.hpp"

namespace tallowby::services {
struct AppContext;
}

namespace tallowby::commands {

// Trimmed of white space, then of every trailing "/"; nothing else changes.
using services::provider::normalize_endpoint_url;

// The provider's endpoints, newest first; empty when it has none or does not exist.
awaitable<Result<std::vector<models::CustomEndpoint>>> get_custom_endpoints(
    std::shared_ptr<services::AppContext> state, std::string app, std::string provider_id);
awaitable<Status> add_custom_endpoint(std::shared_ptr<services::AppContext> state, std::string app,
                                      std::string provider_id, std::string url);
awaitable<Status> remove_custom_endpoint(std::shared_ptr<services::AppContext> state,
                                         std::string app, std::string provider_id, std::string url);

// One endpoint's speed test.
using EndpointTestResult = services::speedtest::EndpointLatency;

}  // namespace tallowby::commands

TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::get_custom_endpoints, "state", "app",
                            "providerId");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::add_custom_endpoint, "state", "app", "providerId",
                            "url");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::remove_custom_endpoint, "state", "app",
                            "providerId", "url");
