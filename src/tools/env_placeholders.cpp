/*
 * Saves an edited JSONC document in a fixed order: set the root, stop if nothing changed, render
 * with checks, and only then replace the file.
 */
#include "tools/env_placeholders.hpp"

#include <string>

#include "core/fs.hpp"
#include "core/unicode.hpp"

namespace tallowby::tools {

Status save_jsonc_document(const std::filesystem::path& path, live::JsoncDocument& doc,
                           const json::Value& new_root, const core::fs::WriteOptions& options) {
  const bool changed = TRY(live::jsonc_set_root_value(doc, new_root));
  if (!changed) {
    return {};
  }
  // From here doc already holds the new root, even if rendering or writing fails.
  const std::string text = TRY(live::jsonc_render_checked(doc));
  return core::fs::write_file_atomic(path, text, options);
}

}  // namespace tallowby::tools
