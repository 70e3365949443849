#pragma once
// Write options for the files the tool writers create: a configuration file the program creates
// is readable by its owner only (an existing one keeps its mode), and a file holding a secret
// (a backup of a configuration with keys, a credential) is 0600 in a folder made 0700.

#include "core/fs.hpp"

namespace tallowby::tools {

inline core::fs::WriteOptions owner_only_new_file() {
  core::fs::WriteOptions options;
  options.new_file_mode = 0600;
  return options;
}

inline core::fs::WriteOptions secret_file() {
  core::fs::WriteOptions options;
  options.secret = true;
  return options;
}

}  // namespace tallowby::tools
