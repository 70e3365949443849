#pragma once
// The built program started by a benchmark in a temporary home: the caller's environment with
// the home and runtime folder (and any further variables) replaced, standard output and error
// sent to /dev/null; stopped with SIGTERM and reaped.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace tallowby::bench {

// The program a benchmark starts: $TALLOWBY_BINARY when set, else the build's own (`built`).
inline std::string program_binary(const char* built) {
  const char* chosen = std::getenv("TALLOWBY_BINARY");
  return chosen != nullptr ? chosen : built;
}

// A fresh folder for one benchmark under /tmp, with the program's home and its private (0700)
// runtime folder inside.
struct ProgramFolders {
  std::filesystem::path root, home, run;
};

inline ProgramFolders make_program_folders(std::string_view bench_name) {
  std::string pattern = "/tmp/tallowby-bench-" + std::string(bench_name) + "-XXXXXX";
  ProgramFolders f;
  f.root = ::mkdtemp(pattern.data());
  f.home = f.root / "home";
  f.run = f.root / "run";
  std::filesystem::create_directories(f.home);
  std::filesystem::create_directories(f.run);
  std::filesystem::permissions(f.run, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
  return f;
}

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
