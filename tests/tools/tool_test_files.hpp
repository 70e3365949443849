#pragma once
// Test helpers for the tool writers' tests: JSON literals, fixture files and file modes.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string_view>

#include "core/json.hpp"

namespace tallowby::testing {

inline json::Value j(std::string_view text) { return json::parse(text).value(); }

inline void write_text(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

}  // namespace tallowby::testing
