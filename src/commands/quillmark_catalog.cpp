#include "commands/quillmark_catalog.hpp"

#include "core/runtime.hpp"
#include "proxy/outbound_clients.hpp"
#include "services/app_context.hpp"
#include "services/quillmark_catalog/catalog.hpp"

namespace tallowby::commands {

namespace catalog = services::quillmark_catalog;

awaitable<Result<json::Value>> get_quillmark_notices(std::shared_ptr<services::AppContext> state) {
  catalog::NoticeFetch fetch{.rt = state->runtime,
                             .endpoints = catalog::notice_endpoints(state->endpoints)};
  auto shown = co_await catalog::fetch_notices(std::move(fetch));
  co_return shown;
}

awaitable<Result<json::Value>> get_quillmark_codex_groups(
    std::shared_ptr<services::AppContext> state, models::CatalogSite site) {
  std::string url = catalog::catalog_url(state->endpoints, site);
  std::shared_ptr<::tallowby::proxy::HttpClient> client = state->outbound->http_client_for_url(url);
  auto groups = co_await catalog::fetch_codex_groups(*client, std::move(url));
  co_return groups;
}

}  // namespace tallowby::commands

TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::get_quillmark_notices, "state");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::get_quillmark_codex_groups, "state",
                                 "site");
