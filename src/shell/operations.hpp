#pragma once
// The shell's own operations that the interface calls as "plugin:<component>|<operation>" on
// its logical windows: window control and queries, page zoom, dialogs, link opening, process
// exit and restart, page log records, application information and the home directory. The
// bridge's call gate has already checked the grant; the dispatcher hands such names here.
// Granted operations the interface never uses answer "<name> is not supported on this
// platform".

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/dialogs.hpp"
#include "shell/ipc.hpp"
#include "shell/opener.hpp"

namespace tallowby::shell {

class Application;

inline constexpr std::string_view kZoomEvent = "tallowby://webview-zoom";
inline constexpr std::string_view kFrontendLogTarget = "frontend";

struct ShellOperations {
  std::string app_name;
  std::string version;
  std::string identifier;
  // The link opener's scope: the refusal text for a URL, or none.
  std::function<std::optional<std::string>(std::string_view url)> url_scope;
  DetachedLauncher launch = launch_detached;
  std::function<std::filesystem::path()> home_dir;
  Dialogs dialogs;
};

// Handles one call whose name starts with "plugin:"; false for any other name. Answers
// exactly once (dialogs answer later, from a blocking worker).
bool handle_shell_operation(Application& app, Invocation&& inv, const ShellOperations& ops);

}  // namespace tallowby::shell
