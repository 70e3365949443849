#pragma once
// The three ways a deep link reaches the running program (the first start's
// arguments, a forwarded second start, the shell's "deep-link://new-url"
// event) and the one routine they share, which parks the link in the pending
// slot and tells the interface with "deeplink-pending".

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>


namespace tallowby::shell {
class Application;
class Window;
struct EventMessage;
}  // namespace tallowby::shell

namespace tallowby::services::deeplink {
class PendingDeepLinkSlot;
}

namespace tallowby::app {

inline constexpr std::string_view kDeepLinkPrefixes[] = {"tallowby://", "quillmark-tallowby://"};
inline constexpr const char* kOpenUrlEvent = "deep-link://new-url";
inline constexpr const char* kDeepLinkPendingEvent = "deeplink-pending";

// True when `text` starts with one of the program's schemes (exact case, no
// leading blanks).
bool is_deep_link(std::string_view text);

// The application's pending-link slot, made and kept on `app` the first time it is asked for.
std::shared_ptr<services::deeplink::PendingDeepLinkSlot> pending_deeplinks(
    shell::Application& app);

// Parks the link and emits "deeplink-pending"; shows the main window when
// asked. Returns whether `url` is a deep link at all (whatever the parse gave).
bool handle_deep_link_url(shell::Application& app, std::string_view url, bool show_window,
                          std::string_view source);

// The single-instance callback: hands the work to the runtime and returns.
void on_second_instance(std::shared_ptr<shell::Application> app, std::vector<std::string> args,
                        std::filesystem::path cwd);
// Handles a second start's arguments (serialised across second starts): the
// first deep link among them is parked; the main window is always brought forward.
void handle_second_instance(shell::Application& app, const std::vector<std::string>& args);

// The listener of "deep-link://new-url" (payload: a JSON array of URL texts).
void handle_open_url_event(shell::Application& app, const shell::EventMessage& event);

// Brings the main window forward: off the skip-taskbar list, un-minimised,
// fitted to its monitor, shown and focused.
void show_main_window(shell::Application& app, shell::Window& window);

}  // namespace tallowby::app
