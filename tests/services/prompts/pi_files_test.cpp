// Pi's system prompt files and prompt templates: revisions ("missing" for no file, the digest of
// the bytes otherwise) guard every change, the 1 MiB cap holds both ways, names follow the slug
// rule, and a rename whose write fails is undone.

#include <gtest/gtest.h>

#include "services/prompts/pi_files.hpp"
#include "tools/tool_home.hpp"

namespace tallowby::services::prompts {
namespace {

namespace fs = std::filesystem;
using Kind = PiPromptFileKind;

// The calls under test take a kind or a slug and no folder, so they have to find the same
// .pi/agent folder under the fixture's home that these helpers build. The tests can then place or
// inspect files directly, as an outside program would.
class PiFiles : public tools::testing::ToolHomeTest {
 protected:
  fs::path agent() { return home() / ".pi" / "agent"; }
  // The slug is not checked here. That lets a test build a path for any name without going through
  // the service.
  fs::path tpl(std::string_view slug) { return agent() / "prompts" / (std::string(slug) + ".md"); }
};

TEST_F(PiFiles, MissingIsTheRevisionOfAnAbsentFileOnly) {
  auto absent = pi_prompt_file_read(Kind::SystemOverride).value();
  EXPECT_FALSE(absent.exists);
  EXPECT_EQ(absent.revision, "missing");
  // With .value() the check is on the returned bool: the call succeeds and reports that nothing
  // was removed. A check on the result itself, as further down, means that the call failed.
  EXPECT_FALSE(pi_prompt_file_delete(Kind::SystemOverride, "missing").value());

  // An empty file still exists, so its revision is a digest of zero bytes and not "missing". A
  // caller who last saw no file therefore gets a conflict and does not overwrite it.
  write(agent() / "SYSTEM.md", "");
  auto empty = pi_prompt_file_read(Kind::SystemOverride).value();
  EXPECT_TRUE(empty.exists);
  EXPECT_EQ(empty.revision, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  auto stale = pi_prompt_file_replace(Kind::SystemOverride, "missing", "text");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().display(), "并发冲突: Pi prompt file changed outside Tallowby: " +
                                         (agent() / "SYSTEM.md").string());

  // The result carries the revision of the new content, which the next change has to present. The
  // revision read before the replace is out of date from here on, so the first delete below fails
  // and the second succeeds.
  auto replaced = pi_prompt_file_replace(Kind::SystemOverride, empty.revision, "text").value();
  EXPECT_EQ(replaced.content, "text");
  EXPECT_EQ(read(agent() / "SYSTEM.md"), "text");
  EXPECT_FALSE(pi_prompt_file_delete(Kind::SystemOverride, empty.revision));
  EXPECT_TRUE(pi_prompt_file_delete(Kind::SystemOverride, replaced.revision).value());
  EXPECT_FALSE(fs::exists(agent() / "SYSTEM.md"));

  // A blank instruction is refused before the revision is looked at.
  auto blank = pi_prompt_file_replace(Kind::SystemAppend, "stale", "   ");
  ASSERT_FALSE(blank);
  // The file does not exist, so "stale" would be a conflict if the revision were checked first.
  // The kind InvalidInput shows which check comes first.
  EXPECT_EQ(blank.error().kind, ErrorKind::InvalidInput);
}

TEST_F(PiFiles, OneMebibyteIsTheLimitBothWays) {
  // 1 MiB is 1024 × 1024 = 1,048,576 bytes; the second string is one byte longer.
  const std::string fits(1048576, 'a');
  const std::string over(1048577, 'a');
  write(agent() / "APPEND_SYSTEM.md", fits);
  auto read_back = pi_prompt_file_read(Kind::SystemAppend).value();
  EXPECT_EQ(read_back.content.size(), fits.size());
  // Saving the same bytes leaves the digest unchanged, so the revision still fits in the next call
  // and the refusal there is due to the size.
  EXPECT_TRUE(pi_prompt_file_replace(Kind::SystemAppend, read_back.revision, fits));
  auto big = pi_prompt_file_replace(Kind::SystemAppend, read_back.revision, over);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().display(), "无效输入: Pi instruction exceeds the 1 MiB limit");
  // Written past the service, as another program could do it. Reading has its own check, and its
  // message names the file.
  write(agent() / "APPEND_SYSTEM.md", over);
  auto refused = pi_prompt_file_read(Kind::SystemAppend);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "无效输入: Pi prompt file exceeds the 1 MiB limit: " +
                                           (agent() / "APPEND_SYSTEM.md").string());
}

