/*
 * Pins the exact strings for quoting a desktop entry argument and for replacing bad UTF-8, and
 * checks the path found for the running program.
 */
#include "platform/desktop_entry.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

namespace tallowby::platform {
namespace {

TEST(DesktopExecArg, QuotesAndEscapesEveryReservedCharacter) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"/usr/bin/app", "\"/usr/bin/app\""},
      {"/opt/X Y/x", "\"/opt/X Y/x\""},
      {"/a\"b", "\"/a\\\\\"b\""},  // \" inside quotes, then \\ for the string value
      {"/a$b`c", "\"/a\\\\$b\\\\`c\""},
      {"/a\\b", "\"/a\\\\\\\\b\""},
      {"/50%/x", "\"/50%%/x\""},
      {"/a\nb", "\"/a\\nb\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(desktop_exec_arg(c.in), c.out) << c.in;
  }
}

TEST(LossyUtf8, ReplacesOnlyInvalidSequences) {
  EXPECT_EQ(lossy_utf8("plain/路径"), "plain/路径");
  EXPECT_EQ(lossy_utf8("a\xC3"), "a\xEF\xBF\xBD");
  // ED may not be followed by A0 in UTF-8, and neither A0 nor 80 can begin a sequence, so three
  // replacement characters come out.
  EXPECT_EQ(lossy_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(lossy_utf8("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
}

TEST(CurrentExePath, NamesThisTestProgram) {
  auto exe = current_exe_path();
  ASSERT_TRUE(exe.has_value());
  // Renaming the test executable breaks this check; moving it does not.
  EXPECT_EQ(std::filesystem::path(*exe).filename(), "platform_tests");
}

}  // namespace
}  // namespace tallowby::platform
