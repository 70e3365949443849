/*
 * Whole-file JSON reading and writing for the tools. Both readers take the text from the live
 * engine and parse it strictly; one turns a failure into an error naming the path, the other into
 * no value, so its caller cannot tell a missing file from a broken one. The writer makes the
 * parent folders before the atomic write.
 */
#include "tools/json_files.hpp"

#include <system_error>

#include "core/fs.hpp"
#include "live/engine.hpp"

namespace tallowby::tools {

Result<json::Value> read_json_or_default(const std::filesystem::path& path) {
  auto bytes = live::read_live_text(path);
  if (!bytes) {
    return fail(AppError::io(path.string(), bytes.error().code));
  }
  if (!*bytes) {
    return json::Value::object();
  }
  auto parsed = json::parse(**bytes);
  if (!parsed) {
    return fail(AppError::json(path.string(), parsed.error().display()));
  }
  return std::move(*parsed);
}

Status write_json_pretty(const std::filesystem::path& path, const json::Value& value) {
  if (path.has_parent_path()) {
    // Folders that already exist set no error here, so `ec` means a real failure.
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) {
      return fail(AppError::io(path.parent_path().string(), ec));
    }
  }
  return core::fs::write_file_atomic(path, json::dump_pretty(value));
}

std::optional<json::Value> read_json_file_or_none(const std::filesystem::path& path) {
  auto bytes = live::read_live_text(path);
  if (!bytes || !*bytes) {
    return std::nullopt;
  }
  auto parsed = json::parse(**bytes);
  if (!parsed) {
    return std::nullopt;
  }
  return std::move(*parsed);
}

}  // namespace tallowby::tools
