/*
 * Checks the Kimi device identity, which is kept in a file named device_id, and the request
 * headers that carry it. The identity tests work on real files under a temporary folder private to
 * each test: they read through read_kimi_device_id and then compare the file with what came back.
 * The header tests need no files, since they pass the identity in directly. The expected model and
 * system values hold on Linux only.
 */
#include "services/coding_plan/kimi_platform.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace tallowby::services::coding_plan {
namespace {

namespace fs = std::filesystem;

// Only names the folder; nothing exists on disk until write() or the code under test creates it,
// so a test can start from a missing folder.
class KimiDeviceTest : public ::testing::Test {
 protected:
  KimiDeviceTest() {
    // Process id and object address keep test runs that share the temporary directory apart.
    dir_ = fs::temp_directory_path() / ("tallowby-kimi-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(reinterpret_cast<std::uintptr_t>(this)));
  }
  ~KimiDeviceTest() override {
    std::error_code ec;
    // The error_code overload reports failure without throwing, which a destructor must not do.
    fs::remove_all(dir_, ec);
  }
  void write(std::string_view text) {
    fs::create_directories(dir_);
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the next read. Binary mode keeps newlines exact.
    std::ofstream(dir_ / "device_id", std::ios::binary) << text;
  }
  std::string file() {
    std::ifstream in(dir_ / "device_id", std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path dir_;
};

TEST_F(KimiDeviceTest, CreatedInAMissingFolderThenKept) {
  const fs::path home = dir_ / "nested" / ".kimi-code";
  auto first = read_kimi_device_id(home);
  ASSERT_TRUE(first) << first.error();
  // 36 characters is the text form of a UUID, and the digit at index 14 is its version, here 4 for
  // a random one.
  EXPECT_EQ(first->size(), 36u);
  EXPECT_EQ((*first)[14], '4');
  std::ifstream in(home / "device_id", std::ios::binary);
  std::string stored((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(stored, *first);
  EXPECT_EQ(read_kimi_device_id(home).value(), *first);
}

TEST_F(KimiDeviceTest, TrimmedWhenPresentReplacedWhenBlank) {
  write("abc-123\n");
  EXPECT_EQ(read_kimi_device_id(dir_).value(), "abc-123");
  EXPECT_EQ(file(), "abc-123\n") << "the file is left as it is";
  // A blank file counts as no identity, so it is overwritten with a new one; trimming alone, as
  // above, does not rewrite the file.
  write("   \n");
  auto fresh = read_kimi_device_id(dir_);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->size(), 36u);
  EXPECT_EQ(file(), *fresh);
}

TEST_F(KimiDeviceTest, UnreadableFileIsAnError) {
  fs::create_directories(dir_ / "device_id");  // a folder where the file should be
  // A path that exists but cannot be read must fail. Treating it like a missing file would hand
  // out a new identity.
  auto r = read_kimi_device_id(dir_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Cannot read Kimi device identity: ")) << r.error();
}

TEST(KimiPlatformHeaders, DeviceName) {
  EXPECT_EQ(kimi_device_name(std::string("Bürö-PC"), std::string("host")), "Br-PC");
  // An empty first name counts as given, so it ends as "Unknown" and does not fall through to the
  // second. Characters outside ASCII are removed, and the result is cut at 128.
  EXPECT_EQ(kimi_device_name(std::string(""), std::string("host")), "Unknown");
  EXPECT_EQ(kimi_device_name(std::nullopt, std::string("host")), "host");
  EXPECT_EQ(kimi_device_name(std::nullopt, std::nullopt), "Unknown");
  EXPECT_EQ(kimi_device_name(std::string(200, 'a'), std::nullopt), std::string(128, 'a'));
}

TEST(KimiPlatformHeaders, EightHeadersAndThirtySeconds) {
  tallowby::proxy::HttpClientRequest request;
  request.timeout = std::chrono::milliseconds(1000);
  auto r = kimi_platform_headers(std::move(request), "dev-1");
  ASSERT_TRUE(r);
  // The caller's one second is overwritten, not kept as a shorter limit.
  EXPECT_EQ(r->timeout, std::chrono::milliseconds(30'000));
  std::vector<std::string> names;
  for (const auto& h : r->headers) {
    names.push_back(h.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{
                       "Accept", "User-Agent", "X-Msh-Platform", "X-Msh-Version", "X-Msh-Device-Id",
                       "X-Msh-Device-Name", "X-Msh-Device-Model", "X-Msh-Os-Version"}));
  EXPECT_EQ(r->headers[1].value, "tallowby/4.0.50");
  EXPECT_EQ(r->headers[4].value, "dev-1");
  EXPECT_EQ(r->headers[6].value, std::string(kimi_device_model()));
  EXPECT_TRUE(r->headers[6].value.starts_with("linux "));
  EXPECT_EQ(r->headers[7].value, "linux");
}

// The identity comes from another program's file: a control character never reaches a header.
TEST(KimiPlatformHeaders, IdentityWithAControlCharacterIsRefused) {
  for (std::string_view id : {std::string_view("abc\x1b[0m"), std::string_view("a\x7f"),
                              std::string_view("line\nbreak")}) {
    // The error names the header but does not repeat the refused value.
    auto r = kimi_platform_headers({}, id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "invalid header: X-Msh-Device-Id");
  }
}

}  // namespace
}  // namespace tallowby::services::coding_plan
