/*
 * Exercises replacing a file with an already written temporary and removing a file that may be
 * absent, on real files in a private temporary directory. Both replace functions take the
 * temporary first and the destination second. The cases cover a destination that is a symbolic
 * link, one that does not exist yet and one that cannot be replaced.
 */
#include "live/file_replace.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include "live/snapshots.hpp"

namespace tallowby::live {
namespace {

namespace stdfs = std::filesystem;

// Owns a directory for one test. The process id plus a random number keeps parallel runs apart,
// and the destructor deletes the whole tree.
struct ReplaceDir {
  ReplaceDir() {
    path = stdfs::temp_directory_path() / ("replace-test-" + std::to_string(::getpid()) + "-" +
                                           std::to_string(std::random_device{}()));
    stdfs::create_directories(path);
  }
  ~ReplaceDir() {
    // The error_code overload is used so that a failed cleanup does not throw out of the
    // destructor.
    std::error_code ec;
    stdfs::remove_all(path, ec);
  }
  stdfs::path path;
};

// The stream is a temporary that closes at the end of the statement, so the bytes are flushed
// before the next step looks at the file.
void write_bytes(const stdfs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}
std::string read_bytes(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(FileReplace, ReplacesTheRealFileBehindALink) {
  ReplaceDir dir;
  const auto real = dir.path / "real.json";
  const auto link = dir.path / "link.json";
  write_bytes(real, "old");
  stdfs::create_symlink(real, link);
  write_bytes(dir.path / "tmp", "new");
  // The link must stay a link and the new bytes must land in real.json; replacing the link itself
  // would leave real.json with "old".
  ASSERT_TRUE(replace_file_with(dir.path / "tmp", link));
  EXPECT_TRUE(stdfs::is_symlink(link));
  EXPECT_EQ(read_bytes(real), "new");

  write_bytes(dir.path / "tmp2", "created");
  ASSERT_TRUE(replace_file_from_staged(dir.path / "tmp2", dir.path / "fresh.json"));
  EXPECT_EQ(read_bytes(dir.path / "fresh.json"), "created");
}

TEST(FileReplace, FailureNamesBothFilesAndKeepsTheTemporary) {
  ReplaceDir dir;
  // A non-empty directory as destination cannot give way to a regular file, which forces the
  // failure.
  stdfs::create_directories(dir.path / "target" / "child");
  write_bytes(dir.path / "tmp", "x");
  auto r = replace_file_with(dir.path / "tmp", dir.path / "target");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find("原子替换失败: " + (dir.path / "tmp").string() + " -> " +
                                     (dir.path / "target").string()),
            std::string::npos)
      << r.error().display();
  EXPECT_TRUE(stdfs::exists(dir.path / "tmp"));
}

TEST(FileReplace, RemoveIfExists) {
  ReplaceDir dir;
  write_bytes(dir.path / "f", "x");
  EXPECT_TRUE(remove_file_if_exists(dir.path / "f"));
  EXPECT_FALSE(stdfs::exists(dir.path / "f"));
  // The file is already gone, and that still counts as success. A non-empty directory, below, does
  // not.
  EXPECT_TRUE(remove_file_if_exists(dir.path / "f"));
  stdfs::create_directories(dir.path / "d" / "e");
  EXPECT_FALSE(remove_file_if_exists(dir.path / "d"));
}

}  // namespace
}  // namespace tallowby::live
