/*
 * Checks how NAME=value assignments are read, first from text and then from files under a home, a
 * configuration and a system folder. The parser tests hand text straight to parse_env_file. The
 * FileEnvSource tests build temporary folders before they ask for user and system entries.
 */
#include "platform/env_sources.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/scoped_temp_home.hpp"

namespace tallowby::platform {
namespace {

using tallowby::testing::TempDir;

// Creates the parent folders first, because an ofstream does not. The stream is a temporary, so
// the file is closed before the next statement reads it.
void write(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(ParseEnvFile, ReadsAssignmentsAndSkipsTheRest) {
  struct Case {
    const char* line;
    const char* name;  // null: no entry
    const char* value;
  };
  // A closing quote ends the value and drops what follows; without one, the opening quote stays in
  // the value. An empty value still makes an entry.
  const Case cases[] = {
      {"OPENAI_API_KEY=sk-1", "OPENAI_API_KEY", "sk-1"},
      {"export OPENAI_BASE_URL=https://x", "OPENAI_BASE_URL", "https://x"},
      {"  export\tA=\"quoted value\"  ", "A", "quoted value"},
      {"B='single # not a comment'", "B", "single # not a comment"},
      {"C=\"closed\" # trailing comment", "C", "closed"},
      {"D=", "D", ""},
      {"E=  spaced  ", "E", "spaced"},
      {"F=\"unterminated", "F", "\"unterminated"},
      {"# OPENAI_API_KEY=commented", nullptr, nullptr},
      {"exportG=1", "exportG", "1"},
      {"1BAD=x", nullptr, nullptr},
      {"NAME WITH=space", nullptr, nullptr},
      {"if [ -f x ]; then", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto entries = parse_env_file(c.line, "/f");
    // Comes before the name is compared, since comparing a string with a null pointer is
    // undefined.
    if (c.name == nullptr) {
      EXPECT_TRUE(entries.empty()) << c.line;
      continue;
    }
    ASSERT_EQ(entries.size(), 1u) << c.line;
    EXPECT_EQ(entries[0].name, c.name) << c.line;
    EXPECT_EQ(entries[0].value, c.value) << c.line;
    EXPECT_EQ(entries[0].source_path, "/f");
  }
}

TEST(ParseEnvFile, KeepsLineOrderAndHandlesCrlfAndBadUtf8) {
  // The CR is not part of the first value, each invalid byte becomes one U+FFFD, and the repeated
  // A stays as a third entry instead of replacing the first.
  auto entries = parse_env_file("A=1\r\nB=\xff\xfe\nA=2", "/f");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].value, "1");
  EXPECT_EQ(entries[1].value, "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(entries[2].name, "A");
  EXPECT_EQ(entries[2].value, "2");
}

TEST(FileEnvSource, UserFilesInFixedOrderThenSystemRoot) {
  TempDir home, etc;
  auto cfg = home.path() / ".config";
  write(cfg / "environment.d" / "20-b.conf", "OPENAI_B=2\n");
  // Written after 20-b.conf, so the expected order follows the file names and not the order of
  // creation.
  write(cfg / "environment.d" / "10-a.conf", "OPENAI_A=1\n");
  write(cfg / "environment.d" / "ignored.txt", "OPENAI_X=0\n");
  write(home.path() / ".zprofile", "export OPENAI_Z=z\n");
  write(home.path() / ".profile", "export OPENAI_P=p\n");
  write(home.path() / ".bashrc", "export OPENAI_R=r\n");
  write(etc.path() / "environment", "OPENAI_SYS=s\n");

  FileEnvSource src(home.path(), cfg, etc.path());
  std::vector<std::string> names;
  for (const auto& e : src.user_entries()) {
    names.push_back(e.name);
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"OPENAI_A", "OPENAI_B", "OPENAI_P", "OPENAI_R", "OPENAI_Z"}));
  auto sys = src.system_entries();
  ASSERT_EQ(sys.size(), 1u);
  EXPECT_EQ(sys[0].source_path, (etc.path() / "environment").string());
}

TEST(FileEnvSource, MissingFilesContributeNothing) {
  TempDir home;
  FileEnvSource src(home.path(), home.path() / "nope", home.path() / "no-etc");
  EXPECT_TRUE(src.user_entries().empty());
  EXPECT_TRUE(src.system_entries().empty());
}

}  // namespace
}  // namespace tallowby::platform
