/*
 * Provides a base class that gives each test its own home directory, settings store and database,
 * so tests share no stored state. `SetUp` opens the store and the database, and the helpers then
 * fill them: `add` saves a card, `make_current` selects it, and `set_mode` writes the live state
 * under `home()`. The home variable is set while the fixture is constructed, before the settings
 * store is opened.
 */
#pragma once
// A temporary home with an open settings store and an in-memory database holding a few cards,
// for the mode queries and guards.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/scoped_temp_home.hpp"
#include "database/dao/providers.hpp"
#include "mode/live_state.hpp"
#include "platform/credential_store.hpp"
#include "settings/settings_store.hpp"

namespace tallowby::mode::testing {

class ModeDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.emplace(std::make_shared<platform::FakeCredentialStore>());
    auto opened = database::Database::open_in_memory();
    ASSERT_TRUE(opened) << opened.error().display();
    db_ = *opened;
  }
  void TearDown() override { settings_.reset(); }

  Path home() const { return home_.path() / ".quillmark-tallowby"; }
  const database::Database& db() const { return *db_; }

  models::Provider add(models::AppType app, std::string id,
                       json::Value settings = json::Value::object(),
                       std::optional<std::string> category = std::nullopt) {
    models::Provider p;
    p.id = std::move(id);
    p.name = p.id;
    p.settings_config = std::move(settings);
    p.category = std::move(category);
    // A non-fatal check, because the fatal kind returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_TRUE(database::dao::save_provider(*db_, app, p));
    return p;
  }
  // The current provider is kept both in the settings and in the database, so both are set to keep
  // them in agreement.
  void make_current(models::AppType app, const std::string& id) {
    ASSERT_TRUE(settings::set_current_provider(app, id));
    ASSERT_TRUE(database::dao::set_current_provider_row(*db_, app, id));
  }
  // Goes through the same call that applies a finished write, so the stored entry has the normal
  // form.
  void set_mode(models::AppType app, ModeState state) {
    ASSERT_TRUE(apply_pending_target(home(), models::app_type_id(app),
                                     new_mode_write_context(std::move(state))));
  }
  static ModeState proxy(std::optional<std::string> route, bool attached = true) {
    ModeState s;
    s.mode = Mode::Proxy;
    s.attached = attached;
    s.proxy_route = std::move(route);
    return s;
  }

  // `env_` reads `home_` when it is initialised, so `home_` must be declared first. Destruction
  // runs in reverse, which closes the database before the variable is restored and the directory
  // removed.
  tallowby::testing::TempDir home_;
  tallowby::testing::ScopedEnv env_{"TALLOWBY_TEST_HOME", home_.path().string()};
  std::optional<database::Database> db_;
  std::optional<settings::SettingsStore> settings_;
};

}  // namespace tallowby::mode::testing
