#include "live/snapshots.hpp"

namespace tallowby::live {

Result<FileSnapshot> read_file_snapshot(const std::filesystem::path& path) {
  return core::fs::read_file_snapshot(path);
}

}  // namespace tallowby::live
