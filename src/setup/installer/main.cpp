// quillmark-tallowby-installer: installs a package archive for the current user, called with
// the installer service's argv ("/i" <package> "/passive" "/norestart" PROPERTY=value...).
// One log per attempt in the user's cache folder unless "/l*v <path>" names one. The exit
// code is 0 on success; a failure prints its result code on the standard error stream.

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "core/fs.hpp"
#include "platform/xdg.hpp"
#include "setup/installer/installer.hpp"

int main(int argc, char** argv) {
  namespace in = tallowby::setup::installer;
  std::vector<std::string> args(argv + 1, argv + argc);
  auto request = in::parse_command_line(args);
  if (!request) {
    std::fprintf(stderr,
                 "usage: quillmark-tallowby-installer /i <package> [/passive] [/norestart] "
                 "[/l*v <log>] [PROPERTY=value]...\n");
    return 2;
  }
  if (request->log_path.empty()) {
    const auto dir = tallowby::platform::cache_home() / "quillmark-tallowby" / "installer";
    if (tallowby::core::fs::create_dir_all_checked(dir, 0700)) {
      request->log_path =
          dir / ("install-" + std::to_string(static_cast<long long>(std::time(nullptr))) + ".log");
    }
  }
  const int result = in::install_product(*request, in::default_env(), {});
  if (result != in::kSuccess) {
    std::fprintf(stderr, "install failed: %d\n", result);
    return result < 256 ? result : 1;
  }
  return 0;
}
