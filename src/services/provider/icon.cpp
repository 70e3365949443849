/*
 * Accepts a custom icon only when its data URL decodes to the end as a small PNG, and manages the
 * user's stored list of such icons. validate_icon_data is the common gate: adding to the library,
 * checking a provider's icon and cleaning an imported database go through it. It checks length and
 * prefix, decodes the base64, then runs libpng over the bytes in memory with capped allocations.
 * Add, rename and delete each load the whole list under one mutex, change it and save it back. The
 * clean-up works on the connection it is given and takes no mutex.
 */
#include "services/provider/icon.hpp"

#include <fmt/format.h>
#include <png.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "core/uuid.hpp"
#include "database/dao/settings_keys.hpp"
#include "database/dao/settings_values.hpp"
#include "database/database.hpp"
#include "database/sqlite.hpp"
#include "models/base64_text.hpp"
#include "models/record_impl.hpp"

namespace tallowby::services::provider {
namespace {

// Every allocation of one decode, the output buffer included, is charged against the limit;
// libpng fails the decode when an allocation is refused.
struct Budget {
  // Counts the bytes libpng asked for and has not yet freed; the per-block headers are not
  // charged.
  std::size_t used = 0;
};

// Room in front of each block for its size, which budget_free needs to give the charge back. A
// full maximum alignment is used, so the pointer handed to libpng stays as aligned as malloc's
// own.
constexpr std::size_t kAllocHeader = alignof(std::max_align_t);

png_voidp budget_malloc(png_structp png, png_alloc_size_t size) {
  auto* budget = static_cast<Budget*>(png_get_mem_ptr(png));
  // Written as a subtraction so that a huge size cannot wrap round; used never exceeds the limit,
  // so the difference cannot either. With 1,000,000 of the 1,048,576 bytes used, a request for
  // 48,576 passes and one for 48,577 is refused.
  if (size > kIconDecoderMemoryLimit - budget->used) {
    return nullptr;
  }
  auto* block = static_cast<unsigned char*>(std::malloc(size + kAllocHeader));
  if (block == nullptr) {
    return nullptr;
  }
  std::memcpy(block, &size, sizeof(size));
  budget->used += size;
  return block + kAllocHeader;
}

void budget_free(png_structp png, png_voidp ptr) {
  if (ptr == nullptr) {
    return;
  }
  auto* budget = static_cast<Budget*>(png_get_mem_ptr(png));
  // Steps back to the address malloc returned; freeing ptr itself would hand free a pointer it
  // never gave out.
  unsigned char* block = static_cast<unsigned char*>(ptr) - kAllocHeader;
  png_alloc_size_t size = 0;
  std::memcpy(&size, block, sizeof(size));
  budget->used -= size;
  std::free(block);
}

// A cursor over bytes it does not own. pos never passes size, which the subtraction in read_bytes
// relies on.
struct MemoryReader {
  const unsigned char* data;
  std::size_t size;
  std::size_t pos;
};

void read_bytes(png_structp png, png_bytep out, png_size_t length) {
  auto* reader = static_cast<MemoryReader*>(png_get_io_ptr(png));
  if (length > reader->size - reader->pos) {
    // Does not return: it ends in on_error's jump back into decode, so the copy below runs only
    // when enough bytes are left.
    png_error(png, "read past the end of the data");
  }
  std::memcpy(out, reader->data + reader->pos, length);
  reader->pos += length;
}

// libpng requires an error handler that never returns. The jump lands at the setjmp in decode,
// which then answers false.
[[noreturn]] void on_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void on_warning(png_structp, png_const_charp) {}

// What the decode holds that the failure path must give back.
struct Held {
  // Filled by decode through a pointer and freed by its caller. Living outside the function that
  // calls setjmp, the two pointers keep their values after a jump, where changed locals of that
  // function would not.
  png_bytep image = nullptr;
  png_bytepp rows = nullptr;
};

// Only plain C state lives across setjmp here; the caller's objects stay outside.
bool decode(png_structp png, png_infop info, MemoryReader* reader, Held* held) {
  // Zero on the first pass; a later libpng error comes back here with 1. Nothing is freed at this
  // point, because the caller releases the buffers on both outcomes.
  if (setjmp(png_jmpbuf(png))) {
    return false;
  }
  png_set_read_fn(png, reader, read_bytes);
  // Set before the header is read, so libpng itself refuses larger dimensions while parsing it.
  png_set_user_limits(png, kMaxIconSide, kMaxIconSide);
  png_read_info(png, info);
  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  if (width < 1 || height < 1 || width > kMaxIconSide || height > kMaxIconSide) {
    return false;
  }
  // Has to come before png_read_update_info, which settles the row layout that the buffer size
  // below is taken from.
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const png_size_t row_bytes = png_get_rowbytes(png, info);
  // No conversion is requested, so rows keep the image's own pixel format. The largest case, 256
  // by 256 at 16 bits for each of four channels, needs 2,048 bytes a row and 524,288 in all, half
  // the memory limit.
  held->image = static_cast<png_bytep>(png_malloc(png, row_bytes * height));
  held->rows = static_cast<png_bytepp>(png_malloc(png, sizeof(png_bytep) * height));
  for (png_uint_32 y = 0; y < height; ++y) {
    held->rows[y] = held->image + y * row_bytes;
  }
  png_read_image(png, held->rows);
  // Reads on to the closing chunk, so an image cut off after its pixel data fails as well.
  png_read_end(png, nullptr);
  return true;
}

bool decodes_as_small_png(const std::string& bytes) {
  constexpr std::size_t kSignature = 8;
  // The length test comes first because png_sig_cmp reads all eight bytes.
  if (bytes.size() < kSignature ||
      png_sig_cmp(reinterpret_cast<png_const_bytep>(bytes.data()), 0, kSignature) != 0) {
    return false;
  }
  // Must outlive the png structure: libpng keeps its address, and the frees during destruction
  // still write to it.
  Budget budget;
  png_structp png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, nullptr, on_error, on_warning,
                                             &budget, budget_malloc, budget_free);
  if (png == nullptr) {
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return false;
  }
  MemoryReader reader{reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), 0};
  Held held;
  const bool ok = decode(png, info, &reader, &held);
  // Runs after success and failure alike. The buffers go before the structure, since png_free
  // needs it; a buffer never reached is still null, which is harmless here.
  png_free(png, held.rows);
  png_free(png, held.image);
  png_destroy_read_struct(&png, &info, nullptr);
  return ok;
}

