#pragma once
// What the WebDAV and S3 sync commands share: the outbound client they send through and the
// run environment of a flow (database, skills store and lock, `sync_lock`, the back end's
// suppression counter and status, the post-operation sync) built from the application context.
// Included by the two command groups' sources only.

#include <memory>

#include "core/result.hpp"
#include "services/sync/sync_flow.hpp"

namespace tallowby::proxy {
class HttpClient;
}
namespace tallowby::services {
struct AppContext;
}

namespace tallowby::commands {

enum class SyncBackend : std::uint8_t { WebDav, S3 };

// The global outbound client, or the text naming what is missing.
Result<std::shared_ptr<proxy::HttpClient>> sync_http_client(const services::AppContext& state);

// The environment of one run; `state` must outlive it.
services::sync::SyncRunEnv sync_run_env(const std::shared_ptr<services::AppContext>& state,
                                        SyncBackend backend);

}  // namespace tallowby::commands
