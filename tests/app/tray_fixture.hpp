/*
 * Brings the application up through setup_app with selected hooks replaced, then adds the cards
 * the tray will show. SetUp does not call start(), so a derived fixture can put files in the home
 * folder first; it must call start() before using context_ or the helpers that read the database.
 */
#pragma once
// A started application for the tray's tests: settings in the temp home with the tray's menu mode
// and English texts, an in-memory database with two Claude cards ("a" current, "Card a" and
// "Card b") and Claude's settings file pointing at "a".

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "app/shell_fixture.hpp"
#include "app/startup.hpp"
#include "app/sync_workers.hpp"
#include "database/dao/providers.hpp"
#include "services/app_context.hpp"

namespace tallowby::app::testing {

class TrayFixture : public ShellFixture {
 protected:
  void start(bool native_tray_menu) {
    fs::create_directories(home_ / ".quillmark-tallowby");
    std::ofstream(home_ / ".quillmark-tallowby" / "settings.json")
        << (native_tray_menu ? R"({"nativeTrayMenu": true, "language": "en"})"
                             : R"({"nativeTrayMenu": false, "language": "en"})");
    // Start-up may ask to end the process; the empty hook keeps the test program running.
    options_.hooks.exit_process = [](int) {};
    options_.hooks.start_codex_history_migration = [](const database::Database&) {};
    options_.hooks.start_common_config_migration = [](const database::Database&,
                                                      const tools::ToolWriterTable&) {};
    // The path is ignored, but the hooks from start-up are still handed to the in-memory database.
    options_.hooks.open_database = [](const fs::path&, database::DatabaseHooks hooks) {
      return database::Database::open_in_memory(std::move(hooks));
    };
    ASSERT_TRUE(setup_app(*app_, options_));
    context_ = app_->state<services::AppContext>();
    ASSERT_NE(context_, nullptr);
    for (const char* id : {"a", "b"}) {
      models::Provider p;
      p.id = id;
      p.name = std::string("Card ") + id;
      p.settings_config = json::Value{
          {"env", {{"ANTHROPIC_BASE_URL", std::string("https://") + id + ".example"},
                   {"ANTHROPIC_AUTH_TOKEN", std::string("key-") + id}}}};
      ASSERT_TRUE(database::dao::save_provider(context_->db, models::AppType::Claude, p));
    }
    ASSERT_TRUE(
        database::dao::set_current_provider_row(context_->db, models::AppType::Claude, "a"));
    fs::create_directories(home_ / ".claude");
    // Written after setup_app has run. No card has a theme key, so a test can tell a merged file
    // from a replaced one.
    std::ofstream(home_ / ".claude" / "settings.json")
        << R"({"theme":"dark","env":{"ANTHROPIC_BASE_URL":"https://a.example"}})";
  }

  void TearDown() override {
    // The slots live outside the fixture, and a slot that has a worker refuses another start, so
    // they are emptied between tests.
    reset_sync_worker_slots();
    ShellFixture::TearDown();
  }

  // A missing file reads as an empty string.
  std::string claude_settings() const {
    std::ifstream in(home_ / ".claude" / "settings.json");
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // A failed lookup also comes back as nullopt.
  std::optional<std::string> current_claude() const {
    auto id = database::dao::current_provider_id(context_->db, models::AppType::Claude);
    return id ? std::optional<std::string>(*id) : std::nullopt;
  }

  StartupOptions options_;
  std::shared_ptr<services::AppContext> context_;
};

}  // namespace tallowby::app::testing
