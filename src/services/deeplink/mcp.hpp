#pragma once
// The import of a confirmed MCP link: the servers of the link's Base64 "mcpServers" document are
// screened one by one (nothing that reads the host's environment or credentials, runs a helper,
// opens a network share or talks anything but HTTP) and added to the one MCP server list for the
// link's tools; a server whose id exists only gains those tools. Refusals are per server and come
// back in the result. Callers: the deep-link import command.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "models/deeplink_request.hpp"
#include "models/mcp_records.hpp"
#include "services/deeplink/link_decode.hpp"

namespace tallowby::services::mcp {
struct McpServiceDeps;
}

namespace tallowby::services::deeplink {

inline constexpr std::string_view kMcpImportLogTarget = "tallowby_lib::deeplink::mcp";

struct McpImportFailure {
  std::string id;
  std::string error;  // the refusal's display text
  friend bool operator==(const McpImportFailure&, const McpImportFailure&) = default;
};

struct McpImportResult {
  std::vector<std::string> imported_ids;  // created or updated, in document order
  std::vector<McpImportFailure> failed;   // in document order
};

// {"type":"mcp","importedCount":n,"importedIds":[...],"failed":[{"id","error"},...]}
json::Value mcp_import_reply(const McpImportResult& result);

struct McpImportDeps {
  LinkBase64Decoder decode_base64;
  // Every stored, readable server by id.
  std::function<Result<models::OrderedMap<models::McpServer>>()> stored_servers;
  // Stores the server and writes it into its tools.
  std::function<Status(const models::McpServer&)> upsert;
};

// Over the MCP service (its stored rows and `mcp_service_upsert`); `service` must outlive them.
McpImportDeps mcp_import_deps(const mcp::McpServiceDeps& service, LinkBase64Decoder decode);

// The tools of a link's `apps` text; "openclaw" is accepted and adds nothing.
Result<models::McpApps> mcp_link_apps(std::string_view apps);
// Sets every tool of `requested` in `existing`.
void merge_mcp_apps(models::McpApps& existing, const models::McpApps& requested);
// Whether the text names a variable of the host's environment: $NAME, ${NAME}, %NAME%.
bool references_host_env_var(std::string_view text);
// The screening of one server definition from a link: the first rule it breaks, else success.
Status screen_mcp_link_server(const json::Value& definition);

// Whole-request faults end the import before anything is stored; per-server faults are listed.
Result<McpImportResult> import_mcp_from_deeplink(const McpImportDeps& deps,
                                                 const models::DeepLinkImportRequest& request);

}  // namespace tallowby::services::deeplink
