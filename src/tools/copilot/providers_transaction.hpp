#pragma once
// One change of a Copilot card in the CLI's `providers.json`, run under the Copilot
// configuration lock: the file is written only when nobody changed it since it was read, what
// was written is confirmed by reading it back, then the card's database step runs; when that
// step fails the file is put back, but only while it still holds the program's bytes (the CLI
// may have rewritten it meanwhile).

#include <filesystem>
#include <functional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tallowby::tools::copilot {

struct CopilotFiles {
  std::filesystem::path providers;  // providers.json (COPILOT_PROVIDERS_CONFIG or the CLI home)
  std::filesystem::path settings;   // the CLI's settings.json, for its default model
  std::filesystem::path app_dir;    // the program's folder: the first-write copy of the file
};

enum class CopilotChange : std::uint8_t {
  AddToLive,  // write the card unless the file already has its name
  Write,      // write the card, replacing its entry (`refuse_existing` refuses one)
  Remove,     // remove the card's entry and models
};

struct CopilotChangeRequest {
  CopilotChange change = CopilotChange::Write;
  std::string id;
  const json::Value* settings = nullptr;  // the card's settings; null for a removal
  bool refuse_existing = false;
};

// Runs the change and `database_step` as one guarded step. The CLI's default model is never taken
// away (`copilot.provider.default_*`); a file changed under the program is
// `copilot.providers.changed`. A file the program creates is 0600; an existing one keeps its
// mode.
Status run_copilot_change(const CopilotFiles& files, const CopilotChangeRequest& request,
                          const std::function<Status()>& database_step);

// "{path} was just changed by another program (possibly Copilot). Please try again".
AppError copilot_changed_error(const std::filesystem::path& path);

}  // namespace tallowby::tools::copilot
