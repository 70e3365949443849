/*
 * Both imports check the request's fields, build one record and pass it to the functions in their
 * deps struct, which stand for the storage, the clock and the Base64 decoder. A prompt is stored
 * disabled first and enabled by a second call, so the tool is not touched until the record exists.
 * A skill link ends in a single save of a repository record. All input checks come before the
 * first write, so a refused request leaves nothing behind.
 */
#include "services/deeplink/prompt_skill.hpp"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "core/utf8_error.hpp"
#include "core/unicode_case.hpp"
#include "database/dao/skills.hpp"
#include "services/prompts/prompt_service.hpp"
#include "services/skills/repo_ref.hpp"

namespace tallowby::services::deeplink {

PromptImportDeps prompt_import_deps(const prompts::PromptDeps& service, LinkBase64Decoder decode) {
  // Designated initializers must follow the order in which the struct declares its members.
  return {
      .decode_base64 = std::move(decode),
      .now_millis =
          [] {
            using namespace std::chrono;
            return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
          },
      .upsert = [&service](models::AppType app, std::string_view id,
                           const models::Prompt& prompt) {
        return prompts::prompt_service_upsert(service, app, id, prompt);
      },
      .enable = [&service](models::AppType app, std::string_view id) {
        return prompts::prompt_service_enable(service, app, id);
      },
  };
}

SkillImportDeps skill_import_deps(const database::Database& db) {
  return {.save_repo = [db](const models::SkillRepo& repo) {
    return database::dao::save_skill_repo(db, repo);
  }};
}

std::string prompt_slug(std::string_view name) {
  // Characters that do not qualify are dropped, not replaced: "My Prompt-1!" becomes "myprompt-1".
  // A name made of symbols alone gives an empty slug.
  std::string kept;
  for (std::size_t i = 0; i < name.size();) {
    const core::Utf8Char c = core::decode_utf8(name, i);
    // Ill-formed bytes are left out, so the slug is valid UTF-8 whatever the name holds.
    if (c.valid && (c.code_point == '-' || c.code_point == '_' ||
                    core::is_alphanumeric(c.code_point))) {
      kept.append(name.substr(i, c.len));
    }
    i += c.len;
  }
  return core::unicode_lower(kept);
}

Result<std::string> import_prompt_from_deeplink(const PromptImportDeps& deps,
                                                const models::DeepLinkImportRequest& request) {
  if (request.resource != "prompt") {
    return fail(AppError::invalid_input(
        fmt::format("Expected prompt resource, got '{}'", request.resource)));
  }
  if (!request.app) {
    return fail(AppError::invalid_input("Missing 'app' field for prompt"));
  }
  if (!request.name) {
    return fail(AppError::invalid_input("Missing 'name' field for prompt"));
  }
  auto app = models::parse_app_type(*request.app);
  if (!app) {
    return fail(AppError::invalid_input(fmt::format("Invalid app type: {}", *request.app)));
  }
  if (!request.content) {
    return fail(AppError::invalid_input("Missing 'content' field for prompt"));
  }
  std::string content = TRY(deps.decode_base64(*request.content, "content"));
  // Base64 can carry arbitrary bytes, while the prompt is stored as text.
  if (const std::string why = core::utf8_error_description(content); !why.empty()) {
    return fail(AppError::invalid_input(fmt::format("Invalid UTF-8 in content: {}", why)));
  }
  const std::int64_t now = deps.now_millis();
  models::Prompt prompt;
  // The time keeps prompts of the same name apart: "My Prompt" at 1700000000000 gets
  // "myprompt-1700000000000". With an empty slug the id is a dash and the time.
  prompt.id = fmt::format("{}-{}", prompt_slug(*request.name), now);
  prompt.name = *request.name;
  prompt.content = std::move(content);
  prompt.description = request.description;
  prompt.enabled = false;
  prompt.created_at = now;
  prompt.updated_at = now;
  TRY_VOID(deps.upsert(*app, prompt.id, prompt));
  // An absent flag compares unequal to true, so the prompt stays disabled unless the link asks
  // outright.
  if (request.enabled == true) {
    // If enabling fails, the error is returned but the prompt stored above remains, disabled.
    TRY_VOID(deps.enable(*app, prompt.id));
    TLOG_INFO(kPromptImportLogTarget, "Successfully imported and enabled prompt '{}' for {}",
              prompt.name, *request.app);
  } else {
    TLOG_INFO(kPromptImportLogTarget, "Successfully imported prompt '{}' for {} (disabled)",
              prompt.name, *request.app);
  }
  return prompt.id;
}

Result<std::string> import_skill_from_deeplink(const SkillImportDeps& deps,
                                               const models::DeepLinkImportRequest& request) {
  if (request.resource != "skill") {
    return fail(AppError::invalid_input(
        fmt::format("Expected skill resource, got '{}'", request.resource)));
  }
  if (!request.repo) {
    return fail(AppError::invalid_input("Missing 'repo' field for skill"));
  }
  const std::string_view repo = *request.repo;
  const auto slash = repo.find('/');
  // Exactly one slash is allowed, so "a/b/c" is refused instead of being cut at the first slash.
  if (slash == std::string_view::npos || repo.find('/', slash + 1) != std::string_view::npos) {
    return fail(AppError::invalid_input(
        fmt::format("Invalid repo format: expected 'owner/name', got '{}'", repo)));
  }
  models::SkillRepo record;
  record.owner = std::string(repo.substr(0, slash));
  record.name = std::string(repo.substr(slash + 1));
  record.branch = request.branch.value_or("main");
  // A repository is enabled unless the link says otherwise, the opposite of the default for
  // prompts.
  record.enabled = request.enabled.value_or(true);
  // Runs on the finished record, so the default branch goes through the same check as a given one.
  if (!skills::validate_repo_ref(record.owner, record.name, record.branch)) {
    return fail(AppError::invalid_input(
        fmt::format("Invalid skill repository reference: '{}/{}' branch '{}'", record.owner,
                    record.name, record.branch)));
  }
  TRY_VOID(deps.save_repo(record));
  TLOG_INFO(kSkillImportLogTarget, "Successfully added skill repo '{}/{}'", record.owner,
            record.name);
  return fmt::format("{}/{}", record.owner, record.name);
}

}  // namespace tallowby::services::deeplink
