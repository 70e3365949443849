#include "tools/codex/files.hpp"

#include <fmt/format.h>

#include <system_error>

#include "core/fs.hpp"
#include "core/unicode.hpp"

namespace tallowby::tools::codex {

namespace fs = std::filesystem;

Path codex_config_dir(const Path& home, const std::optional<Path>& override_dir) {
  return override_dir ? *override_dir : home / ".codex";
}

namespace {

// The whole file as UTF-8 text; Io naming the path when it cannot be read or is not UTF-8.
Result<std::string> read_utf8_text(const Path& path,
                                   std::size_t limit = core::fs::kPlainReadLimit) {
  auto bytes = core::fs::read_file_bytes(path, limit);
  if (!bytes) {
    return fail(AppError::io(path.string(), bytes.error()));
  }
  if (!core::is_valid_utf8(*bytes)) {
    return fail(
        AppError::io(path.string(), std::make_error_code(std::errc::illegal_byte_sequence)));
  }
  return std::move(*bytes);
}

// The file's text; none when it does not exist; Io for every other failure.
Result<std::optional<std::string>> read_optional_text(const Path& path) {
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  if (st.type() == fs::file_type::not_found) {
    return std::nullopt;
  }
  if (ec) {
    return fail(AppError::io(path.string(), ec));
  }
  return read_utf8_text(path);
}

}  // namespace

Result<std::string> read_codex_config_text(const Path& dir) {
  auto text = TRY(read_optional_text(codex_config_path(dir)));
  return text.value_or(std::string());
}

Status validate_codex_config_text(std::string_view text) {
  if (core::trim_white_space(text).empty()) {
    return {};
  }
  auto doc = toml::parse(text);
  if (!doc) {
    return fail(AppError::toml(std::string(kConfigFile), doc.error().display()));
  }
  return {};
}

Result<std::string> read_validated_codex_config_text(const Path& dir) {
  auto text = TRY(read_codex_config_text(dir));
  TRY_VOID(validate_codex_config_text(text));
  return text;
}

std::optional<std::string> toml_nonempty_string(const toml::Item* item) {
  if (item == nullptr || item->as_value() == nullptr) {
    return std::nullopt;
  }
  const std::string* s = item->as_value()->as_string();
  if (s == nullptr) {
    return std::nullopt;
  }
  std::string_view t = core::trim_white_space(*s);
  if (t.empty()) {
    return std::nullopt;
  }
  return std::string(t);
}

std::optional<std::string> read_codex_config_model(std::string_view text) {
  auto doc = toml::parse(text);
  if (!doc) {
    return std::nullopt;
  }
  return toml_nonempty_string(doc->root().get("model"));
}

Result<std::string> read_text_file_capped(const Path& path) {
  std::error_code ec;
  std::uintmax_t size = fs::file_size(path, ec);
  if (ec) {
    return fail(AppError::io(path.string(), ec));
  }
  if (size > kCappedReadLimit) {
    return fail(AppError::config(
        fmt::format("文件 {} 超过大小上限 {} 字节", path.string(), kCappedReadLimit)));
  }
  return read_utf8_text(path, kCappedReadLimit);
}

Result<json::Value> read_codex_live_settings(const Path& dir) {
  Path auth_path = codex_auth_path(dir);
  std::error_code ec;
  bool auth_exists = fs::exists(auth_path, ec);
  json::Value auth = json::Value::object();
  if (auth_exists) {
    auth = TRY(core::fs::read_json_file(auth_path));
  }
  std::string config = TRY(read_validated_codex_config_text(dir));
  if (!auth_exists && !fs::exists(codex_config_path(dir), ec)) {
    return fail(AppError::localized("codex.live.missing", "Codex 配置文件不存在",
                                    "Codex configuration is missing"));
  }
  json::Value out = json::Value::object();
  out["auth"] = std::move(auth);
  out["config"] = std::move(config);
  return out;
}

std::string codex_model_catalog_reference(const std::optional<Path>& dir,
                                          const toml::Document& doc) {
  const std::string bare(kCatalogFile);
  if (!dir) {
    return bare;
  }
  if (const toml::Item* desktop = doc.root().get("desktop")) {
    if (const toml::Table* t = desktop->as_table_like()) {
      const toml::Item* wsl = t->get("runCodexInWindowsSubsystemForLinux");
      if (wsl != nullptr && wsl->as_value() != nullptr &&
          wsl->as_value()->as_bool().value_or(false)) {
        return bare;
      }
    }
  }
  Path full = codex_catalog_path(*dir);
  std::string text = core::utf8_lossy(full.string());
  if (text.starts_with("\\\\") || text.starts_with("//") || !full.is_absolute()) {
    return bare;
  }
  return text;
}

}  // namespace tallowby::tools::codex
