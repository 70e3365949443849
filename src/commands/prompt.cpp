/*
 * Commands that take an app text parse it first, so a name that does not parse returns its error
 * before a job is built. The remaining arguments move into an erased job, and worker_body awaits
 * that job and hands its result back as the command's answer. Library commands share the context
 * through state and derive the service's dependencies from it inside the job, while the Pi
 * commands take no context and pass an expected revision along with writes and deletes. Only
 * get_prompt_file_location answers straight from the coroutine without a job.
 */
#include "commands/prompt.hpp"

#include <utility>

#include "commands/frame.hpp"
#include "core/paths.hpp"
#include "core/unicode.hpp"
#include "models/app_type.hpp"
#include "services/app_context.hpp"
#include "services/prompts/prompt_service.hpp"
#include "tools/prompt_files.hpp"

namespace tallowby::commands {
namespace {

namespace pr = services::prompts;
// Shared by every job in this file, so its wording must not name a single operation; the one {} is
// the slot for the detail.
constexpr std::string_view kPromptWorkerFailed = "后台线程异常退出: {}";

// Reading and replacing a Pi file both answer in this shape, so after a replace the interface
// holds the revision to send with its next write. The exists flag keeps an absent file apart from
// one whose content is empty.
json::Value file_value(const pr::PiPromptFile& f) {
  json::Value out = json::Value::object();
  out["exists"] = f.exists;
  out["revision"] = f.revision;
  out["content"] = f.content;
  return out;
}

// Listing and saving templates both use this shape, so a saved template can take the place of its
// list entry without another read.
json::Value template_value(const pr::PiPromptTemplate& t) {
  json::Value out = json::Value::object();
  out["slug"] = t.slug;
  out["content"] = t.content;
  out["revision"] = t.revision;
  return out;
}

}  // namespace

// The answer is one object keyed by prompt id, and a library with no prompts gives {} rather than
// null. An error from the service ends the job through TRY, so a partly filled object is never
// returned.
awaitable<Result<json::Value>> get_prompts(PromptCtx state, std::string app) {
  const models::AppType tool = CO_TRY(models::parse_app_type(app));
  // The job copies the shared pointer, not a reference to it, which keeps the context alive until
  // the job is done.
  auto body = runtime::erased_job([state, tool]() -> Result<json::Value> {
    json::Value out = json::Value::object();
    for (const auto& [id, p] : TRY(pr::prompt_service_list(pr::prompt_deps(*state), tool))) {
      out[id] = models::to_value(p);
    }
    return out;
  });
  co_return co_await worker_body(kPromptWorkerFailed, std::move(body));
}

// The id travels beside the prompt as an argument of its own. Status carries no data, so the
// caller has to list again to see what was stored.
awaitable<Status> upsert_prompt(PromptCtx state, std::string app, std::string id,
                                models::Prompt prompt) {
  const models::AppType tool = CO_TRY(models::parse_app_type(app));
  // The strings and the prompt are moved into the job because the coroutine has no further use for
  // them; app has already been reduced to tool.
  auto body = runtime::erased_job([state, tool, id = std::move(id), prompt = std::move(prompt)] {
    return pr::prompt_service_upsert(pr::prompt_deps(*state), tool, id, prompt);
  });
  co_return co_await worker_body(kPromptWorkerFailed, std::move(body));
}

// The outcome for an unknown id is whatever Status prompt_service_delete returns; nothing is
// looked up beforehand here.
awaitable<Status> delete_prompt(PromptCtx state, std::string app, std::string id) {
  const models::AppType tool = CO_TRY(models::parse_app_type(app));
  auto body = runtime::erased_job([state, tool, id = std::move(id)] {
    return pr::prompt_service_delete(pr::prompt_deps(*state), tool, id);
  });
  co_return co_await worker_body(kPromptWorkerFailed, std::move(body));
}

// Passes on only the id to enable; any effect on the tool's other prompts is up to
// prompt_service_enable.
awaitable<Status> enable_prompt(PromptCtx state, std::string app, std::string id) {
  const models::AppType tool = CO_TRY(models::parse_app_type(app));
  auto body = runtime::erased_job([state, tool, id = std::move(id)] {
    return pr::prompt_service_enable(pr::prompt_deps(*state), tool, id);
  });
  co_return co_await worker_body(kPromptWorkerFailed, std::move(body));
}

// The string in the answer is the service's own result, passed through unchanged.
awaitable<Result<std::string>> import_prompt_from_file(PromptCtx state, std::string app) {
  const models::AppType tool = CO_TRY(models::parse_app_type(app));
  auto body = runtime::erased_job(
      [state, tool] { return pr::import_prompt_from_live_file(pr::prompt_deps(*state), tool); });
  co_return co_await worker_body(kPromptWorkerFailed, std::move(body));
}

// Needs no state, since the text is read by tool alone and not through the context. Three outcomes
// stay distinct: an error, no content (nullopt) and the text itself.
awaitable<Result<std::optional<std::string>>> get_current_prompt_file_content(std::string app) {
  const models::AppType tool = CO_TRY(models::parse_app_type(app));
  auto body = runtime::erased_job([tool] { return pr::read_live_prompt_content(tool); });
  co_return co_await worker_body(kPromptWorkerFailed, std::move(body));
}

// Works out both texts directly in the coroutine and opens no file here. A tool without a usable
// prompt path returns that error through CO_TRY before the object is built.
awaitable<Result<json::Value>> get_prompt_file_location(std::string app) {
  const models::AppType tool = CO_TRY(models::parse_app_type(app));
  const auto path = CO_TRY(tools::prompt_file_path(tool));
  json::Value out = json::Value::object();
  // JSON text has to be UTF-8, so bytes in the path that are not valid UTF-8 are replaced. Such a
  // result is fit for showing but may not lead back to the same file.
  out["path"] = core::utf8_lossy(path.string());
  out["displayPath"] = pr::home_relative_display_path(path, core::get_home_dir());
  co_return out;
}

// Starts from an array, so no templates gives [] and the service's order is kept.
awaitable<Result<json::Value>> list_pi_prompt_templates() {
  auto body = runtime::erased_job([]() -> Result<json::Value> {
    json::Value out = json::Value::array();
    for (const auto& t : TRY(pr::pi_prompt_templates_list())) {
      out.push_back(template_value(t));
    }
    return out;
  });
  co_return co_await worker_body(kPromptWorkerFailed, std::move(body));
}

// original_slug stays optional all the way to the service, so a save that names an earlier slug
// differs from one that names none. The answer is the template as the service returns it,
// including the revision to expect at the next save.
awaitable<Result<json::Value>> upsert_pi_prompt_template(std::string slug,
                                                         std::optional<std::string> original_slug,
                                                         std::string expected_revision,
                                                         std::string content) {
  auto body = runtime::erased_job([slug = std::move(slug), original_slug = std::move(original_slug),
                                   expected = std::move(expected_revision),
                                   content = std::move(content)]() -> Result<json::Value> {
    return template_value(TRY(pr::pi_prompt_template_upsert(slug, original_slug, expected, content)));
  });
  co_return co_await worker_body(kPromptWorkerFailed, std::move(body));
}

// The bool is the service's own answer and is separate from an error; expected_revision goes with
// the slug so that the service can compare it.
awaitable<Result<bool>> delete_pi_prompt_template(std::string slug, std::string expected_revision) {
  auto body =
      runtime::erased_job([slug = std::move(slug), expected = std::move(expected_revision)] {
        return pr::pi_prompt_template_delete(slug, expected);
      });
  co_return co_await worker_body(kPromptWorkerFailed, std::move(body));
}

// The kind arrives already typed, so unlike the app commands there is no text to parse here.
awaitable<Result<json::Value>> get_pi_prompt_file(pr::PiPromptFileKind kind) {
  auto body = runtime::erased_job(
      [kind]() -> Result<json::Value> { return file_value(TRY(pr::pi_prompt_file_read(kind))); });
  co_return co_await worker_body(kPromptWorkerFailed, std::move(body));
}

// Answers with the file state the service returns after the write, not with an echo of the content
// sent in.
awaitable<Result<json::Value>> replace_pi_prompt_file(pr::PiPromptFileKind kind,
                                                      std::string expected_revision,
                                                      std::string content) {
  auto body = runtime::erased_job([kind, expected = std::move(expected_revision),
                                   content = std::move(content)]() -> Result<json::Value> {
    return file_value(TRY(pr::pi_prompt_file_replace(kind, expected, content)));
  });
  co_return co_await worker_body(kPromptWorkerFailed, std::move(body));
}

awaitable<Result<bool>> delete_pi_prompt_file(pr::PiPromptFileKind kind,
                                              std::string expected_revision) {
  auto body = runtime::erased_job([kind, expected = std::move(expected_revision)] {
    return pr::pi_prompt_file_delete(kind, expected);
  });
  co_return co_await worker_body(kPromptWorkerFailed, std::move(body));
}

}  // namespace tallowby::commands

// The names follow the order of the function's parameters. Each instantiation has an extern
// counterpart in prompt.hpp with the same function and names; change both together, or the
// declared runner has no matching definition to link to.
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::get_prompts, "state", "app");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::upsert_prompt, "state", "app", "id", "prompt");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::delete_prompt, "state", "app", "id");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::enable_prompt, "state", "app", "id");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::import_prompt_from_file, "state", "app");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::get_current_prompt_file_content, "app");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::get_prompt_file_location, "app");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::list_pi_prompt_templates);
// The names are the interface's camelCase spelling, so originalSlug fills original_slug and
// expectedRevision fills expected_revision.
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::upsert_pi_prompt_template, "slug",
                                 "originalSlug", "expectedRevision", "content");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::delete_pi_prompt_template, "slug",
                                 "expectedRevision");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::get_pi_prompt_file, "kind");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::replace_pi_prompt_file, "kind",
                                 "expectedRevision", "content");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::delete_pi_prompt_file, "kind",
                                 "expectedRevision");
