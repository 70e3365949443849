/*
 * Gives the sync tests a device whose state they can set up and inspect directly. A test fills the
 * database and skills folder, passes `env()` to an upload or download, then reads back settings,
 * `status` and the counter. The callbacks in that environment capture the device, so it has to
 * stay alive and in place while a run uses them. Loading and saving the status go through the same
 * field, so what one run records is there for the next.
 */
#pragma once
// One syncing device for the sync tests: its own in-memory database, skills folder and lock,
// `sync_lock`, suppression counter and stored status, and the run environment over them.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "core/runtime.hpp"
#include "database/database.hpp"
#include "services/skills/store.hpp"
#include "services/sync/sync_flow.hpp"
#include "settings/settings.hpp"

namespace tallowby::services::sync::testing {

namespace fs = std::filesystem;

inline void write_text(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

struct Device {
  explicit Device(fs::path root) : skills(std::move(root) / "skills") {
    auto opened = database::Database::open_in_memory();
    // EXPECT and not ASSERT, because ASSERT contains a return that a constructor does not allow.
    EXPECT_TRUE(opened);
    db.emplace(std::move(*opened));
    fs::create_directories(skills);
  }
  void exec(std::string_view sql) {
    auto g = db->lock_conn();
    ASSERT_TRUE((*g)->execute_batch(sql));
  }
  std::optional<std::string> setting(std::string_view key) {
    auto g = db->lock_conn();
    auto v = (*g)->query_opt_text("SELECT value FROM settings WHERE key = ?1", {key});
    return v ? *v : std::nullopt;
  }
  SyncRunEnv env() {
    SyncRunEnv e{.snapshot = {.db = *db,
                              .skills_lock = skills_lock,
                              .skills_dir = [this]() -> Result<fs::path> { return skills; },
                              .device = {.env = [](std::string_view) {
                                           return std::optional<std::string>("desk");
                                         },
                                         .hostname = {}}},
                 .sync_lock = sync_lock,
                 .suppress = &suppress};
    // Never empty: before the first sync a run gets a default status, not a missing one.
    e.stored_status = [this] { return std::optional(status); };
    e.save_status = [this](settings::WebDavSyncStatus s) -> Status {
      status = std::move(s);
      return {};
    };
    e.persist_success = persist_webdav_sync_success;
    return e;
  }

  fs::path skills;
  std::optional<database::Database> db;
  skills::SkillsLock skills_lock;
  runtime::AsyncMutex sync_lock;
  std::atomic<std::uint32_t> suppress{0};
  settings::WebDavSyncStatus status;
};

}  // namespace tallowby::services::sync::testing
