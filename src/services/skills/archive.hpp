#pragma once
// The one place where a skill archive becomes files: bounded by an entry count and a size
// budget (every file costs at least 4096 bytes, every folder level made 4096), entry names that
// could leave the destination skipped, links inside the archive turned into copies of what they
// point to when that stays inside the destination. Two flavours: the repository download (entries
// under the top folder, which is removed) and the zip install (entries at their own paths).

#include <cstdint>
#include <optional>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace tallowby::services::skills {

namespace fs = std::filesystem;

struct ArchiveLimits {
  std::uint64_t max_entries = 30000;
  std::uint64_t budget_bytes = 536870912;  // 512 MiB
  std::uint64_t min_file_charge = 4096;    // per file and per folder level made
  std::size_t max_link_target = 4096;
};

enum class ArchiveFlavour : std::uint8_t { RepoDownload, ZipInstall };

// An entry's name as a relative path that stays inside the destination, or none: no root, no
// drive, no NUL, and never climbing above the top.
std::optional<fs::path> safe_entry_name(std::string_view name);

// The running total of one extraction.
struct ExtractionBudget {
  ArchiveLimits limits;
  std::uint64_t total = 0;
};
// Adds `n` (saturating); past the limit "ARCHIVE_TOO_LARGE" and the total stays.
Status charge_extraction_budget(ExtractionBudget& budget, std::uint64_t n);

// The skill error texts of the archive step.
std::string archive_error_text(std::string_view code,
                               const std::vector<std::pair<std::string, std::string>>& context,
                               std::string_view suggestion);

// A zip archive opened for reading (pimpl over libzip).
class ZipArchive {
 public:
  // "Failed to open ZIP file: {}" / "Failed to read ZIP file: {}" with the path.
  static Result<ZipArchive> open(const fs::path& path);
  // A downloaded file: "ARCHIVE_INVALID" when it is no zip archive.
  static Result<ZipArchive> open_downloaded(const fs::path& path);
  ZipArchive(ZipArchive&& other) noexcept;
  ZipArchive& operator=(ZipArchive&&) = delete;
  ZipArchive(const ZipArchive&) = delete;
  ~ZipArchive();
  std::uint64_t entry_count() const;
  // The libzip handle (zip_t*), for the archive scan.
  void* native() const { return handle_; }

 private:
  friend Status extract_archive(ZipArchive&, const fs::path&, ArchiveFlavour, const ArchiveLimits&);
  explicit ZipArchive(void* handle) : handle_(handle) {}
  void* handle_;
};

// "EMPTY_ARCHIVE" and "ARCHIVE_TOO_MANY_ENTRIES" checks, then the entries.
Status extract_archive(ZipArchive& archive, const fs::path& dest, ArchiveFlavour flavour,
                       const ArchiveLimits& limits = {});

class TempDir;
// The blocking job of a repository download: the downloaded file extracted (download flavour)
// into a fresh private temporary folder, which is removed again on any failure.
Result<TempDir> extract_downloaded_archive(const fs::path& archive_file,
                                           const ArchiveLimits& limits = {});

}  // namespace tallowby::services::skills
