/*
 * Locates, reads and writes the files the Codex tests work on, byte for byte so that line endings
 * stay as stored.
 */
#pragma once
// Fixtures of the Codex tests: Codex-style config.toml and auth.json files in fixtures/.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "test_source_dir.hpp"

namespace tallowby::tools::codex::testing {

inline std::filesystem::path fixture_dir() {
  // The environment variable wins over the built-in source folder.
  const char* env = std::getenv("TALLOWBY_SOURCE_DIR");
  std::filesystem::path root = env != nullptr ? env : tallowby::testing::source_dir();
  return root / "tests/tools/codex/fixtures";
}

// A missing file reads as an empty string.
inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string fixture(std::string_view name) { return slurp(fixture_dir() / name); }

inline json::Value fixture_json(std::string_view name) { return *json::parse(fixture(name)); }

// Replaces existing content. The stream closes with the statement, so an immediate read sees the
// full text.
inline void put(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

}  // namespace tallowby::tools::codex::testing
