#include "shell/dialogs.hpp"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/log.hpp"
#include "platform/spawn.hpp"

namespace tallowby::shell {

namespace {

constexpr const char* kTarget = "tallowby_lib";

bool has_display() {
  for (const char* var : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(var);
    if (v != nullptr && *v != '\0') {
      return true;
    }
  }
  return false;
}

}  // namespace

bool show_retry_exit_dialog(const std::string& title, const std::string& body,
                            const std::string& retry_label, const std::string& exit_label) {
  if (has_display()) {
    if (auto zenity = platform::find_program("zenity")) {
      std::vector<std::string> argv{"zenity",
                                    "--question",
                                    "--icon-name=dialog-error",
                                    "--no-markup",
                                    "--no-wrap",
                                    "--title=" + title,
                                    "--text=" + body,
                                    "--ok-label=" + retry_label,
                                    "--cancel-label=" + exit_label};
      auto rc = platform::run_and_wait(*zenity, argv);
      if (rc) {
        return *rc == 0;
      }
      TLOG_WARN(kTarget, "zenity failed: {}", rc.error().display());
    } else if (auto kdialog = platform::find_program("kdialog")) {
      std::vector<std::string> argv{"kdialog",        "--title",    title,
                                    "--warningyesno", body,         "--yes-label",
                                    retry_label,      "--no-label", exit_label};
      auto rc = platform::run_and_wait(*kdialog, argv);
      if (rc) {
        return *rc == 0;
      }
      TLOG_WARN(kTarget, "kdialog failed: {}", rc.error().display());
    }
  }
  std::fprintf(stderr, "%s\n\n%s\n", title.c_str(), body.c_str());
  std::fflush(stderr);
  return false;
}

}  // namespace tallowby::shell
