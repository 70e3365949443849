#include "tools/tool_files.hpp"

#include "core/guarded_write.hpp"
#include "live/engine.hpp"

namespace tallowby::tools {

Status keep_first_copy(const std::filesystem::path& app_dir, const std::filesystem::path& file) {
  core::fs::FileSnapshot current = TRY(core::fs::read_file_snapshot(file));
  return live::backup_before_first_write(app_dir, file, current);
}

}  // namespace tallowby::tools
