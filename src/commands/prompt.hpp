/*
 * Declares the command coroutines and, at the end, an extern task runner for each one, which ties
 * the function to its argument names and leaves the instantiation to prompt.cpp. Pi's files and
 * templates follow a revision cycle: a read or list supplies a revision, and a later write or
 * delete hands it back as the expected one.
 */
#pragma once
// The prompt commands of the interface: each tool's prompt library (list, save, delete, enable,
// import from the tool's file, the file's text and place) and Pi's own system prompt files and
// prompt templates. Thin: each reads its arguments and runs the prompt service
// (services/prompts) on a blocking worker.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/handler.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "models/prompt_record.hpp"
#include "services/prompts/pi_files.hpp"

namespace tallowby::services {
// A forward declaration is enough because the commands only pass a shared_ptr to it; code that
// uses its members must include services/app_context.hpp.
struct AppContext;
}

namespace tallowby::commands {

using PromptCtx = std::shared_ptr<services::AppContext>;

// The tool's prompts by id, in list order.
awaitable<Result<json::Value>> get_prompts(PromptCtx state, std::string app);
// Parameters are taken by value, here and below, because a coroutine can outlive the caller's
// arguments.
awaitable<Status> upsert_prompt(PromptCtx state, std::string app, std::string id,
                                models::Prompt prompt);
awaitable<Status> delete_prompt(PromptCtx state, std::string app, std::string id);
awaitable<Status> enable_prompt(PromptCtx state, std::string app, std::string id);
awaitable<Result<std::string>> import_prompt_from_file(PromptCtx state, std::string app);
// An empty optional means there was no content to give, which is not an error.
awaitable<Result<std::optional<std::string>>> get_current_prompt_file_content(std::string app);
// {"path", "displayPath"}; the file need not exist.
awaitable<Result<json::Value>> get_prompt_file_location(std::string app);

// An array of objects with slug, content and revision.
awaitable<Result<json::Value>> list_pi_prompt_templates();
// Returns the saved template in the same form as a list entry, with its revision.
awaitable<Result<json::Value>> upsert_pi_prompt_template(std::string slug,
                                                         std::optional<std::string> original_slug,
                                                         std::string expected_revision,
                                                         std::string content);
awaitable<Result<bool>> delete_pi_prompt_template(std::string slug, std::string expected_revision);
// Returns exists, revision and content.
awaitable<Result<json::Value>> get_pi_prompt_file(services::prompts::PiPromptFileKind kind);
awaitable<Result<json::Value>> replace_pi_prompt_file(services::prompts::PiPromptFileKind kind,
                                                      std::string expected_revision,
                                                      std::string content);
// Failure comes back as an error; the bool is the service's answer to a delete that ran.
awaitable<Result<bool>> delete_pi_prompt_file(services::prompts::PiPromptFileKind kind,
                                              std::string expected_revision);

}  // namespace tallowby::commands

// A new parameter needs its name added here and in prompt.cpp, in parameter order.
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::get_prompts, "state", "app");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::upsert_prompt, "state", "app", "id", "prompt");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::delete_prompt, "state", "app", "id");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::enable_prompt, "state", "app", "id");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::import_prompt_from_file, "state", "app");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::get_current_prompt_file_content, "app");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::get_prompt_file_location, "app");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::list_pi_prompt_templates);
// These names are the camelCase forms of the C++ parameters.
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::upsert_pi_prompt_template, "slug", "originalSlug",
                            "expectedRevision", "content");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::delete_pi_prompt_template, "slug",
                            "expectedRevision");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::get_pi_prompt_file, "kind");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::replace_pi_prompt_file, "kind", "expectedRevision",
                            "content");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::delete_pi_prompt_file, "kind", "expectedRevision");
