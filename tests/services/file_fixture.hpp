#pragma once
// Small file helpers of the account tests: writing a fixture file with its folders (the shared
// put_file), and back-dating a file or folder.

#include <sys/types.h>
#include <utime.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/scoped_temp_home.hpp"  // put_file

namespace tallowby::testing {

// Sets the modification time `by` into the past; false when that failed.
inline bool age_file(const std::filesystem::path& p, std::chrono::seconds by) {
  const auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - by);
  struct utimbuf times {t, t};
  return ::utime(p.c_str(), &times) == 0;
}

}  // namespace tallowby::testing
