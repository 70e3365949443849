// The MCP, skill and prompt importers of a confirmed link. They are not built yet: each answers
// a failure naming what is missing, never success.

#include "commands/deeplink.hpp"

namespace tallowby::commands {

Result<json::Value> import_mcp_from_deeplink(services::AppContext&,
                                             const models::DeepLinkImportRequest&) {
  return fail(AppError::message("not built yet: mcp import"));
}

Result<json::Value> import_skill_from_deeplink(services::AppContext&,
                                               const models::DeepLinkImportRequest&) {
  return fail(AppError::message("not built yet: skill import"));
}

Result<json::Value> import_prompt_from_deeplink(services::AppContext&,
                                                const models::DeepLinkImportRequest&) {
  return fail(AppError::message("not built yet: prompt import"));
}

}  // namespace tallowby::commands
