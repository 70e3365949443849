#pragma once
// The imports of confirmed prompt and skill links: a prompt link becomes a new prompt of one tool
// (made the tool's active prompt when the link asks), a skill link adds a skill repository to the
// list the skills service installs from (nothing is installed here). Both check the request
// again, since the interface sends back the request it showed. Callers: the deep-link import
// command.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "database/database.hpp"
#include "models/app_type.hpp"
#include "models/deeplink_request.hpp"
#include "models/installed_skill.hpp"
#include "models/prompt_record.hpp"
#include "services/deeplink/link_decode.hpp"

namespace tallowby::services::prompts {
struct PromptDeps;
}

namespace tallowby::services::deeplink {

inline constexpr std::string_view kPromptImportLogTarget = "tallowby_lib::deeplink::prompt";
inline constexpr std::string_view kSkillImportLogTarget = "tallowby_lib::deeplink::skill";

struct PromptImportDeps {
  LinkBase64Decoder decode_base64;
  std::function<std::int64_t()> now_millis;  // milliseconds since the Unix epoch
  std::function<Status(models::AppType, std::string_view id, const models::Prompt&)> upsert;
  std::function<Status(models::AppType, std::string_view id)> enable;
};
// Over the prompt service and the system clock; `service` must outlive them.
PromptImportDeps prompt_import_deps(const prompts::PromptDeps& service, LinkBase64Decoder decode);

struct SkillImportDeps {
  // Stores the repository, replacing one of the same owner and name.
  std::function<Status(const models::SkillRepo&)> save_repo;
};
// Over the skill repositories' table; `db` must outlive them.
SkillImportDeps skill_import_deps(const database::Database& db);

// The letters, digits, "-" and "_" of a prompt's name, lower-cased.
std::string prompt_slug(std::string_view name);

// The new prompt's id.
Result<std::string> import_prompt_from_deeplink(const PromptImportDeps& deps,
                                                const models::DeepLinkImportRequest& request);
// The repository key owner "/" name.
Result<std::string> import_skill_from_deeplink(const SkillImportDeps& deps,
                                               const models::DeepLinkImportRequest& request);

}  // namespace tallowby::services::deeplink
