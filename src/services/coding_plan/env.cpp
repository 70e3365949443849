#include "services/coding_plan/env.hpp"

#include "core/runtime.hpp"
#include "proxy/outbound_clients.hpp"
#include "services/app_context.hpp"
#include "services/provider/usage.hpp"

namespace tallowby::services::coding_plan {

CodingPlanEnv make_coding_plan_env(AppContext& ctx) {
  std::shared_ptr<tallowby::proxy::OutboundClients> outbound = ctx.outbound;
  return CodingPlanEnv{.client = [outbound] { return outbound->global_http_client(); },
                       .endpoints = ctx.endpoints,
                       .clock = {}};
}

void bind_coding_plan_service(AppContext& ctx) {
  provider::UsageServices& slots = *ctx.usage_services;
  if (slots.coding_plan) {
    return;
  }
  AppContext* c = &ctx;
  slots.coding_plan = [c](const CodingPlanQuery& query) -> awaitable<Result<CodingPlanAnswer>> {
    const CodingPlanEnv env = make_coding_plan_env(*c);
    auto outcome = co_await query_coding_plan_quota(env, query);
    if (!outcome) {
      co_return fail(AppError::message(std::move(outcome.error())));
    }
    co_return std::move(*outcome);
  };
}

}  // namespace tallowby::services::coding_plan
