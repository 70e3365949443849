// The custom-icon check (only a small PNG, in canonical base64 of the standard alphabet, that
// decodes to its end), the icon library and the clean-up of imported icons.

#include "services/provider/icon.hpp"

#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>

#include <thread>

#include "core/scoped_temp_home.hpp"
#include "database/dao/settings_keys.hpp"
#include "database/dao/settings_values.hpp"
#include "database/database.hpp"
#include "database/sql_export.hpp"
#include "database/sql_import.hpp"
#include "models/base64_text.hpp"

namespace tallowby::services::provider {
namespace {

// A real PNG of the given size (RGBA, every pixel opaque red).
std::string png_bytes(png_uint_32 width, png_uint_32 height) {
  // libpng has no direct way to write into a std::string, so the callback below appends each block
  // it is handed. png_get_io_ptr returns the &out registered with png_set_write_fn, which is why
  // out must outlive the png object.
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t n) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<char*>(data), n);
      },
      nullptr);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // The vector starts zeroed, and 8-bit RGBA takes four bytes a pixel. Setting bytes 0 and 3 of a
  // pixel gives full red and full alpha; for x = 1 those are indexes 4 and 7.
  std::vector<png_byte> row(width * 4);
  for (png_uint_32 x = 0; x < width; ++x) {
    row[x * 4] = 255;
    row[x * 4 + 3] = 255;
  }
  // The same row buffer serves for the whole height, so the picture is one flat colour and its
  // size is all that varies between calls.
  for (png_uint_32 y = 0; y < height; ++y) {
    png_write_row(png, row.data());
  }
  // This writes the closing IEND chunk, the part that the truncated case in IconCheck cuts off
  // again.
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// Nothing is checked here, so a test can wrap bytes that are no PNG and leave the refusal to the
// code under test.
std::string data_url(const std::string& bytes) {
  return std::string(kPngDataUrlPrefix) + models::base64_encode(bytes);
}

TEST(IconCheck, Cases) {
  const std::string small = png_bytes(16, 16);
  // An IEND chunk is 12 bytes long: 4 for the length, 4 for the type, no data and 4 for the CRC.
  // Cutting exactly that leaves complete chunks before it, so a reader has to insist on the end to
  // notice.
  std::string truncated = small.substr(0, small.size() - 12);  // no end chunk
  std::string bad_crc = small;
  // XOR with a non-zero value is certain to change the byte, while the length stays the same.
  bad_crc[bad_crc.size() / 2] ^= 0x5a;
  // A PNG whose length is no multiple of 3 ends its base64 in padding.
  std::string padded_png;
  // The empty string has size 0, and 0 % 3 is 0, so the body runs at least once. A PNG of 70
  // bytes, say, would end the loop, as 70 % 3 is 1 and its base64 closes with two padding
  // characters.
  for (png_uint_32 side = 2; padded_png.size() % 3 == 0; ++side) {
    padded_png = png_bytes(side, side);
  }
  std::string unpadded = data_url(padded_png);
  // Base64 padding is one or two characters, so the loop takes off at most two and stops at the
  // first real digit.
  while (unpadded.back() == '=') {
    unpadded.pop_back();
  }
  // The zero bytes come from the count constructor, because a literal converted from a C string
  // would end at its first zero.
  const std::string jpeg = "\xff\xd8\xff\xe0" + std::string(40, '\0');
  std::string wrapped = data_url(small);
  // The prefix data:image/png;base64, is 22 characters long, so index 40 lies inside the encoded
  // part and the prefix itself stays intact.
  wrapped.insert(40, "\n");
  struct Case {
    const char* name;
    std::string url;
    bool valid;
  };
  // Both sides are tested on their own: 256 is the largest accepted, and 257 beside a harmless 10
  // shows which limit refuses. The last case appends kMaxIconDataUrlBytes characters to a URL that
  // is not empty, so it is over the limit whatever the small icon's length.
  const Case cases[] = {
      {"16x16", data_url(small), true},
      {"1x1", data_url(png_bytes(1, 1)), true},
      {"256x256", data_url(png_bytes(256, 256)), true},
      {"257x10", data_url(png_bytes(257, 10)), false},
      {"10x257", data_url(png_bytes(10, 257)), false},
      {"jpeg bytes in a png url", data_url(jpeg), false},
      {"jpeg data url", "data:image/jpeg;base64," + models::base64_encode(jpeg), false},
      {"png bytes under another type", "data:image/gif;base64," + models::base64_encode(small),
       false},
      {"missing padding", unpadded, false},
      {"line break in base64", wrapped, false},
      {"truncated stream", data_url(truncated), false},
      {"damaged chunk", data_url(bad_crc), false},
      {"prefix only", std::string(kPngDataUrlPrefix), false},
      {"longer than 64 KiB", data_url(small) + std::string(kMaxIconDataUrlBytes, 'A'), false},
  };
  // EXPECT lets the remaining cases run after a mismatch, and the streamed name tells which row
  // failed.
  for (const auto& c : cases) {
    EXPECT_EQ(validate_icon_data(c.url), c.valid) << c.name;
  }
}