// ---- library -----------------------------------------------------------------------------------

// Serialises the library's read-change-save sequences of this process.
std::mutex& library_mutex() {
  static std::mutex mu;
  return mu;
}

AppError icon_error(std::string key, std::string zh, std::string en) {
  return AppError::localized(std::move(key), std::move(zh), std::move(en));
}

AppError invalid_icon_error() {
  return icon_error("provider.icon.invalid", "自定义图标无效，请重新上传",
                    "The custom icon is invalid, please upload it again");
}

std::int64_t now_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Keeps the text of a library that does not read before a save replaces it.
Status back_up_unreadable_library(const std::filesystem::path& backup_dir, std::string_view text) {
  // The time in the name keeps a later backup from replacing an earlier one.
  const auto path = backup_dir / fmt::format("custom-icons-{}.json", now_millis());
  TRY_VOID(core::fs::write_file_atomic(path, text, {.secret = true}));
  TLOG_WARN(kIconLogTarget, "图标库数据无法解析，旧内容已备份到 {}", path.string());
  return {};
}

}  // namespace

json::Value AddCustomIconResult::to_json() const {
  return {{"icon", models::to_value(icon)}, {"existed", existed}};
}

Result<std::string> normalize_icon_name(std::string_view name) {
  const std::string_view trimmed = core::trim_white_space(name);
  if (trimmed.empty()) {
    return fail(icon_error("customIcon.nameEmpty", "请给图标起个名字", "Please name the icon"));
  }
  // Counts code points, not bytes: 64 Chinese characters pass although they take 192 bytes in
  // UTF-8. Surrounding white space is already gone and does not count.
  if (core::code_point_count(trimmed) > kMaxIconNameChars) {
    return fail(icon_error(
        "customIcon.nameTooLong", fmt::format("图标名称不能超过 {} 个字符", kMaxIconNameChars),
        fmt::format("The icon name cannot exceed {} characters", kMaxIconNameChars)));
  }
  return std::string(trimmed);
}

