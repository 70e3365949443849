#pragma once
// agy's sign-in in the Secret Service, written and read the way agy's own keyring client does
// (label "agy", service "gemini", user "antigravity"), for the end-to-end runs inside a private
// keyring.

#include <chrono>
#include <string>

#include "platform/spawn.hpp"

namespace tallowby::e2e {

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