TEST(IconCheck, ProviderIconOnlyChecksDataUrls) {
  EXPECT_TRUE(validate_provider_icon(std::nullopt));
  EXPECT_TRUE(validate_provider_icon("openai"));
  // Without the colon this is no data URL, so it passes like a built-in icon name. The check must
  // look for the whole scheme, not just its letters.
  EXPECT_TRUE(validate_provider_icon("data"));
  EXPECT_TRUE(validate_provider_icon(data_url(png_bytes(2, 2))));
  auto refused = validate_provider_icon("data:text/plain;base64,aGk=");
  // error() may be read only once the result is known to be a failure, hence ASSERT before the two
  // comparisons.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().key, "provider.icon.invalid");
  EXPECT_EQ(refused.error().en, "The custom icon is invalid, please upload it again");
}

// ---- the library ----------------------------------------------------------------------------

class IconLibrary : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so every test starts with its own empty
  // database and its own backup folder.
  database::Database db = *database::Database::open_in_memory();
  tallowby::testing::TempDir backups;

  // A distinct valid icon per n (a PNG of n x 1 pixels).
  static std::string icon(png_uint_32 n) { return data_url(png_bytes(n, 1)); }

  Result<AddCustomIconResult> add(std::string_view name, const std::string& data) {
    return add_library_icon(db, name, data, backups.path());
  }
  // A stored list that cannot be parsed comes back here as an empty vector instead of an error;
  // the unreadable-library test depends on that.
  std::vector<models::CustomIconEntry> library() { return *database::dao::get_custom_icons(db); }
  // The raw setting text lets a test compare the exact JSON, including keys that the parsed
  // entries do not show.
  std::optional<std::string> stored() {
    return *database::dao::get_setting(db, database::dao::kCustomIconsKey);
  }
};

TEST_F(IconLibrary, AddKeepsOneEntryPerDataNewestFirst) {
  auto first = add("  Mine  ", icon(1));
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_FALSE(first->existed);
  EXPECT_EQ(first->icon.name, "Mine");
  // 36 characters is the length of a hyphenated UUID: 32 hex digits and 4 hyphens.
  EXPECT_EQ(first->icon.id.size(), 36u);
  EXPECT_GT(first->icon.created_at, 0);

  // The image data identifies an entry, not its name. Adding the same data as "Other" therefore
  // returns the first entry unchanged, still called "Mine".
  auto again = add("Other", icon(1));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->existed);
  EXPECT_EQ(again->icon, first->icon);

  ASSERT_TRUE(add("second", icon(2)));
  ASSERT_TRUE(add("third", icon(3)));
  const auto entries = library();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "third");
  EXPECT_EQ(entries[2].name, "Mine");
}

TEST_F(IconLibrary, FullLibraryStillAnswersKnownData) {
  std::vector<models::CustomIconEntry> full;
  for (png_uint_32 n = 1; n <= kMaxLibraryIcons; ++n) {
    full.push_back({.id = std::to_string(n), .name = "i", .data = icon(n), .created_at = 1});
  }
  // Saving through the DAO fills the library in one step, without going through add_library_icon a
  // hundred times.
  ASSERT_TRUE(database::dao::save_custom_icons(db, full));
  auto refused = add("new", icon(101));
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error().display(),
      "「我的图标」最多存 100 个，请先删掉一些 (My Icons holds up to 100 icons, please delete "
      "some first)");
  // Known data must be looked up before the capacity is checked. Otherwise a full library would
  // refuse icon 50, although nothing has to be added for it.
  auto known = add("known", icon(50));
  ASSERT_TRUE(known);
  EXPECT_TRUE(known->existed);
  EXPECT_EQ(known->icon.id, "50");
}