Result<AddCustomIconResult> add_library_icon(const database::Database& db, std::string_view name,
                                             const std::string& data,
                                             const std::filesystem::path& backup_dir) {
  std::string trimmed = TRY(normalize_icon_name(name));
  if (!validate_icon_data(data)) {
    return fail(invalid_icon_error());
  }
  // Taken after the name and image checks, so a decode does not hold up other library changes, and
  // kept until the save is done.
  std::lock_guard lock(library_mutex());
  auto library = TRY(database::dao::read_custom_icons(db));
  // Comes before the limit check, so adding a known icon still succeeds in a full library. The
  // stored entry keeps its own name; the one passed in is dropped.
  for (const auto& entry : library.entries) {
    if (entry.data == data) {
      return AddCustomIconResult{.icon = entry, .existed = true};
    }
  }
  if (library.entries.size() >= kMaxLibraryIcons) {
    return fail(icon_error(
        "customIcon.libraryFull",
        fmt::format("「我的图标」最多存 {} 个，请先删掉一些", kMaxLibraryIcons),
        fmt::format("My Icons holds up to {} icons, please delete some first", kMaxLibraryIcons)));
  }
  if (library.unreadable) {
    // A failed backup ends the call here, before the save below could overwrite the only copy of
    // the old text.
    TRY_VOID(back_up_unreadable_library(backup_dir, *library.unreadable));
  }
  models::CustomIconEntry entry{.id = core::random_uuid_v4(),
                                .name = std::move(trimmed),
                                .data = data,
                                .created_at = now_millis()};
  // Inserts a copy, so the entry can still be moved into the answer after the save.
  library.entries.insert(library.entries.begin(), entry);
  TRY_VOID(database::dao::save_custom_icons(db, library.entries));
  return AddCustomIconResult{.icon = std::move(entry), .existed = false};
}

Result<models::CustomIconEntry> rename_library_icon(const database::Database& db,
                                                    std::string_view id, std::string_view name) {
  std::string trimmed = TRY(normalize_icon_name(name));
  std::lock_guard lock(library_mutex());
  auto library = TRY(database::dao::read_custom_icons(db));
  auto it = std::find_if(library.entries.begin(), library.entries.end(),
                         [&](const auto& e) { return e.id == id; });
  if (it == library.entries.end()) {
    return fail(icon_error("customIcon.notFound", "这个图标已经不在「我的图标」里了",
                           "This icon is no longer in My Icons"));
  }
  it->name = std::move(trimmed);
  models::CustomIconEntry renamed = *it;
  TRY_VOID(database::dao::save_custom_icons(db, library.entries));
  return renamed;
}

Status delete_library_icon(const database::Database& db, std::string_view id) {
  std::lock_guard lock(library_mutex());
  auto library = TRY(database::dao::read_custom_icons(db));
  const auto removed = std::erase_if(library.entries, [&](const auto& e) { return e.id == id; });
  if (removed == 0) {
    return {};
  }
  return database::dao::save_custom_icons(db, library.entries);
}

