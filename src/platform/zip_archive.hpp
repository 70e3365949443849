#pragma once
// Zip archives held in memory: looking up and reading entries (the portable update package, the
// installer's package archive) and building one (the tests' packages). libzip underneath; its
// error texts are the archive reader's texts the callers pass on.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace tallowby::platform {

struct ZipEntryInfo {
  std::string name;
  std::uint64_t size = 0;  // declared uncompressed size
  bool regular = false;    // a file (not a folder, not a link)
};

class ZipArchive {
 public:
  // Fails with the reader's text when `data` is not a zip archive. `data` must outlive the
  // archive.
  static Result<ZipArchive> open(std::string_view data);
  ZipArchive(ZipArchive&&) noexcept;
  ZipArchive& operator=(ZipArchive&&) noexcept;
  ~ZipArchive();

  std::vector<ZipEntryInfo> entries() const;
  // The entry of exactly that name; the reader's "No such file" text when missing.
  Result<ZipEntryInfo> stat(std::string_view name) const;
  // The entry's decompressed bytes, reading at most `limit` bytes (a longer entry is cut).
  Result<std::string> read(std::string_view name, std::uint64_t limit) const;

 private:
  struct Impl;
  explicit ZipArchive(Impl* impl) : impl_(impl) {}
  Impl* impl_ = nullptr;
};

struct ZipBuildOptions {
  // Every entry dated 1980-01-01 00:00:00 (the format's earliest time) instead of now, so the
  // same files always give the same bytes.
  bool fixed_time = false;
};
// An archive of the given (name, bytes) files in that order, deflated; names ending in "/" are
// folders.
Result<std::string> build_zip(const std::vector<std::pair<std::string, std::string>>& files,
                              const ZipBuildOptions& options = {});

}  // namespace tallowby::platform
