#pragma once
// The session browser's commands: the merged list of every tool's sessions, one session whole or
// streamed in bounded chunks with its turn outline, long blocks by page, images as raw bytes,
// revealing a session file, deleting and exporting; the search commands (a cancellable content
// search, the background index synchronisation, clearing the index); and whether Pi's session
// folder can be listed. Every body runs on a blocking worker.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/handler.hpp"
#include "core/json.hpp"
#include "models/record.hpp"

namespace tallowby::services {
struct AppContext;
}

namespace tallowby::commands {

struct DeleteSessionRequest {
  std::string provider_id;
  std::string session_id;
  std::string source_path;
};
struct DeleteSessionResult {
  std::string provider_id;
  std::string session_id;
  std::string source_path;
  bool success = false;
  std::optional<std::string> error;  // left out on success
};
const models::RecordDesc<DeleteSessionRequest>& record_desc(models::Tag<DeleteSessionRequest>);
const models::RecordDesc<DeleteSessionResult>& record_desc(models::Tag<DeleteSessionResult>);

// Array of SessionMeta, newest first (always a fresh scan).
awaitable<Result<JsonText>> list_sessions(const CommandContext& ctx);
// Array of SessionMessage, through the session cache.
awaitable<Result<JsonText>> get_session_messages(const CommandContext& ctx,
                                                 std::string provider_id,
                                                 std::string source_path);
// Null; header, message chunks and done travel over `on_chunk`.
awaitable<Result<json::Value>> stream_session_messages(const CommandContext& ctx,
                                                       std::string provider_id,
                                                       std::string source_path,
                                                       shell::Channel on_chunk);
// BlockContentPage.
awaitable<Result<json::Value>> get_session_block_content(const CommandContext& ctx,
                                                         std::string provider_id,
                                                         std::string source_path,
                                                         json::Value content_ref,
                                                         std::optional<std::uint32_t> offset,
                                                         std::optional<std::uint32_t> limit);
// The image's bytes, answered raw.
awaitable<Result<RawBytes>> get_session_image(const CommandContext& ctx, std::string provider_id,
                                              std::string source_path, json::Value image);
awaitable<Result<json::Value>> reveal_session_path(const CommandContext& ctx, std::string path);
awaitable<Result<json::Value>> clear_session_index(const CommandContext& ctx);
awaitable<Result<bool>> delete_session(const CommandContext& ctx, std::string provider_id,
                                       std::string session_id, std::string source_path);
awaitable<Result<std::vector<DeleteSessionResult>>> delete_sessions(
    const CommandContext& ctx, std::vector<DeleteSessionRequest> items);
// The saved path, or null when the user cancelled the dialog.
awaitable<Result<std::optional<std::string>>> export_session_markdown(const CommandContext& ctx,
                                                                      std::string default_name,
                                                                      std::string content);

// Task: the hits of one search, cancellable by `requestId`.
awaitable<Result<json::Value>> search_session_content(
    const CommandContext& ctx, std::string query,
    std::optional<std::vector<std::string>> provider_ids, std::optional<std::uint64_t> limit,
    std::optional<std::string> request_id);
// Task: starts (or asks for one more) synchronisation; answers the current status.
awaitable<Result<json::Value>> sync_session_index(const CommandContext& ctx);
// Inline: cancels the search registered (now or later) under the id.
Result<json::Value> cancel_session_content_search(const CommandContext& ctx,
                                                  std::string request_id);
// Inline: {"status":"available"}, {"status":"requires_project_context","configuredPath":…} or
// {"status":"unavailable","reason":…} for Pi's session folder, found afresh.
Result<json::Value> get_pi_session_discovery();
// Task: runs a session's resume command in a terminal where this platform can (null on
// success); every other command is refused with its text. `customConfig` is accepted, unused.
awaitable<Status> launch_session_terminal(std::shared_ptr<services::AppContext> state,
                                          std::string command, std::optional<std::string> cwd,
                                          std::optional<std::string> custom_config);

}  // namespace tallowby::commands

TALLOWBY_RECORD_EXTERN(::tallowby::commands::DeleteSessionRequest);
TALLOWBY_RECORD_EXTERN(::tallowby::commands::DeleteSessionResult);
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::list_sessions);
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::get_session_messages, "providerId", "sourcePath");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::stream_session_messages, "providerId",
                            "sourcePath", "onChunk");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::get_session_block_content, "providerId",
                            "sourcePath", "contentRef", "offset", "limit");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::get_session_image, "providerId", "sourcePath",
                            "image");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::reveal_session_path, "path");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::clear_session_index);
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::delete_session, "providerId", "sessionId",
                            "sourcePath");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::delete_sessions, "items");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::export_session_markdown, "defaultName",
                            "content");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::search_session_content, "query", "providerIds",
                            "limit", "requestId");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::sync_session_index);
TALLOWBY_EXTERN_INLINE_RUNNER(&tallowby::commands::cancel_session_content_search, "requestId");
TALLOWBY_EXTERN_INLINE_RUNNER(&tallowby::commands::get_pi_session_discovery);
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::launch_session_terminal, "state", "command", "cwd",
                            "customConfig");
