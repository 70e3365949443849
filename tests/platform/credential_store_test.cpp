// The file-backed credential store: entries, file mode, and refusal to overwrite a damaged file.

#include "platform/credential_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/scoped_temp_home.hpp"

namespace tallowby::platform {
namespace {

namespace fs = std::filesystem;

TEST(FileCredentialStore, KeepsEntriesInAPrivateFile) {
  tallowby::testing::TempDir tmp;
  const fs::path dir = tmp.path() / "app";
  const fs::path file = dir / "credentials.json";
  FileCredentialStore store(file);

  EXPECT_EQ(*store.get("a"), std::nullopt) << "a missing file holds no entries";
  ASSERT_TRUE(store.remove("a").has_value());
  EXPECT_FALSE(fs::exists(file)) << "removing nothing writes nothing";

  ASSERT_TRUE(store.set("webdavSync.password", "p\"w\n").has_value());
  ASSERT_TRUE(store.set("s3Sync.secretAccessKey", "k").has_value());
  ASSERT_TRUE(store.set("webdavSync.password", "pw2").has_value());
  EXPECT_EQ(*store.get("webdavSync.password"), std::optional<std::string>("pw2"));

  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A second instance over the same file sees the same entries.
  FileCredentialStore again(file);
  EXPECT_EQ(*again.get("s3Sync.secretAccessKey"), std::optional<std::string>("k"));
  ASSERT_TRUE(again.remove("s3Sync.secretAccessKey").has_value());
  EXPECT_EQ(*store.get("s3Sync.secretAccessKey"), std::nullopt);
  EXPECT_EQ(*store.get("webdavSync.password"), std::optional<std::string>("pw2"));
}

TEST(FileCredentialStore, DamagedFileIsNeverOverwritten) {
  tallowby::testing::TempDir tmp;
  const fs::path file = tmp.path() / "credentials.json";
  for (const char* content : {"{not json", "[]", R"({"a":1})"}) {
    std::ofstream(file, std::ios::binary) << content;
    FileCredentialStore store(file);
    EXPECT_FALSE(store.get("a").has_value()) << content;
    EXPECT_FALSE(store.set("b", "secret").has_value()) << content;
    EXPECT_FALSE(store.remove("a").has_value()) << content;
    EXPECT_EQ(tallowby::testing::read_file(file), content);
  }
}

TEST(FakeCredentialStore, FailsOnRequest) {
  FakeCredentialStore fake;
  ASSERT_TRUE(fake.set("a", "1").has_value());
  fake.fail_writes(true);
  EXPECT_FALSE(fake.set("a", "2").has_value());
  EXPECT_FALSE(fake.remove("a").has_value());
  fake.fail_reads(true);
  EXPECT_FALSE(fake.get("a").has_value());
  EXPECT_EQ(fake.entries().at("a"), "1");
}

}  // namespace
}  // namespace tallowby::platform
