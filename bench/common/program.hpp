#pragma once
// The built program started by a benchmark in a temporary home: the caller's environment with
// the home and runtime folder (and any further variables) replaced, standard output and error
// sent to /dev/null; stopped with SIGTERM and reaped.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace tallowby::bench {

// `extra_env` holds "NAME=value" entries, which replace the caller's variables of those names,
// and bare "NAME"s, which only leave the caller's out. -1 when the spawn failed.
inline pid_t start_program(const std::string& binary, const std::filesystem::path& home,
                           const std::filesystem::path& run, std::vector<std::string> args = {},
                           std::vector<std::string> extra_env = {}) {
  extra_env.push_back("TALLOWBY_TEST_HOME=" + home.string());
  extra_env.push_back("XDG_RUNTIME_DIR=" + run.string());
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view kv(*e);
    bool replaced = false;
    for (const std::string& mine : extra_env) {
      const std::string name = mine.substr(0, mine.find('=')) + "=";
      replaced = replaced || kv.starts_with(name);
    }
    if (!replaced) {
      env.emplace_back(kv);
    }
  }
  for (const std::string& mine : extra_env) {
    if (mine.find('=') != std::string::npos) {
      env.push_back(mine);
    }
  }
  std::vector<char*> envp;
  for (auto& e : env) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);
  std::string prog = binary;
  std::vector<char*> argv{prog.data()};
  for (auto& a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (::posix_spawn(&pid, prog.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
    pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

inline void stop_program(pid_t pid) {
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

}  // namespace tallowby::bench
