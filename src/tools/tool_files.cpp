#include "tools/tool_files.hpp"

#include "core/bom.hpp"
#include "core/guarded_write.hpp"
#include "core/unicode.hpp"
#include "live/engine.hpp"
#include "live/jsonc_editor.hpp"

namespace tallowby::tools {

Status keep_first_copy(const std::filesystem::path& app_dir, const std::filesystem::path& file) {
  core::fs::FileSnapshot current = TRY(core::fs::read_file_snapshot(file));
  return live::backup_before_first_write(app_dir, file, current);
}

Status write_json_keeping_layout(const std::filesystem::path& path, const json::Value& value,
                                 const core::fs::WriteOptions& options,
                                 std::string_view new_file_end) {
  const core::fs::FileSnapshot before = TRY(core::fs::read_file_snapshot(path));
  const std::string_view text = before ? core::strip_utf8_bom(*before) : std::string_view();
  // Nothing to keep: no file, a blank one, or one whose root is of the other kind.
  const std::string_view body = core::trim_white_space(text);
  if (body.empty() || (body.front() == '[') != value.is_array()) {
    return core::fs::write_file_atomic(path, json::dump_pretty(value) + std::string(new_file_end),
                                       options);
  }
  auto doc = TRY(live::jsonc_parse_document(
      text, value.is_array() ? live::JsoncRootKind::Array : live::JsoncRootKind::Object));
  if (!TRY(live::jsonc_set_root_value(doc, value))) {
    return {};
  }
  std::string out = TRY(live::jsonc_render_checked(doc));
  if (text.size() != before->size()) {
    out.insert(0, before->substr(0, before->size() - text.size()));
  }
  return core::fs::write_file_atomic(path, out, options);
}

}  // namespace tallowby::tools
