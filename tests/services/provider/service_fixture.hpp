#pragma once
// The provider service's test bed: a temporary home (TALLOWBY_TEST_HOME), a fresh settings cell,
// the application context of the tests and small readers of what a test checks afterwards.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/scoped_temp_home.hpp"
#include "database/dao/providers.hpp"
#include "live/engine.hpp"
#include "mode/live_state.hpp"
#include "models/provider.hpp"
#include "services/provider/fake_tool.hpp"
#include "services/provider/hooks.hpp"
#include "services/provider/service.hpp"
#include "services/provider/switch_locks.hpp"
#include "services/test_app_context.hpp"
#include "settings/settings_store.hpp"

namespace tallowby::services::provider::testing {

using models::AppType;
using models::Provider;

inline Provider card(const std::string& id, const std::string& value = "v1") {
  Provider p;
  p.id = id;
  p.name = "Card " + id;
  p.settings_config = json::Value::object();
  p.settings_config["key"] = value;
  return p;
}

// One temporary home with its own database, settings and fake tools.
struct Bed {
  tallowby::testing::TempDir home;
  tallowby::testing::ScopedEnv env{"TALLOWBY_TEST_HOME", home.path().string()};
  tallowby::testing::TestAppContext ctx;
  std::map<AppType, std::unique_ptr<tallowby::testing::FakeTool>> tools;
};

class ServiceTest : public ::testing::Test {
 public:
  ServiceTest() { fresh(); }
  // Starts again in a new home (for the rows of a table).
  void fresh() {
    bed_.reset();
    bed_ = std::make_unique<Bed>();
  }

  AppContext& ctx() { return *bed_->ctx; }
  ServiceHooks& hooks() { return *ctx().provider_hooks; }
  const std::filesystem::path& home() const { return bed_->home.path(); }

  // A fake switched tool registered for `app`.
  tallowby::testing::FakeTool& switched(AppType app) {
    auto& tool = tool_for(app);
    ctx().tool_writers[app] = tool.switched_writers();
    return tool;
  }
  tallowby::testing::FakeTool& additive(AppType app) {
    auto& tool = tool_for(app);
    ctx().tool_writers[app] = tool.additive_writers();
    return tool;
  }

  void store(AppType app, const Provider& p) {
    ASSERT_TRUE(database::dao::save_provider(ctx().db, app, p));
  }
  std::optional<Provider> row(AppType app, const std::string& id) {
    auto r = database::dao::fetch_provider_by_id(ctx().db, id, app);
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : std::nullopt;
  }
  // The current card as the database's `is_current` and the settings pointer record it.
  std::optional<std::string> current_row(AppType app) {
    return *database::dao::current_provider_id(ctx().db, app);
  }
  std::optional<std::string> pointer(AppType app) {
    return settings::current_provider_setting(app);
  }
  void make_current(AppType app, const std::string& id) {
    ASSERT_TRUE(database::dao::set_current_provider_row(ctx().db, app, id));
    ASSERT_TRUE(settings::set_current_provider(app, id));
  }
  // The tool's journal in live-state.json: none, or whether it was published.
  std::optional<bool> journal(AppType app) {
    auto entry = mode::read_app_live_entry(live::home_app_dir(), models::app_type_id(app));
    EXPECT_TRUE(entry);
    return entry && *entry ? std::optional<bool>((*entry)->published) : std::nullopt;
  }
  // Routing mode towards `route` (direct mode without one), with the stack's members.
  void set_mode(AppType app, std::optional<std::string> route,
                std::vector<std::string> stack = {}) {
    auto state = mode::load_live_state(live::home_app_dir());
    ASSERT_TRUE(state);
    auto& entry = state->apps[std::string(models::app_type_id(app))];
    entry.mode = route ? std::optional(mode::Mode::Proxy) : std::nullopt;
    entry.attached = route.has_value();
    entry.proxy_route = route;
    entry.stack.members = std::move(stack);
    entry.stack.enabled = !entry.stack.members.empty();
    ASSERT_TRUE(mode::save_live_state(live::home_app_dir(), *state));
  }
  // Makes the stored row unreadable.
  void break_row(const std::string& id) {
    auto conn = ctx().db.lock_conn();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->conn().execute_batch(
        "UPDATE providers SET settings_config = '{broken' WHERE id = '" + id + "'"));
    ctx().db.caches().bump_all();
  }

 private:
  tallowby::testing::FakeTool& tool_for(AppType app) {
    auto& slot = bed_->tools[app];
    if (!slot) {
      slot = std::make_unique<tallowby::testing::FakeTool>(ctx().db, home(), app);
    }
    return *slot;
  }

  std::unique_ptr<Bed> bed_;
};

}  // namespace tallowby::services::provider::testing