TEST_F(PiFiles, TextThatIsNotUtf8IsRefused) {
  // The bytes 0xff and 0xfe never occur in UTF-8, so the readable start of the text does not help.
  write(agent() / "SYSTEM.md", "ok \xff\xfe");
  auto r = pi_prompt_file_read(Kind::SystemOverride);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find("Pi prompt file must be UTF-8 (" +
                                     (agent() / "SYSTEM.md").string() + "): "),
            std::string::npos);
  // 0xc3 opens a two-byte character that never ends. One such template fails the whole list,
  // unlike a file with an unsuitable name, which is skipped.
  write(tpl("bad"), "\xc3");
  EXPECT_FALSE(pi_prompt_templates_list());
}

TEST(PiTemplateSlug, PortableSlashCommandTokensOnly) {
  struct Case {
    std::string slug;
    bool ok;
  };
  // Windows reserves COM1 to COM9 and LPT1 to LPT9, so "com0" and "com10" pass while "Lpt9" does
  // not; case makes no difference, and "nul.txt" shows that an extension does not help. 128
  // characters fit and 129 do not. The no-break space literal is split in two because the "b"
  // would otherwise be read as another digit of the hex escape.
  const Case cases[] = {
      {"review", true},       {"fix-bug", true},        {"a.b", true},
      {"com0", true},         {"com10", true},          {std::string(128, 'x'), true},
      {"", false},            {".hidden", false},       {"end.", false},
      {"CON", false},         {"nul.txt", false},       {"Lpt9", false},
      {"a b", false},         {"a\tb", false},          {"a\xc2\xa0" "b", false},
      {"a/b", false},         {"x:y", false},           {"q?", false},
      {std::string(129, 'x'), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validate_pi_template_slug(c.slug).has_value(), c.ok) << c.slug;
  }
}

TEST_F(PiFiles, TemplatesListSortedAndSkipOthers) {
  // Written out of order, so that the sorted result cannot come from the order of creation.
  write(tpl("b"), "B");
  write(tpl("a"), "A");
  write(tpl("ab"), "AB");
  // Three ways to be left out without an error: an extension in capitals, a name that is no valid
  // slug, and another file type.
  write(agent() / "prompts" / "UP.MD", "x");
  write(agent() / "prompts" / "with space.md", "x");
  write(agent() / "prompts" / "notes.txt", "x");
  auto list = pi_prompt_templates_list().value();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].slug, "a");
  EXPECT_EQ(list[1].slug, "ab");
  EXPECT_EQ(list[2].slug, "b");
  EXPECT_EQ(list[0].revision, pi_revision_of("A"));
}

TEST_F(PiFiles, RenameOntoAnExistingSlugChangesNothing) {
  write(tpl("old"), "O");
  write(tpl("taken"), "T");
  // The revision is right for the old template, so the refusal can come only from the target that
  // already exists. Neither file may change.
  auto r = pi_prompt_template_upsert("taken", std::string("old"), pi_revision_of("O"), "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "并发冲突: Pi prompt template changed outside Tallowby: " + tpl("taken").string());
  EXPECT_EQ(read(tpl("old")), "O");
  EXPECT_EQ(read(tpl("taken")), "T");

  // The same call with a free target name moves the template, and the returned revision belongs to
  // the new text "N", not to the moved "O".
  auto moved = pi_prompt_template_upsert("fresh", std::string("old"), pi_revision_of("O"), "N");
  ASSERT_TRUE(moved) << moved.error().display();
  EXPECT_EQ(moved->revision, pi_revision_of("N"));
  EXPECT_FALSE(fs::exists(tpl("old")));
  EXPECT_EQ(read(tpl("fresh")), "N");
}

TEST_F(PiFiles, AFailedWriteAfterTheRenameMovesTheTemplateBack) {
  write(tpl("old"), "O");
  // Replaces the write step with one that fails and leaves the disk alone, so whatever the files
  // look like afterwards is the work of the rename and its undoing.
  const auto failing = [](const fs::path& p, std::string_view) -> Status {
    return fail(AppError::io(p.string(), std::make_error_code(std::errc::is_a_directory)));
  };
  auto r = pi_prompt_template_upsert_with("new", std::string("old"), pi_revision_of("O"), "N",
                                          failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Io);
  EXPECT_EQ(read(tpl("old")), "O");
  EXPECT_FALSE(fs::exists(tpl("new")));

  // Revisions depend on the bytes alone, so the one for "O" still fits after the move there and
  // back. The second delete then finds no file, for which "missing" is the right revision, and
  // reports false.
  EXPECT_TRUE(pi_prompt_template_delete("old", pi_revision_of("O")).value());
  EXPECT_FALSE(pi_prompt_template_delete("old", "missing").value());
}

}  // namespace
}  // namespace tallowby::services::prompts
