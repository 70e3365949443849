#pragma once
// The tool panel's reports: installed and newest versions of every selected tool at once (the
// probe on a blocking worker beside the first registry lookup), and the Node.js gate an update
// passes before it runs.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async.hpp"
#include "core/service_endpoints.hpp"
#include "models/tool_records.hpp"
#include "services/tools_install/discovery.hpp"

namespace tallowby::proxy {
class HttpClient;
}

namespace tallowby::services::tools_install {

// What the reports and actions need from the rest of the program.
struct ToolServices {
  ToolHost host;
  core::ServiceEndpoints endpoints;
  std::shared_ptr<::tallowby::proxy::HttpClient> client;
};

// One tool's row; never fails (problems land in "error" and the null fields).
awaitable<models::ToolVersion> tool_version_info(const ToolServices& services, std::string tool);
// The rows of `tools` (already selected, in table order), computed at the same time.
awaitable<std::vector<models::ToolVersion>> tool_version_report(const ToolServices& services,
                                                                std::vector<std::string> tools);

// The refusal of an update whose newest release needs a newer Node.js than the installation
// runs on; none when anything is unknown.
awaitable<std::optional<std::string>> node_gate(const ToolServices& services, std::string tool);

}  // namespace tallowby::services::tools_install
