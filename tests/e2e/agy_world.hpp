#pragma once
// agy as the end-to-end runs inside a private keyring see it: a program environment with the
// fake agy first on PATH, agy's sign-ins as agy writes them, and its item in the Secret Service
// written and read the way agy's own keyring client does (label "agy", service "gemini", user
// "antigravity").

#include <stdlib.h>

#include <chrono>
#include <string>

#include "core/json.hpp"
#include "e2e/e2e_support.hpp"
#include "models/base64_text.hpp"
#include "platform/spawn.hpp"
#include "services/agy/fake_agy.hpp"

namespace tallowby::e2e {

// A program environment under `root` (its app folder made) with the fake agy in root/bin, put
// first on this process's PATH (the program inherits it); ssh's variables removed so agy's
// sign-in is not taken for a remote one.
inline ProgramEnv program_env_with_fake_agy(const fs::path& root) {
  ProgramEnv env = private_program_env(root);
  fs::create_directories(env.app_dir());
  const fs::path bin = root / "bin";
  fs::create_directories(bin);
  services::accounts::agy_account::testing::write_fake_agy(bin);
  ::setenv("PATH", path_with(bin).c_str(), 1);
  for (const char* name : {"SSH_TTY", "SSH_CONNECTION", "SSH_CLIENT"}) {
    ::unsetenv(name);
  }
  return env;
}

// agy's sign-in for the Google subject `sub`: tokens named after it, an ID token naming it and
// its e-mail "<sub>@example.com".
inline json::Value agy_test_signin(const std::string& sub) {
  const std::string id_token =
      "eyJhbGciOiJub25lIn0." +
      models::base64url_encode(
          json::dump_compact({{"sub", sub}, {"email", sub + "@example.com"}})) +
      ".";
  return {{"token",
           {{"access_token", "at-secret-" + sub}, {"refresh_token", "rt-secret-" + sub}}},
          {"id_token", id_token}};
}

// The shell command that stores its standard input as agy's sign-in.
inline const std::string kAgyKeyringStore =
    "secret-tool store --label=agy service gemini username antigravity";

// Stores `text` as agy's sign-in; false when secret-tool failed.
inline bool agy_keyring_store(const std::string& text) {
  auto out = platform::run_captured({.program = "/bin/sh",
                                     .args = {"-c", "printf '%s' \"$1\" | " + kAgyKeyringStore,
                                              "sh", text},
                                     .timeout = std::chrono::seconds(20)});
  return out && out->status == 0;
}

// agy's sign-in as stored now, "" when there is none.
inline std::string agy_keyring_lookup() {
  auto out = platform::run_captured(
      {.program = "/usr/bin/secret-tool",
       .args = {"lookup", "service", "gemini", "username", "antigravity"},
       .timeout = std::chrono::seconds(20)});
  return out && out->status == 0 ? out->stdout_text : std::string();
}

}  // namespace tallowby::e2e
