/*
 * Keeps the override of the application directory in a key-value store and hands the usable value
 * to the settings module. A write is trimmed, saved and then read back, so the remembered value
 * comes from read_app_config_dir_override, which expands `~` and accepts a path only if it exists.
 * A store that cannot be opened, a value of the wrong type, blank text and a missing path all end
 * as "no override".
 */
#include "app/app_store.hpp"

#include <sys/stat.h>

#include "core/log.hpp"
#include "core/paths.hpp"
#include "settings/app_paths.hpp"
#include "shell/kv_store.hpp"

namespace tallowby::app {

namespace {

constexpr const char* kTarget = "tallowby_lib::app_store";

// Covers the Unicode White_Space code points. The zero-width space U+200B lies just past the range
// ending at 0x200A, so it is not trimmed.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the code point at `i` (assumed valid UTF-8); sets `len`.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    len = 1;
    return c;
  }
  len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  // A sequence cut off at the end of the text counts as one byte of U+FFFD. That is not white
  // space, so trimming stops there and never reads past the view.
  if (i + len > s.size()) {
    len = 1;
    return 0xFFFD;
  }
  // The mask keeps the payload bits of the lead byte, and each later byte adds six. U+3000 is E3
  // 80 80: length 3, payload 0x03, then 0xC0, then 0x3000.
  char32_t cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  }
  return cp;
}

}  // namespace

// The result is a view into the caller's text, which must outlive it. Text made of white space
// alone gives an empty view.
std::string_view trim_unicode(std::string_view s) {
  std::size_t len = 0;
  while (!s.empty()) {
    char32_t cp = decode_at(s, 0, len);
    if (!is_white_space(cp)) {
      break;
    }
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    // Step back to the start of the last code point.
    std::size_t start = s.size() - 1;
    // Continuation bytes have the form 10xxxxxx, so this skips them back to the lead byte. The
    // test on `start` stops at the front when no lead byte is found.
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    char32_t cp = decode_at(s, start, len);
    if (!is_white_space(cp)) {
      break;
    }
    s.remove_suffix(s.size() - start);
  }
  return s;
}

// Replaces a lone `~` or a `~` followed by a slash or backslash. With home /home/u, "~/cfg" gives
// /home/u/cfg, while "~bob/cfg" stays as written.
std::filesystem::path expand_override_path(std::string_view trimmed,
                                           const std::filesystem::path& home) {
  if (trimmed == "~") {
    return home;
  }
  if (trimmed.starts_with("~/") || trimmed.starts_with("~\\")) {
    return home / std::string(trimmed.substr(2));
  }
  return std::filesystem::path(std::string(trimmed));
}

std::optional<std::filesystem::path> read_app_config_dir_override() {
  std::optional<std::filesystem::path> result;
  auto store = shell::KvStore::open(kAppPathsStore);
  if (!store) {
    TLOG_WARN(kTarget, "无法创建 Store: {}", store.error().display());
  } else if (auto value = store->get(kAppConfigDirOverrideKey)) {
    if (!value->is_string()) {
      TLOG_WARN(kTarget, "Store 中的 {} 类型不正确，应为字符串", kAppConfigDirOverrideKey);
    } else {
      const auto& text = value->get_ref<const std::string&>();
      std::string_view trimmed = trim_unicode(text);
      if (!trimmed.empty()) {
        std::filesystem::path path = expand_override_path(trimmed, core::get_home_dir());
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
          TLOG_WARN(kTarget, "Store 中配置的 app_config_dir 不存在: {}\n将使用默认路径。",
                    path.string());
        } else {
          TLOG_INFO(kTarget, "使用 Store 中的 app_config_dir: {}", path.string());
          result = std::move(path);
        }
      }
    }
  }
  // Runs on every path, the failing ones included, so the settings module is told of an empty
  // result too and not only of a path that was found.
  settings::remember_app_config_dir_override(result);
  return result;
}

// A missing or blank path removes the entry. Other text is stored trimmed but not expanded, so `~`
// is resolved against the home directory at each read.
Status store_app_config_dir_override(const std::optional<std::string>& path) {
  auto store = shell::KvStore::open(kAppPathsStore);
  if (!store) {
    return fail(AppError::message("创建 Store 失败: " + store.error().display()));
  }
  std::string_view trimmed = path ? trim_unicode(*path) : std::string_view{};
  if (!trimmed.empty()) {
    store->set(kAppConfigDirOverrideKey, std::string(trimmed));
    TLOG_INFO(kTarget, "已将 app_config_dir 写入 Store: {}", trimmed);
  } else {
    store->erase(kAppConfigDirOverrideKey);
    TLOG_INFO(kTarget, "已从 Store 中删除 app_config_dir 配置");
  }
  // Returning here skips the read below, so a failed save leaves the remembered override as it
  // was.
  if (auto st = store->save(); !st) {
    return fail(AppError::message("保存 Store 失败: " + st.error().display()));
  }
  // The result is ignored on purpose of the return type: a path that does not exist yet is saved
  // and reported as success, while the read remembers no override for it.
  read_app_config_dir_override();
  return {};
}

// Moves no files. It logs a notice, refreshes the remembered override and reports success whatever
// that read finds.
Status retired_app_config_dir_migration() {
  TLOG_INFO(kTarget, "app_config_dir 迁移功能已移除，请在设置中重新配置");
  read_app_config_dir_override();
  return {};
}

}  // namespace tallowby::app
