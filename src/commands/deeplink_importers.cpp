// The MCP, skill and prompt importers of a confirmed link, over the program's MCP list, skill
// repository table and prompt service. The link's encoded parameters are read with the same
// tolerant Base64 reader the intake uses.

#include "commands/deeplink.hpp"
#include "services/app_context.hpp"
#include "services/deeplink/mcp.hpp"
#include "services/deeplink/parse.hpp"
#include "services/deeplink/prompt_skill.hpp"
#include "services/mcp/mcp_service.hpp"
#include "services/prompts/prompt_service.hpp"

namespace tallowby::commands {
namespace {

namespace dl = services::deeplink;

dl::LinkBase64Decoder link_decoder() {
  return [](std::string_view text, std::string_view param_name) {
    return dl::decode_link_base64(param_name, text);
  };
}

}  // namespace

Result<json::Value> import_mcp_from_deeplink(services::AppContext& state,
                                             const models::DeepLinkImportRequest& request) {
  const auto deps = dl::mcp_import_deps(services::mcp::mcp_service_deps(state), link_decoder());
  const auto result = TRY(dl::import_mcp_from_deeplink(deps, request));
  return dl::mcp_import_reply(result);
}

Result<json::Value> import_skill_from_deeplink(services::AppContext& state,
                                               const models::DeepLinkImportRequest& request) {
  const std::string key =
      TRY(dl::import_skill_from_deeplink(dl::skill_import_deps(state.db), request));
  json::Value out = json::Value::object();
  out["type"] = "skill";
  out["key"] = key;
  return out;
}

Result<json::Value> import_prompt_from_deeplink(services::AppContext& state,
                                                const models::DeepLinkImportRequest& request) {
  const services::prompts::PromptDeps service = services::prompts::prompt_deps(state);
  const std::string id =
      TRY(dl::import_prompt_from_deeplink(dl::prompt_import_deps(service, link_decoder()), request));
  json::Value out = json::Value::object();
  out["type"] = "prompt";
  out["id"] = id;
  return out;
}

}  // namespace tallowby::commands
