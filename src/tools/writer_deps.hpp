#pragma once
// The collaborators a tool's writers are built with: start-up binds the program's own, tests a
// temporary database and home.

#include <filesystem>
#include <memory>

#include "database/database.hpp"

namespace tallowby::settings {
class SettingsStore;
}

namespace tallowby::tools {

struct WriterDeps {
  // Rows read by the writers and the publish step of their journaled writes.
  database::Database db;
  // The user's home directory: the tools' folders and the program's live-state.json lie below it.
  std::filesystem::path home;
  // The device settings (the tools' configuration-folder overrides); may be empty in tests.
  std::shared_ptr<settings::SettingsStore> settings;
};

}  // namespace tallowby::tools
