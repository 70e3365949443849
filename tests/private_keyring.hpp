#pragma once
// Runs one test of the calling test program again inside a private session bus that has a
// keyring daemon of its own (unlocked, under a temp HOME), so that test can use the Secret
// Service without touching the user's. The child run sees `child_var` set to "1".

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/scoped_temp_home.hpp"
#include "platform/spawn.hpp"

namespace tallowby::testing {

// The first of the programs a private keyring session needs that is missing, or none;
// `secret_tool`: the test also stores and reads items the way other programs do.
inline std::optional<std::string> missing_keyring_tool(bool secret_tool) {
  for (const char* tool : {"/usr/bin/dbus-run-session", "/usr/bin/gnome-keyring-daemon",
                           "/usr/bin/secret-tool"}) {
    if (::access(tool, X_OK) != 0 && (secret_tool || std::string_view(tool) != "/usr/bin/secret-tool")) {
      return std::string(tool);
    }
  }
  return std::nullopt;
}

// The child run of `gtest_filter`; its output says whether it passed.
inline Result<platform::CapturedOutput> run_in_private_keyring(const std::string& gtest_filter,
                                                               const char* child_var,
                                                               std::chrono::seconds limit) {
  TempDir home;
  const auto runtime_dir = home.path() / "run";
  std::filesystem::create_directories(runtime_dir);
  std::filesystem::permissions(runtime_dir, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // A login keyring of its own, made and unlocked with a password (an empty one would make the
  // daemon ask through a prompter, which needs a display).
  const std::string script =
      "printf 'tallowby-test' | gnome-keyring-daemon --unlock --components=secrets >/dev/null "
      "2>&1; exec \"$0\" --gtest_filter=" +
      gtest_filter;
  return platform::run_captured({.program = "/usr/bin/dbus-run-session",
                                 .args = {"--", "/bin/sh", "-c", script, self},
                                 .env = {{"HOME", home.path().string()},
                                         {"XDG_DATA_HOME", (home.path() / "data").string()},
                                         {"XDG_CONFIG_HOME", (home.path() / "config").string()},
                                         {"XDG_RUNTIME_DIR", runtime_dir.string()},
                                         {child_var, "1"}},
                                 .timeout = limit});
}

// The outer side of a test that runs again inside a private keyring (its inner run sees
// `child_var` and does the work): skipped when a program it needs is missing, else the inner run
// of `gtest_filter` must pass.
inline void expect_passes_in_private_keyring(const std::string& gtest_filter,
                                             const char* child_var, std::chrono::seconds limit) {
  if (auto missing = missing_keyring_tool(true)) {
    GTEST_SKIP() << *missing << " is not installed (scripts/bootstrap.sh installs it)";
  }
  auto out = run_in_private_keyring(gtest_filter, child_var, limit);
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(out->status, 0) << out->stdout_text << out->stderr_text;
  EXPECT_NE(out->stdout_text.find("[  PASSED  ] 1 test"), std::string::npos) << out->stdout_text;
}

}  // namespace tallowby::testing
