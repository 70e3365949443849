#pragma once
// Small file helpers of the account tests: writing a fixture file with its folders, and
// back-dating a file or folder.

#include <sys/types.h>
#include <utime.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

namespace tallowby::testing {

inline void put_file(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Sets the modification time `by` into the past; false when that failed.
inline bool age_file(const std::filesystem::path& p, std::chrono::seconds by) {
  const auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - by);
  struct utimbuf times {t, t};
  return ::utime(p.c_str(), &times) == 0;
}

}  // namespace tallowby::testing
