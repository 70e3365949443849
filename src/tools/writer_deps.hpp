#pragma once
// The collaborators a tool's writers are built with: start-up binds the program's own, tests a
// temporary database and home.

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "database/database.hpp"

namespace tallowby::settings {
class SettingsStore;
}
namespace tallowby::tools::codex {
struct CodexAccountOps;
}
namespace tallowby::tools::grok {
struct GrokAccountOps;
}

namespace tallowby::tools {

struct WriterDeps {
  // Rows read by the writers and the publish step of their journaled writes.
  database::Database db;
  // The user's home directory: the tools' folders lie below it.
  std::filesystem::path home;
  // The program's folder under the home directory (`live::home_app_dir()`; the user's override
  // of the application folder does not move it): live-state.json, the journals of the live
  // writes and the first-write copies of the tools' files.
  std::filesystem::path app_dir;
  // The device settings (the tools' configuration-folder overrides); may be empty in tests.
  std::shared_ptr<settings::SettingsStore> settings;
  // Codex's account manager for cards bound to a ChatGPT account; none: no such account here.
  std::shared_ptr<const codex::CodexAccountOps> codex_accounts = {};
  // The xAI account manager for Grok Build cards bound to an xAI account; none: no such account.
  std::shared_ptr<const grok::GrokAccountOps> xai_accounts = {};
  // The forwarder's list of models known to take text only, which the catalogues Codex is
  // pointed at follow; empty: no model is known to.
  std::function<bool(std::string_view model)> is_text_only_model = {};
};

}  // namespace tallowby::tools
