#pragma once
// The program's entry: crash handler, single instance, the application with its
// windows and handlers, the interface bridge, signals, the event loop, and a
// restart when the loop asks for one. main() only calls `run`.

#include <string>
#include <vector>

namespace tallowby::app {

inline constexpr const char* kHeadlessFlag = "--headless";
inline constexpr const char* kOpenUrlLine = "Open this URL in a browser: ";

struct CommandLine {
  bool headless = false;
  // Every argument after the program name, as given (deep links among them).
  std::vector<std::string> args;
};

CommandLine parse_command_line(int argc, char** argv);

// Runs the program; returns the process exit code.
int run(int argc, char** argv);

}  // namespace tallowby::app