TEST_F(IconLibrary, NamesAndDataAreChecked) {
  std::string zh64;
  // The character takes three bytes in UTF-8, so 64 of them make 192 bytes. That this name is
  // accepted shows that the limit counts characters, not bytes.
  for (int i = 0; i < 64; ++i) {
    zh64 += "图";
  }
  // The name of only blanks includes U+3000, the ideographic space, so trimming has to know more
  // than the ASCII blanks.
  struct Case {
    std::string name;
    std::string data;
    std::string key;  // empty: accepted
  } cases[] = {
      {zh64, icon(1), ""},
      {zh64 + "图", icon(2), "customIcon.nameTooLong"},
      {" \t\u3000 ", icon(3), "customIcon.nameEmpty"},
      {"jpeg", "data:image/jpeg;base64,/9j/4AAQ", "provider.icon.invalid"},
  };
  for (const auto& c : cases) {
    auto added = add(c.name, c.data);
    if (c.key.empty()) {
      EXPECT_TRUE(added) << c.name;
    } else {
      ASSERT_FALSE(added) << c.name;
      EXPECT_EQ(added.error().key, c.key);
    }
  }
  // Just the first case was stored; a refused name or icon leaves the library as it was.
  EXPECT_EQ(library().size(), 1u);
  EXPECT_EQ(normalize_icon_name(zh64 + "图").error().display(),
            "图标名称不能超过 64 个字符 (The icon name cannot exceed 64 characters)");
}

TEST_F(IconLibrary, RenameKeepsEverythingElseAndDeleteIsIdempotent) {
  // The list is written as raw JSON to get an element that has no createdAt and carries a key the
  // library does not know.
  ASSERT_TRUE(database::dao::set_setting(
      db, database::dao::kCustomIconsKey,
      R"([{"id":"a","name":"old","data":")" + icon(1) + R"(","tag":{"x":1}}])"));
  auto renamed = rename_library_icon(db, "a", " new ");
  ASSERT_TRUE(renamed) << renamed.error().display();
  EXPECT_EQ(renamed->name, "new");
  EXPECT_EQ(renamed->created_at, 0);
  // The rewrite fills in createdAt as 0 and keeps the unknown "tag" object, so rewriting an
  // element must not drop keys it cannot interpret.
  EXPECT_EQ(*stored(),
            R"([{"id":"a","name":"new","data":")" + icon(1) + R"(","createdAt":0,"tag":{"x":1}}])");

  EXPECT_EQ(rename_library_icon(db, "gone", "x").error().key, "customIcon.notFound");
  const auto before = stored();
  EXPECT_TRUE(delete_library_icon(db, "gone"));
  // Deleting an unknown id succeeds and leaves the stored text the same to the byte.
  EXPECT_EQ(stored(), before);
  EXPECT_TRUE(delete_library_icon(db, "a"));
  EXPECT_TRUE(delete_library_icon(db, "a"));
  // After the last entry goes, the setting remains as an empty list and is not removed.
  EXPECT_EQ(*stored(), "[]");
}

