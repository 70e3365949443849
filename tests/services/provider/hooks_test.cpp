// The defaults of the provider service's hook slots: a slot whose owner is not built yet refuses
// with a text naming what is missing; only where the operation has nothing to do does it succeed.

#include "services/provider/hooks.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "models/provider.hpp"

namespace tallowby::services::provider {
namespace {

using models::AppType;
using models::Provider;

json::Value kimi_key_card() {
  return json::parse(R"({"provider": {"type": "kimi", "api_key": "sk-1"}})").value();
}

std::optional<std::string> failure_of(const Status& status) {
  return status ? std::nullopt : std::optional(status.error().display());
}

TEST(DefaultServiceHooks, SlotsWithoutTheirOwnerRefuseNamingWhatIsMissing) {
  ServiceHooks h = default_service_hooks();
  Provider card;
  card.id = "c";
  card.category = "omo";
  struct Case {
    const char* slot;
    std::function<std::optional<std::string>()> call;
    std::string text;
  };
  const Case cases[] = {
      {"reproject_mcp", [&] { return failure_of(h.reproject_mcp(AppType::Claude)); },
       "MCP server projection is not available for claude"},
      {"sync_all_mcp", [&] { return failure_of(h.sync_all_mcp()); },
       "MCP server projection is not available"},
      {"project_skills", [&] { return failure_of(h.project_skills(AppType::Codex)); },
       "skill projection is not available for codex"},
      {"switch_route",
       [&]() -> std::optional<std::string> {
         auto moved = h.switch_route(AppType::Claude, card);
         return moved ? std::nullopt : std::optional(moved.error());
       },
       "proxy route switching is not available for claude"},
      {"refresh_route", [&] { return h.refresh_route(AppType::Codex, card); },
       "proxy route refresh is not available for codex"},
      {"remove_stack_member", [&] { return h.remove_stack_member(AppType::Claude, "c"); },
       "stack member removal is not available for claude"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slot);
    const std::optional<std::string> refused = c.call();
    if (!refused) {
      ADD_FAILURE() << "the default answered success";
      continue;
    }
    EXPECT_EQ(*refused, c.text);
  }
  // The reorder slot has no default: the command refuses it with its own text.
  EXPECT_FALSE(h.apply_stack_member_order);
}

// The defaults succeed only where the real operation would do nothing either.
TEST(DefaultServiceHooks, NothingToDoIsAnswerableWithoutTheOwner) {
  ServiceHooks h = default_service_hooks();
  // A Kimi card with its own key needs no sign-in and leaves no credentials behind.
  EXPECT_TRUE(h.kimi_ensure_signed_in(kimi_key_card()));
  EXPECT_EQ(h.kimi_cleanup_credentials("c", kimi_key_card()), std::nullopt);
  // Tools that take no MCP servers, and tools without a skills folder.
  for (AppType app : {AppType::OpenClaw, AppType::ClaudeDesktop}) {
    EXPECT_TRUE(h.reproject_mcp(app)) << models::app_type_id(app);
  }
  for (AppType app : {AppType::ClaudeDesktop, AppType::OpenClaw, AppType::Pi, AppType::Omp}) {
    EXPECT_TRUE(h.project_skills(app)) << models::app_type_id(app);
  }
}

}  // namespace
}  // namespace tallowby::services::provider
