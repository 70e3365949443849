// The launcher mode alone, for the tests that open a terminal: the same entry the main
// executable takes for "--terminal-launch <id>", without the rest of the program.
#include <string_view>

#include "services/terminal/launch_channel.hpp"

int main(int argc, char** argv) {
  if (argc != 3 || argv[1] != tallowby::services::terminal::kTerminalLaunchFlag) {
    return 2;
  }
  return tallowby::services::terminal::run_launcher_mode(argv[2]);
}