TEST_F(IconLibrary, ChangesAtTheSameMomentAreNotLost) {
  constexpr int kThreads = 6;
  constexpr int kEach = 5;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) {
        // The widths run from 1 (t = 0, i = 0) to 30 (t = 5, i = 4) without repeats, and 30 is
        // under the library's limit. A missing entry at the end can therefore only mean that one
        // add overwrote another.
        EXPECT_TRUE(add("icon", icon(static_cast<png_uint_32>(1 + t * kEach + i))));
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  EXPECT_EQ(library().size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST_F(IconLibrary, AnUnreadableLibraryIsKeptAsAPrivateCopyBeforeItIsReplaced) {
  ASSERT_TRUE(database::dao::set_setting(db, database::dao::kCustomIconsKey, "{not json"));
  EXPECT_TRUE(library().empty());
  EXPECT_EQ(rename_library_icon(db, "a", "x").error().key, "customIcon.notFound");
  // Reading and a rename that finds nothing do not replace the stored text, so no copy is due yet.
  EXPECT_TRUE(std::filesystem::is_empty(backups.path()));

  ASSERT_TRUE(add("new", icon(1)));
  // The empty braces stand for the default directory_iterator, which marks the end of the range.
  std::vector<std::filesystem::path> copies(std::filesystem::directory_iterator(backups.path()),
                                            {});
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(tallowby::testing::read_file(copies[0]), "{not json");
  struct stat st {};
  ASSERT_EQ(::stat(copies[0].c_str(), &st), 0);
  // The mask drops the file type bits from st_mode; 0600 means read and write for the owner and
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(library().size(), 1u);
}

TEST(ImportedIcons, InvalidDataIconsAreClearedOnTheStagedDatabase) {
  auto db = *database::Database::open_in_memory();
  const std::string good = data_url(png_bytes(2, 2));
  const std::string bad = "data:image/png;base64,AAAA";
  // The guard is held to the end of the test, so settings are read and written with the _on
  // variants, which take this connection.
  auto guard = db.lock_conn();
  ASSERT_TRUE(guard);
  auto& conn = guard->conn();
  const std::string insert =
      "INSERT INTO providers (id, app_type, name, settings_config, icon, icon_color) VALUES ";
  ASSERT_TRUE(conn.execute(insert + "('p1','claude','a','{}',?1,'#fff')", {bad}));
  ASSERT_TRUE(conn.execute(insert + "('p2','claude','b','{}',?1,'#fff')", {good}));
  ASSERT_TRUE(conn.execute(insert + "('p3','codex','c','{}','openai','#000')"));
  // u1 carries a bad icon and a colour, u2 a built-in name; the clean-up must tell them apart.
  const std::string universal = R"({"u1":{"id":"u1","icon":")" + bad +
                                R"(","iconColor":"#1","name":"x"},"u2":{"icon":"anthropic"}})";
  ASSERT_TRUE(database::dao::set_setting_on(conn, "universal_providers", universal));
  // The third element, 7, is no object at all and has to go as well, beside "b" with its bad data.
  ASSERT_TRUE(database::dao::set_setting_on(conn, "custom_icons",
                                            R"([{"id":"a","name":"a","data":")" + good +
                                                R"("},{"id":"b","name":"b","data":")" + bad +
                                                R"("},7])"));

  auto cleared = sanitize_imported_icons(conn);
  ASSERT_TRUE(cleared) << cleared.error().display();
  EXPECT_EQ(*cleared, 4u);  // p1, u1, and two library elements

  auto icon_of = [&](const char* id) {
    auto stmt = *conn.prepare("SELECT icon, icon_color FROM providers WHERE id = ?1");
    EXPECT_TRUE(stmt.bind_all({id}));
    EXPECT_TRUE(*stmt.step());
    return std::make_pair(*stmt.row().get_opt_text(0), *stmt.row().get_opt_text(1));
  };
  // The colour is cleared together with the icon it belonged to.
  EXPECT_EQ(icon_of("p1"),
            std::make_pair(std::optional<std::string>(), std::optional<std::string>()));
  EXPECT_EQ(icon_of("p2").first, good);
  EXPECT_EQ(icon_of("p3").first, "openai");
  // In this JSON setting both keys are taken out of u1 instead of being set to null, and the other
  // keys keep their order.
  EXPECT_EQ(*database::dao::get_setting_on(conn, "universal_providers"),
            R"({"u1":{"id":"u1","name":"x"},"u2":{"icon":"anthropic"}})");
  EXPECT_EQ(*database::dao::get_setting_on(conn, "custom_icons"),
            R"([{"id":"a","name":"a","data":")" + good + R"("}])");
  // A second run finds nothing left to clear, so running the clean-up again is harmless.
  EXPECT_EQ(*sanitize_imported_icons(conn), 0u);
}

TEST(ImportedIcons, TheImportHookCleansTheStagedCopyBeforeItReplacesTheData) {
  tallowby::testing::TempDir home;
  // Declared after home, env is destroyed first, so the variable stops naming the folder before
  // the folder is removed.
  tallowby::testing::ScopedEnv env("TALLOWBY_TEST_HOME", home.path().string());
  auto source = *database::Database::open_in_memory();
  {
    // The block releases the connection before export_sql_all works on the same database.
    auto guard = source.lock_conn();
    ASSERT_TRUE(guard);
    ASSERT_TRUE(guard->conn().execute(
        "INSERT INTO providers (id, app_type, name, settings_config, icon, icon_color) "
        "VALUES ('p1', 'claude', 'a', '{}', 'data:image/png;base64,AAAA', '#fff')"));
  }
  auto dump = database::export_sql_all(source);
  ASSERT_TRUE(dump) << dump.error().display();

  database::DatabaseHooks hooks;
  hooks.import_cleanup = [](database::Connection& conn) -> Status {
    // TRY_VOID passes a failure on to the import; the count of cleared icons has no place in a
    // Status and is dropped.
    TRY_VOID(sanitize_imported_icons(conn));
    return {};
  };
  auto live = *database::Database::open_in_memory(std::move(hooks));
  auto imported = database::import_sql_backup(live, *dump, {});
  ASSERT_TRUE(imported) << imported.error().display();
  auto guard = live.lock_conn();
  auto stmt = *guard->conn().prepare("SELECT icon, icon_color FROM providers WHERE id = 'p1'");
  ASSERT_TRUE(*stmt.step());
  // The dump still contains the bad icon, so two NULLs here show that the hook ran as part of the
  // import.
  EXPECT_TRUE(stmt.row().is_null(0));
  EXPECT_TRUE(stmt.row().is_null(1));
}

}  // namespace
}  // namespace tallowby::services::provider
