#include "services/provider/failover_eligibility.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "database/dao/provider_cache.hpp"
#include "database/dao/providers.hpp"
#include "database/dao/row_conventions.hpp"
#include "live/engine.hpp"
#include "mode/current.hpp"
#include "tools/antigravity/direct.hpp"
#include "tools/routing_eligibility.hpp"

namespace tallowby::services::provider {

std::expected<models::Provider, std::string> check_failover_eligibility(
    const database::Database& db, models::AppType app, const std::string& id) {
  auto card = database::dao::get_provider_cached(db, app, id);
  if (!card) {
    return std::unexpected(card.error().display());
  }
  if (!*card) {
    return std::unexpected(fmt::format("供应商不存在: {}", id));
  }
  if (!tools::provider_supports_routing(app, **card)) {
    if (app == models::AppType::Agy) {
      return std::unexpected(std::string(
          "这张卡只能直连（官方订阅、没填 Key 或用了自定义 CA 证书），不能加入故障转移队列"));
    }
    return std::unexpected(std::string("Codex Official 账号卡不支持自动故障转移"));
  }
  if (app == models::AppType::Agy) {
    auto routed_id = mode::current_provider_id_for_app(db, live::home_app_dir(), app, true);
    if (!routed_id) {
      return std::unexpected(routed_id.error().display());
    }
    if (*routed_id && **routed_id != id) {
      auto routed = database::dao::get_provider_cached(db, app, **routed_id);
      if (!routed) {
        return std::unexpected(routed.error().display());
      }
      if (*routed && tools::antigravity::agy_gateway_routable(**routed) &&
          !tools::same_agy_gateway(app, **card, **routed)) {
        return std::unexpected(
            std::string("这张卡的协议和路由那家不同：Antigravity "
                        "一个网关只能用一种协议，不能加入故障转移队列"));
      }
    }
  }
  return std::move(**card);
}

Result<std::vector<database::dao::FailoverQueueItem>> usable_failover_entries(
    const database::Database& db, models::AppType app,
    std::vector<database::dao::FailoverQueueItem> queue, std::string_view label) {
  auto readable = database::dao::log_skipped_rows(
      label, TRY(database::dao::list_providers_with_skipped(db, app)));
  std::erase_if(queue, [&](const database::dao::FailoverQueueItem& item) {
    auto it = readable.find(item.provider_id);
    return it == readable.end() || !tools::provider_supports_routing(app, it->second);
  });
  return queue;
}

}  // namespace tallowby::services::provider
