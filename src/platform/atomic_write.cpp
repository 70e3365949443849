/*
 * Forwards to core::fs::write_file_atomic, handing over `new_mode` as the mode for a newly created
 * file.
 */
#include "platform/atomic_write.hpp"

#include "core/fs.hpp"

namespace tallowby::platform {

Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                         mode_t new_mode) {
  return core::fs::write_file_atomic(target, bytes, {.new_file_mode = new_mode});
}

}  // namespace tallowby::platform
