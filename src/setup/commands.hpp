#pragma once
// The setup program's twelve commands, as the page calls them through the shell's bridge, and
// the close guard of its one window. The program's entry builds one SetupContext and hands
// every call to `dispatch_setup_command`.

#include <functional>
#include <memory>
#include <string>

#include "setup/engine.hpp"
#include "setup/sites.hpp"
#include "shell/ipc.hpp"

namespace tallowby::setup {

inline constexpr std::string_view kCloseBlockedEvent = "close-blocked";

struct SetupContext {
  EngineEnv engine;
  SiteTable sites;
  // The documentation site's root, the third allowed link prefix ("https://host/").
  std::string docs_root = "https://docs.quillmark.com/";
  Payload payload;
  std::string_view package;  // the carried package archive
  std::shared_ptr<State> state = std::make_shared<State>();
  // Opens a path or URL with the desktop's default handler; the handler's exit code.
  std::function<int(const std::string& target)> shell_open;
  // The folder picker (none: cancelled); runs on a blocking worker.
  std::function<std::optional<std::string>(const std::string& title,
                                           const std::optional<std::string>& start)>
      pick_folder;
  // Minimises the calling window; ends the program with code 0.
  std::function<void()> minimize;
  std::function<void()> exit;
  // Runs blocking work off the calling thread and answers from there.
  std::function<void(std::function<void()>)> spawn;
};

// Runs the command of `inv`; false for a name outside the twelve (the shell rejects the call).
bool dispatch_setup_command(const std::shared_ptr<SetupContext>& ctx, shell::Invocation&& inv);

// The window's close request: true when it is refused (an install runs); "close-blocked" is
// sent then through `emit`.
bool refuse_close(const SetupContext& ctx, const std::function<void()>& emit_close_blocked);

// `xdg-open <target>` run to its end: its exit code (127 when it cannot start).
int xdg_open(const std::string& target);

}  // namespace tallowby::setup
