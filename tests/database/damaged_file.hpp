#pragma once
// Small damaged database files for the tests: the root page of one table overwritten in place,
// as a failing disk or an interrupted copy leaves it.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "database/sqlite.hpp"

namespace tallowby::testing {

inline std::string file_bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Overwrites the root page of `table` in the closed database `file` with bytes that no b-tree
// page starts with. Returns the file's bytes after the damage.
inline std::string damage_root_page(const std::filesystem::path& file, std::string_view table) {
  std::int64_t page_size = 0;
  std::int64_t root = 0;
  {
    auto conn = database::Connection::open(file);
    EXPECT_TRUE(conn.has_value());
    if (!conn) {
      return {};
    }
    page_size = conn->query_i64("PRAGMA page_size").value_or(0);
    root = conn->query_i64("SELECT rootpage FROM sqlite_schema WHERE type = 'table' AND name = ?1",
                           {table})
               .value_or(0);
  }
  EXPECT_GT(page_size, 0);
  EXPECT_GT(root, 1) << table;
  {
    std::fstream f(file, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp((root - 1) * page_size);
    const std::string garbage(static_cast<std::size_t>(page_size), '\xa5');
    f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    EXPECT_TRUE(f.good());
  }
  return file_bytes(file);
}

}  // namespace tallowby::testing
