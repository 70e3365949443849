#pragma once
// Custom icons: the check that a provider's or a library icon's data URL holds a small PNG that
// decodes completely (the provider checks apply it to a card's `icon`), the user's icon library
// kept under the settings key "custom_icons" (add, rename, delete, for the custom-icon commands on
// blocking workers), and the clean-up of invalid icons in imported backups (the SQL import's
// hook).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "models/custom_icon.hpp"

namespace tallowby::database {
class Database;
class Connection;
}  // namespace tallowby::database

namespace tallowby::services::provider {

inline constexpr std::string_view kPngDataUrlPrefix = "data:image/png;base64,";
inline constexpr std::size_t kMaxIconDataUrlBytes = 65536;
inline constexpr std::uint32_t kMaxIconSide = 256;
// What the PNG decoder may allocate for one icon.
inline constexpr std::size_t kIconDecoderMemoryLimit = 1024 * 1024;

// A "data:image/png;base64," URL of 22 to 65,536 bytes with canonical standard base64 of a PNG
// (found by its content) of 1 to 256 pixels a side that decodes to its end.
bool validate_icon_data(std::string_view data_url);

// An absent icon, one shorter than 5 bytes or not beginning with "data:" passes (names of
// built-in icons); else validate_icon_data, failing with "provider.icon.invalid".
Status validate_provider_icon(const std::optional<std::string>& icon);

// ---- the icon library -------------------------------------------------------------------------

inline constexpr std::string_view kIconLogTarget = "tallowby_lib::services::provider::icon";
inline constexpr std::size_t kMaxLibraryIcons = 100;
inline constexpr std::size_t kMaxIconNameChars = 64;

struct AddCustomIconResult {
  models::CustomIconEntry icon;
  bool existed = false;
  json::Value to_json() const;  // {"icon", "existed"}
};

// The name trimmed of white space: 1 to 64 characters ("customIcon.nameEmpty",
// "customIcon.nameTooLong").
Result<std::string> normalize_icon_name(std::string_view name);

// Adds the icon at the front of the library; an entry holding the same data is answered as it
// is (`existed`). A library of 100 entries is full. When the stored library does not read, a
// 0600 copy of its text goes into `backup_dir` before the new library replaces it.
//
// Add, rename and delete each read the whole library and save it back; they are serialised by
// one process-wide mutex, so two changes at once never lose one of them.
Result<AddCustomIconResult> add_library_icon(const database::Database& db, std::string_view name,
                                             const std::string& data,
                                             const std::filesystem::path& backup_dir);
// Renames the first entry with the id ("customIcon.notFound" when there is none).
Result<models::CustomIconEntry> rename_library_icon(const database::Database& db,
                                                    std::string_view id, std::string_view name);
// Removes every entry with the id; an unknown id writes nothing and is no error.
Status delete_library_icon(const database::Database& db, std::string_view id);

// The imported database's invalid "data:" icons cleared: providers' `icon` and `icon_color`,
// universal providers' `icon` and `iconColor`, and library entries. Answers how many.
Result<std::size_t> sanitize_imported_icons(database::Connection& conn);

}  // namespace tallowby::services::provider
