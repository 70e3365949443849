/*
 * Exercises two things against real files and process variables: saving an edited JSONC document,
 * and resolving a string that is one whole ${NAME} placeholder. The save tests parse a text into a
 * document, pass it with a new root and a path to save_jsonc_document, and then look at what is on
 * disk. Where the file already exists, the document is parsed from the same text that was written,
 * because the expected bytes are a minimal edit of it.
 */
#include "tools/env_placeholders.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "core/scoped_temp_home.hpp"

namespace tallowby::tools {
namespace {

namespace fs = std::filesystem;
using tallowby::testing::read_file;
using tallowby::testing::ScopedEnv;
using tallowby::testing::TempDir;

// Bad JSON records a failure that shows the text, then yields a default value so the helper can
// still return.
json::Value J(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// Binary mode keeps "\r\n" and "\n" as given, which the byte comparisons below rely on. Parent
// folders are not created here.
void write(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// The kind must match the root of the text: "[1]" needs JsoncRootKind::Array. The parsed document
// is moved out of the result, and a failed parse leaves an empty one.
live::JsoncDocument open(std::string_view text,
                         live::JsoncRootKind kind = live::JsoncRootKind::Object) {
  auto doc = live::jsonc_parse_document(text, kind);
  EXPECT_TRUE(doc) << text;
  return doc ? std::move(*doc) : live::JsoncDocument{};
}

TEST(SaveJsoncDocument, UnchangedRootLeavesTheFileUntouched) {
  TempDir dir;
  const fs::path file = dir.path() / "settings.json";
  const std::string text = "{\n  // model\n  \"model\": \"x\",\n  \"n\": 1\n}\n";
  write(file, text);
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  const auto inode = before.st_ino;

  auto doc = open(text);
  ASSERT_TRUE(save_jsonc_document(file, doc, J(R"({"model": "x", "n": 1})")));
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, inode);  // an atomic write would have replaced the inode
  // Rewriting in place would keep the inode, so the modification time is compared as well, down to
  // the nanoseconds.
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(read_file(file), text);
}

TEST(SaveJsoncDocument, WritesOnlyTheChangedTextAndKeepsLineEnds) {
  struct Case {
    const char* name;
    std::string text;
    const char* new_root;
    std::string expected;
  };
  // In the first case [1,2] and [1, 2] are equal values, so the file keeps its own spelling and
  // only "a" becomes "b". In the second, adding b puts a comma after 1 and starts a new line with
  // "\r\n" and the two-space indent of its neighbour.
  const Case cases[] = {
      {"one member changes, comments and layout stay",
       "{\n  // chosen model\n  \"model\": \"a\", /* keep */\n    \"other\": [1,2]\n}\n",
       R"({"model": "b", "other": [1, 2]})",
       "{\n  // chosen model\n  \"model\": \"b\", /* keep */\n    \"other\": [1,2]\n}\n"},
      {"added lines follow the file's CRLF", "{\r\n  // c\r\n  \"a\": 1\r\n}",
       R"({"a": 1, "b": true})", "{\r\n  // c\r\n  \"a\": 1,\r\n  \"b\": true\r\n}"},
      {"added lines use LF in an LF file", "{\n  \"a\": 1\n}", R"({"a": 1, "b": true})",
       "{\n  \"a\": 1,\n  \"b\": true\n}"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path file = dir.path() / "settings.json";
    write(file, c.text);
    auto doc = open(c.text);
    ASSERT_TRUE(save_jsonc_document(file, doc, J(c.new_root))) << c.name;
    EXPECT_EQ(read_file(file), c.expected) << c.name;
  }
}

TEST(SaveJsoncDocument, RootOfTheWrongKindIsRefusedBeforeAnyWrite) {
  struct Case {
    const char* text;
    live::JsoncRootKind kind;
    const char* new_root;
    const char* message;
  };
  const Case cases[] = {
      {"{\"a\": 1}", live::JsoncRootKind::Object, "[1]", "JSONC config root must be a JSON object"},
      {"[1]", live::JsoncRootKind::Array, R"({"a": 1})", "JSONC config root must be a JSON array"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path file = dir.path() / "config.json";
    write(file, c.text);
    // The document itself opens cleanly with its own kind, so the refusal can only come from the
    // new root.
    auto doc = open(c.text, c.kind);
    auto st = save_jsonc_document(file, doc, J(c.new_root));
    ASSERT_FALSE(st) << c.text;
    EXPECT_EQ(st.error().kind, ErrorKind::Config);
    EXPECT_EQ(st.error().text, c.message);
    EXPECT_EQ(read_file(file), c.text);
  }
}

TEST(SaveJsoncDocument, CreatesAMissingFileWhenTheNewRootDiffers) {
  TempDir dir;
  // The "sub" folder does not exist yet, so the save has to create it along with the file.
  const fs::path file = dir.path() / "sub" / "settings.json";
  auto doc = open("{}");
  ASSERT_TRUE(save_jsonc_document(file, doc, J(R"({"a": 1})")));
  // The result is compared as parsed JSON, which leaves the layout of a new file open.
  auto back = json::parse(read_file(file));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, J(R"({"a": 1})"));
}

TEST(ResolveEnvPlaceholder, Table) {
  ScopedEnv set("EXAMPLE_BASE_URL", std::string("https://example.test/v1"));
  ScopedEnv unset("EXAMPLE_UNSET_VARIABLE", std::nullopt);
  ScopedEnv empty("EXAMPLE_EMPTY", std::string(""));
  // The byte 0xff cannot occur in UTF-8, so this value resolves to "" just like an unset or empty
  // variable.
  ScopedEnv bad_utf8("EXAMPLE_BAD_UTF8", std::string("ab\xff"));
  ScopedEnv utf8("EXAMPLE_UTF8", std::string("κλειδί"));
  struct Case {
    const char* input;
    const char* expected;
  };
  // A placeholder must span the whole input: one leading word or one trailing space makes it
  // literal text, returned unchanged. Once the "${" and "}" are in place, a name that is empty or
  // contains "=" gives "" and not the original text.
  const Case cases[] = {
      {"${EXAMPLE_BASE_URL}", "https://example.test/v1"},
      {"${EXAMPLE_UNSET_VARIABLE}", ""},
      {"${EXAMPLE_EMPTY}", ""},
      {"${EXAMPLE_BAD_UTF8}", ""},
      {"${EXAMPLE_UTF8}", "κλειδί"},
      {"${}", ""},
      {"${A=B}", ""},
      {"", ""},
      {"${", "${"},
      {"$EXAMPLE_BASE_URL", "$EXAMPLE_BASE_URL"},
      {"${EXAMPLE_BASE_URL", "${EXAMPLE_BASE_URL"},
      {"prefix ${EXAMPLE_BASE_URL}", "prefix ${EXAMPLE_BASE_URL}"},
      {"${EXAMPLE_BASE_URL} ", "${EXAMPLE_BASE_URL} "},
      {"sk-plain-key", "sk-plain-key"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_env_placeholder(c.input), c.expected) << c.input;
  }
}

}  // namespace
}  // namespace tallowby::tools
