#include "commands/sessions.hpp"

#include <openssl/rand.h>

#include "core/fs.hpp"
#include "core/runtime.hpp"
#include "core/unicode.hpp"
#include "database/dao/proxy_config_async.hpp"
#include "models/record_impl.hpp"
#include "session_manager/content.hpp"
#include "session_manager/deletion.hpp"
#include "session_manager/image.hpp"
#include "session_manager/providers/blocks.hpp"
#include "session_manager/providers/pi_profiles.hpp"
#include "session_manager/session_services.hpp"
#include "services/app_context.hpp"
#include "services/terminal/provider_terminals.hpp"
#include "services/terminal/session_resume.hpp"
#include "settings/app_paths.hpp"
#include "shell/application.hpp"
#include "shell/dialogs.hpp"
#include "shell/opener.hpp"

namespace tallowby::commands {

namespace {

std::shared_ptr<session_manager::SessionServices> sessions_of(const CommandContext& ctx) {
  return ctx.app ? ctx.app->state<session_manager::SessionServices>() : nullptr;
}

AppError not_ready() { return AppError::message("Session services are not ready"); }

std::string random_request_id() {
  unsigned char b[16];
  RAND_bytes(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string hex;
  for (int i = 0; i < 16; ++i) {
    hex += fmt::format("{:02x}", b[i]);
    if (i == 3 || i == 5 || i == 7 || i == 9) {
      hex += '-';
    }
  }
  return hex;
}

using Services = std::shared_ptr<session_manager::SessionServices>;

// Runs `job` on the blocking pool; a worker that failed answers `what` around its text.
template <class F>
awaitable<std::invoke_result_t<F>> session_job(std::string_view what, F job) {
  auto ran = co_await runtime::blocking(std::move(job));
  if (!ran) {
    co_return fail(AppError::message(fmt::format(fmt::runtime(what), ran.error().display())));
  }
  co_return std::move(*ran);
}

}  // namespace

const models::RecordDesc<DeleteSessionRequest>& record_desc(models::Tag<DeleteSessionRequest>) {
  using R = DeleteSessionRequest;
  static const auto d = models::record<R>("DeleteSessionRequest")
                            .field("providerId", &R::provider_id)
                            .field("sessionId", &R::session_id)
                            .field("sourcePath", &R::source_path);
  return d;
}

const models::RecordDesc<DeleteSessionResult>& record_desc(models::Tag<DeleteSessionResult>) {
  using R = DeleteSessionResult;
  static const auto d = models::record<R>("DeleteSessionResult")
                            .field("providerId", &R::provider_id)
                            .field("sessionId", &R::session_id)
                            .field("sourcePath", &R::source_path)
                            .field("success", &R::success)
                            .field("error", &R::error);
  return d;
}

awaitable<Result<JsonText>> list_sessions(const CommandContext& ctx) {
  Services services = sessions_of(ctx);
  if (!services) {
    co_return fail(not_ready());
  }
  auto job = runtime::erased_job([services]() -> Result<JsonText> {
    return JsonText{session_manager::to_json_text(services->registry.list_sessions_refresh())};
  });
  co_return co_await session_job("Failed to scan sessions: {}", std::move(job));
}

awaitable<Result<JsonText>> get_session_messages(const CommandContext& ctx,
                                                 std::string provider_id,
                                                 std::string source_path) {
  Services services = sessions_of(ctx);
  if (!services) {
    co_return fail(not_ready());
  }
  // The answer is written straight into its text: a long session's answer built as a value
  // first cost several times its size.
  auto job = runtime::erased_job([services, provider_id = std::move(provider_id),
                                  source_path = std::move(source_path)]() -> Result<JsonText> {
    auto loaded = TRY(session_manager::load_session_for_stream(
        services->detail_cache, services->registry, provider_id, source_path));
    return JsonText{TRY(session_manager::session_messages_json(*loaded.session))};
  });
  co_return co_await session_job("Failed to load session messages: {}", std::move(job));
}

awaitable<Result<json::Value>> stream_session_messages(const CommandContext& ctx,
                                                       std::string provider_id,
                                                       std::string source_path,
                                                       shell::Channel on_chunk) {
  Services services = sessions_of(ctx);
  if (!services) {
    co_return fail(not_ready());
  }
  auto job = runtime::erased_job([services, provider_id = std::move(provider_id),
                                  source_path = std::move(source_path),
                                  on_chunk = std::move(on_chunk)]() -> Result<json::Value> {
    const session_manager::ChunkSink send = [&](std::string_view chunk) {
      auto value = json::parse(chunk);
      return value && on_chunk.send(*value);
    };
    TRY_VOID(session_manager::stream_session_chunks(services->detail_cache, services->registry,
                                                    provider_id, source_path, send));
    return json::Value(nullptr);
  });
  co_return co_await session_job("Failed to stream session messages: {}", std::move(job));
}

awaitable<Result<json::Value>> get_session_block_content(const CommandContext& ctx,
                                                         std::string provider_id,
                                                         std::string source_path,
                                                         json::Value content_ref,
                                                         std::optional<std::uint32_t> offset,
                                                         std::optional<std::uint32_t> limit) {
  Services services = sessions_of(ctx);
  if (!services) {
    co_return fail(not_ready());
  }
  auto job = runtime::erased_job([services, provider_id = std::move(provider_id),
                                  source_path = std::move(source_path),
                                  content_ref = std::move(content_ref), offset,
                                  limit]() -> Result<json::Value> {
    const auto ref = TRY(session_manager::content_ref_from_json(content_ref));
    const auto page = TRY(session_manager::read_block_content(services->registry, provider_id,
                                                              source_path, ref, offset, limit));
    auto value = json::parse(session_manager::to_json_text(page));
    if (!value) {
      return fail(AppError::message(value.error().display()));
    }
    return std::move(*value);
  });
  co_return co_await session_job("Failed to load block content: {}", std::move(job));
}

awaitable<Result<RawBytes>> get_session_image(const CommandContext& ctx, std::string provider_id,
                                              std::string source_path, json::Value image) {
  Services services = sessions_of(ctx);
  if (!services) {
    co_return fail(not_ready());
  }
  auto job = runtime::erased_job([services, provider_id = std::move(provider_id),
                                  source_path = std::move(source_path),
                                  image = std::move(image)]() -> Result<RawBytes> {
    const auto ref = TRY(session_manager::image_ref_from_json(image));
    const auto source =
        TRY(session_manager::resolve_content_source(services->registry, provider_id, source_path));
    return RawBytes{TRY(session_manager::read_session_image(services->registry, source, ref))};
  });
  co_return co_await session_job("Failed to load session image: {}", std::move(job));
}

awaitable<Result<json::Value>> reveal_session_path(const CommandContext&, std::string path) {
  auto job = runtime::erased_job([path = std::move(path)]() -> Result<json::Value> {
    const auto resolved = TRY(session_manager::resolve_reveal_path(path));
    if (!shell::reveal_in_file_manager(resolved)) {
      return fail(AppError::message("无法在文件管理器中显示该路径"));
    }
    return json::Value(nullptr);
  });
  co_return co_await session_job("Failed to reveal path: {}", std::move(job));
}

awaitable<Result<json::Value>> clear_session_index(const CommandContext& ctx) {
  Services services = sessions_of(ctx);
  if (!services) {
    co_return fail(not_ready());
  }
  auto job = runtime::erased_job([services]() -> Result<json::Value> {
    TRY_VOID(services->index.reset_session_index());
    return json::Value(nullptr);
  });
  co_return co_await session_job("Failed to clear session index: {}", std::move(job));
}

awaitable<Result<bool>> delete_session(const CommandContext& ctx, std::string provider_id,
                                       std::string session_id, std::string source_path) {
  Services services = sessions_of(ctx);
  if (!services) {
    co_return fail(not_ready());
  }
  auto job = runtime::erased_job([services, provider_id = std::move(provider_id),
                                  session_id = std::move(session_id),
                                  source_path = std::move(source_path)] {
    return session_manager::delete_session_by_provider(services->registry, &services->index,
                                                       provider_id, session_id, source_path);
  });
  co_return co_await session_job("Failed to delete session: {}", std::move(job));
}

awaitable<Result<std::vector<DeleteSessionResult>>> delete_sessions(
    const CommandContext& ctx, std::vector<DeleteSessionRequest> items) {
  Services services = sessions_of(ctx);
  if (!services) {
    co_return fail(not_ready());
  }
  auto job = runtime::erased_job([services, items = std::move(items)]()
                                     -> Result<std::vector<DeleteSessionResult>> {
    std::vector<DeleteSessionResult> out;
    out.reserve(items.size());
    for (const auto& item : items) {
      DeleteSessionResult r{item.provider_id, item.session_id, item.source_path, false, {}};
      auto deleted = session_manager::delete_session_by_provider(
          services->registry, &services->index, item.provider_id, item.session_id,
          item.source_path);
      if (!deleted) {
        r.error = deleted.error().display();
      } else if (*deleted) {
        r.success = true;
      } else {
        r.error = "Session was not deleted";
      }
      out.push_back(std::move(r));
    }
    return out;
  });
  co_return co_await session_job("Failed to delete sessions: {}", std::move(job));
}

awaitable<Result<std::optional<std::string>>> export_session_markdown(const CommandContext& ctx,
                                                                      std::string default_name,
                                                                      std::string content) {
  shell::Dialogs dialogs = ctx.app ? shell::dialogs_of(*ctx.app) : shell::Dialogs{};
  auto pick = runtime::erased_job([dialogs = std::move(dialogs),
                                   default_name = std::move(default_name)] {
    // One "Markdown" filter and the proposed name as given; the platform titles the dialog.
    return dialogs.save(shell::FileDialogOptions{
        .default_path = default_name,
        .filters = {shell::FileFilter{.name = "Markdown", .extensions = {"md"}}}});
  });
  auto chosen = co_await runtime::blocking(std::move(pick));
  if (!chosen) {
    co_return fail(AppError::message("打开保存对话框失败: " + chosen.error().display()));
  }
  if (!*chosen) {
    co_return std::optional<std::string>();
  }
  std::string path = std::move(**chosen);
  if (path.starts_with("file://")) {
    path.erase(0, 7);
  }
  if (path.empty() || path.front() != '/') {
    co_return fail(AppError::message("无效的保存路径: " + path));
  }
  auto write = runtime::erased_job(
      [path, content = std::move(content)] { return core::fs::write_file_atomic(path, content); });
  auto written = co_await runtime::blocking(std::move(write));
  if (!written) {
    co_return fail(AppError::message("打开保存对话框失败: " + written.error().display()));
  }
  if (!*written) {
    co_return fail(std::move(written->error()));
  }
  co_return std::optional<std::string>(core::utf8_lossy(path));
}

awaitable<Result<json::Value>> search_session_content(
    const CommandContext& ctx, std::string query,
    std::optional<std::vector<std::string>> provider_ids, std::optional<std::uint64_t> limit,
    std::optional<std::string> request_id) {
  auto services = sessions_of(ctx);
  if (!services) {
    co_return fail(not_ready());
  }
  auto request =
      services->index.register_search_request(request_id ? *request_id : random_request_id());
  const auto lim =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(limit.value_or(200), UINT32_MAX));
  // The job is a named local: g++ 12 mishandles non-trivial temporaries inside co_await.
  std::function<Result<json::Value>()> job = [services, request, query = std::move(query),
                                              ids = std::move(provider_ids), lim] {
    auto r = services->index.run_session_content_search(query, ids, lim, request);
    if (!r) {
      return Result<json::Value>(std::unexpected(r.error()));
    }
    return Result<json::Value>(session_manager::to_json(*r));
  };
  auto out = co_await runtime::blocking(std::move(job));
  if (!out) {
    services->index.release_search_request(request);
    co_return fail(AppError::message(
        fmt::format("Failed to search session content: {}", out.error().display())));
  }
  co_return std::move(*out);  // the search's own answer or error text
}

awaitable<Result<json::Value>> sync_session_index(const CommandContext& ctx) {
  auto services = sessions_of(ctx);
  if (!services) {
    co_return fail(not_ready());
  }
  co_return session_manager::to_json(services->index.start_session_index_sync());
}

Result<json::Value> cancel_session_content_search(const CommandContext& ctx,
                                                  std::string request_id) {
  if (auto services = sessions_of(ctx)) {
    services->index.cancel_search_request(request_id);
  }
  return json::Value(nullptr);
}

Result<json::Value> get_pi_session_discovery() {
  return session_manager::providers::pi_session_discovery_status(
      session_manager::providers::pi_session_dir_source());
}

awaitable<Status> launch_session_terminal(std::shared_ptr<services::AppContext> state,
                                          std::string command, std::optional<std::string> cwd,
                                          std::optional<std::string> custom_config) {
  (void)custom_config;
  namespace term = services::terminal;
  auto proxy_url = co_await database::dao::load_global_proxy_url_async(state->db);
  if (!proxy_url) {
    co_return fail(proxy_url.error());
  }
  // Recognised: the conversation reopens with its card's private profile (the answer is that
  // launch's); anything else is refused by the blocking worker.
  using Outcome = Result<std::optional<std::expected<void, std::string>>>;
  std::function<Outcome()> resume = [state, command, cwd, url = *proxy_url]() -> Outcome {
    auto match = TRY(term::recognize_agy_resume_command(state->db, settings::app_config_dir(),
                                                        command));
    if (!match) {
      return std::optional<std::expected<void, std::string>>();
    }
    return std::optional<std::expected<void, std::string>>(term::resume_agy_session_terminal(
        term::real_terminal_launcher(), term::program_agy_terminal_dirs(), match->provider,
        match->conversation_id, cwd, url));
  };
  auto resumed = co_await runtime::blocking(std::move(resume));
  if (!resumed) {
    co_return fail(
        AppError::message(fmt::format("Failed to launch terminal: {}", resumed.error().display())));
  }
  if (!*resumed) {
    co_return fail(std::move(resumed->error()));
  }
  if (**resumed) {
    if (!***resumed) {
      co_return fail(AppError::message((**resumed)->error()));
    }
    co_return Status{};
  }
  std::function<std::string()> refuse =
      [command = term::add_proxy_env_to_resume_command(command, *proxy_url)] {
        return session_manager::providers::terminal_resume_refusal(command);
      };
  auto refused = co_await runtime::blocking(std::move(refuse));
  if (!refused) {
    co_return fail(
        AppError::message(fmt::format("Failed to launch terminal: {}", refused.error().display())));
  }
  co_return fail(AppError::message(*refused));
}

}  // namespace tallowby::commands

TALLOWBY_RECORD_INSTANTIATE(::tallowby::commands::DeleteSessionRequest);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::commands::DeleteSessionResult);
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::list_sessions);
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::launch_session_terminal, "state", "command",
                                 "cwd", "customConfig");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::get_session_messages, "providerId",
                                 "sourcePath");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::stream_session_messages, "providerId",
                                 "sourcePath", "onChunk");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::get_session_block_content, "providerId",
                                 "sourcePath", "contentRef", "offset", "limit");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::get_session_image, "providerId",
                                 "sourcePath", "image");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::reveal_session_path, "path");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::clear_session_index);
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::delete_session, "providerId", "sessionId",
                                 "sourcePath");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::delete_sessions, "items");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::export_session_markdown, "defaultName",
                                 "content");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::search_session_content, "query",
                                 "providerIds", "limit", "requestId");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::sync_session_index);
TALLOWBY_INSTANTIATE_INLINE_RUNNER(&tallowby::commands::cancel_session_content_search, "requestId");
TALLOWBY_INSTANTIATE_INLINE_RUNNER(&tallowby::commands::get_pi_session_discovery);
