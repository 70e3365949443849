#include "core/capped_file.hpp"

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/jsonc.hpp"
#include "core/unicode.hpp"

namespace tallowby::core {

Result<std::string> read_file_capped(const std::filesystem::path& path, std::string_view kind) {
  auto bytes = fs::read_file_bytes(path, kCappedFileLimit);
  if (bytes) {
    return std::move(*bytes);
  }
  if (bytes.error() == std::errc::file_too_large) {
    return fail(AppError::invalid_input(
        fmt::format("{} file exceeds the 1 MiB limit: {}", kind, path.string())));
  }
  return fail(AppError::io(path.string(), bytes.error()));
}

Result<json::Value> parse_json_or_jsonc_file(const std::filesystem::path& path,
                                             std::string_view kind, std::string_view bytes) {
  if (std::size_t bad = first_invalid_utf8(bytes); bad != std::string_view::npos) {
    return fail(AppError::config(fmt::format(
        "{} file must be UTF-8 ({}): invalid byte at offset {}", kind, path.string(), bad)));
  }
  auto doc = jsonc::read(bytes);
  if (!doc) {
    return fail(AppError::config(fmt::format("{} file is not valid JSON/JSONC ({}): {}", kind,
                                             path.string(), doc.error().message)));
  }
  return jsonc::to_value(doc->root);
}

}  // namespace tallowby::core