// Goes through provider rows, then the universal providers, then the icon library, adding up what
// each step clears. A failed query or update ends it with that error.
Result<std::size_t> sanitize_imported_icons(database::Connection& conn) {
  std::size_t cleared = 0;

  struct Row {
    std::string id;
    std::string app_type;
    std::string icon;
  };
  // Rows are collected first and the statement ends with its block, so no update changes the table
  // while the query is still walking it.
  std::vector<Row> rows;
  {
    auto stmt =
        TRY(conn.prepare("SELECT id, app_type, icon FROM providers WHERE icon LIKE 'data:%'"));
    TRY_VOID(stmt.for_each([&](const database::Row& r) -> Status {
      rows.push_back({TRY(r.get_text(0)), TRY(r.get_text(1)), TRY(r.get_text(2))});
      return {};
    }));
  }
  for (const auto& row : rows) {
    if (!validate_icon_data(row.icon)) {
      // Both columns are needed, since the same id can exist under several tools.
      TRY_VOID(conn.execute(
          "UPDATE providers SET icon = NULL, icon_color = NULL WHERE id = ?1 AND app_type = ?2",
          {row.id, row.app_type}));
      ++cleared;
    }
  }

  auto read_setting = [&](std::string_view key) -> Result<std::optional<std::string>> {
    return database::dao::get_setting_on(conn, key);
  };

  if (auto universal = TRY(read_setting(database::dao::kUniversalProvidersKey))) {
    // Text that does not parse, or is not an object, is left as stored.
    if (auto parsed = json::parse(*universal); parsed && parsed->is_object()) {
      std::size_t removed = 0;
      for (auto it = parsed->begin(); it != parsed->end(); ++it) {
        json::Value& member = it.value();
        if (!member.is_object()) {
          continue;
        }
        const std::string* icon = json::find_string(member, "icon");
        // Names of built-in icons do not begin with "data:" and stay.
        if (icon != nullptr && icon->size() >= 5 && icon->starts_with("data:") &&
            !validate_icon_data(*icon)) {
          member.erase("icon");
          member.erase("iconColor");
          ++removed;
        }
      }
      // Without a removal the stored text is not rewritten, not even reformatted.
      if (removed > 0) {
        TRY_VOID(conn.execute("UPDATE settings SET value = ?1 WHERE key = 'universal_providers'",
                              {json::dump_compact(*parsed)}));
        cleared += removed;
      }
    }
  }

  if (auto library = TRY(read_setting(database::dao::kCustomIconsKey))) {
    if (auto parsed = json::parse(*library); parsed && parsed->is_array()) {
      json::Value kept = json::Value::array();
      for (auto& element : *parsed) {
        const std::string* data =
            element.is_object() ? json::find_string(element, "data") : nullptr;
        // Stricter than for providers: an element that is no object or has no "data" text is
        // dropped too, as a library entry is nothing without its image.
        if (data != nullptr && validate_icon_data(*data)) {
          kept.push_back(std::move(element));
        }
      }
      // Moved-out elements still count in parsed, so five elements with three kept gives two
      // dropped.
      if (const std::size_t dropped = parsed->size() - kept.size(); dropped > 0) {
        TRY_VOID(conn.execute("UPDATE settings SET value = ?1 WHERE key = ?2",
                              {json::dump_compact(kept), database::dao::kCustomIconsKey}));
        cleared += dropped;
      }
    }
  }

  if (cleared > 0) {
    TLOG_WARN(kIconLogTarget, "导入的数据里有 {} 个无效的自定义图标，已清空", cleared);
  }
  return cleared;
}

bool validate_icon_data(std::string_view data_url) {
  // The bounds are tested before any decoding. The prefix alone has 22 characters and passes here,
  // but its empty content then fails the PNG signature test. At the upper bound 65,514 characters
  // of base64 remain, under 50 KB of image.
  if (data_url.size() < kPngDataUrlPrefix.size() || data_url.size() > kMaxIconDataUrlBytes ||
      !data_url.starts_with(kPngDataUrlPrefix)) {
    return false;
  }
  auto bytes = models::base64_decode(data_url.substr(kPngDataUrlPrefix.size()));
  return bytes && decodes_as_small_png(*bytes);
}

Status validate_provider_icon(const std::optional<std::string>& icon) {
  if (!icon || icon->size() < 5 || !icon->starts_with("data:")) {
    return {};
  }
  if (validate_icon_data(*icon)) {
    return {};
  }
  return fail(invalid_icon_error());
}

}  // namespace tallowby::services::provider
