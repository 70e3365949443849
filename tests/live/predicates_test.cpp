/*
 * Pins the exact answers of the predicates and text helpers in live/predicates.hpp, mostly through
 * tables of an input and its expected result. The loops use EXPECT checks, so one bad row doesn't
 * hide the rows after it. Where an answer depends on the disk, a test builds its own temporary
 * folder with real files and symlinks. The tests share no state and can run in any order.
 */
#include "live/predicates.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>

#include "core/json.hpp"
#include "core/scoped_temp_home.hpp"

namespace tallowby::live {
namespace {

TEST(Predicates, PathEquality) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // Separators and the case of the drive letter are folded, while the case of other letters
  // counts. Doubled slashes, an inner "." and a trailing slash drop out, but a leading "./" and
  // any ".." stay: "/a/../b" is not "/b", since a could be a symlink and only the disk can resolve
  // that. The "\\?\" prefix also stays part of the path.
  const Case cases[] = {
      {"C:/Users/me/.pi", "C:\\Users\\me\\.pi", true},
      {"c:\\x", "C:\\x", true},
      {"C:\\Users", "C:\\users", false},
      {"/a//b/./c/", "/a/b/c", true},
      {"./a", "a", false},
      {"/a/../b", "/b", false},
      {"/a", "a", false},
      {"\\\\?\\C:\\x", "C:\\x", false},
      {"\\\\?\\C:\\x", "\\\\?\\c:\\x", true},
      {"\\\\server\\share\\x", "//server/share/x", true},
      {"\\\\server\\share\\x", "\\\\Server\\share\\x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(paths_equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;
  }
}

TEST(Predicates, AnyCanonicalPathIn) {
  // Relies on the folder not existing, so there is no canonical form to use and the two spellings
  // must still match.
  EXPECT_TRUE(any_canonical_path_in({"C:/no/such/dir"}, {"C:\\no\\such\\dir"}));
  EXPECT_FALSE(any_canonical_path_in({}, {"/x"}));
  EXPECT_FALSE(any_canonical_path_in({"/x"}, {}));

  // The process id keeps test binaries that run at the same time out of each other's folder.
  const auto base =
      std::filesystem::temp_directory_path() / ("tallowby-pred-" + std::to_string(::getpid()));
  std::filesystem::create_directories(base / "real");
  std::filesystem::create_symlink(base / "real", base / "link");
  // Needed because the temp directory may itself lie behind a symlink; base / "real" could then
  // differ from the candidate's canonical form.
  const auto canon = std::filesystem::canonical(base / "real");
  // An existing candidate is compared in canonical form only.
  EXPECT_TRUE(any_canonical_path_in({base / "link"}, {canon}));
  // Even the identical path fails: the candidate resolves to real while the listed path stays
  // link. The second list must therefore hold canonical paths already.
  EXPECT_FALSE(any_canonical_path_in({base / "link"}, {base / "link"}));
  EXPECT_TRUE(any_canonical_path_in({base / "real" / ".." / "real"}, {canon}));
  std::filesystem::remove_all(base);
}

TEST(Predicates, ClientVersions) {
  struct Case {
    const char* text;
    std::optional<std::string> kept;
  };
  // 65 characters and otherwise well formed, so only its length can get it refused. The table
  // keeps a pointer into this string, which must outlive it.
  const std::string long_version = "1." + std::string(63, '1');
  // Accepted texts come back trimmed. One number is enough ("2+build"), but a "v" prefix, an empty
  // part as in "1..2", a leading "-" and the all-zero version give none.
  const Case cases[] = {
      {"  0.42.1 \n", "0.42.1"}, {"1.2.3-beta.1", "1.2.3-beta.1"},
      {"2+build", "2+build"},    {"v1.2.3", std::nullopt},
      {"0.0.0", std::nullopt},   {"1..2", std::nullopt},
      {"", std::nullopt},        {long_version.c_str(), std::nullopt},
      {"-1", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keep_valid_client_version(c.text), c.kept) << c.text;
  }

  std::deque<std::string> list = {"", "  word ", " 1.0.1 ", "2.0"};
  // Takes entries off the front until one is valid: "" and "  word " are dropped on the way, and "
  // 1.0.1 " is returned trimmed.
  EXPECT_EQ(next_valid_client_version(list), "1.0.1");
  EXPECT_EQ(next_valid_client_version(list), "2.0");
  EXPECT_EQ(next_valid_client_version(list), std::nullopt);
  EXPECT_TRUE(list.empty());
}

TEST(Predicates, IsNotToolResult) {
  struct Case {
    const char* json;
    bool expected;
  };
  // Only an object whose type is exactly the string "tool_result" gives false. Other case, a
  // leading space, a missing or numeric type and values that aren't objects all count as something
  // else.
  const Case cases[] = {
      {R"({"type":"tool_result","content":"x"})", false},
      {R"({"type":"tool_use"})", true},
      {R"({"type":"Tool_Result"})", true},
      {R"({"type":" tool_result"})", true},
      {R"({"type":1})", true},
      {R"("tool_result")", true},
      {"{}", true},
      {"null", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_not_tool_result(*json::parse(c.json)), c.expected) << c.json;
  }
}

TEST(Predicates, UrlHost) {
  struct Case {
    const char* url;
    const char* host;
  };
  // In the first row the spaces, scheme, user info, port and path go, then the final dot, and the
  // rest is lowercased. Brackets protect the colons of an IPv6 address and are themselves removed.
  const Case cases[] = {
      {"  HTTPS://user:pw@Api.Example.COM.:8443/v1?x=1  ", "api.example.com"},
      {"[2001:db8::1]:443", "2001:db8::1"},
      {"https://[2001:DB8::1]:443/path", "2001:db8::1"},
      {"api.example.com/v1/chat", "api.example.com"},
      // A scheme starts with a letter: otherwise the text is cut at its first ":".
      {"1http://host:80/x", "1http"},
      {"1a://host", "1a"},
      {"://Host.example/x", ""},
      {"+a://host", "+a"},
      {"a1+.-://Host", "host"},
      {"a b://host/x", "a b"},
      {"", ""},
      {"https:///path", ""},
      {"host#frag", "host"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(url_host(c.url), c.host) << c.url;
  }
}

TEST(Predicates, ChatCompletionsNames) {
  // Outer spaces and case are ignored and "-" works like "_", but an inner space doesn't, and
  // "openai" alone is not enough.
  for (const char* yes : {" OpenAI-Chat ", "chat", "CHAT_COMPLETIONS", "chat-completions",
                          "openai_chat", "openai_chat_completions"}) {
    EXPECT_TRUE(is_chat_completions_format(yes)) << yes;
  }
  for (const char* no : {"openai", "openai_responses", "chat completions", ""}) {
    EXPECT_FALSE(is_chat_completions_format(no)) << no;
  }
}

TEST(Predicates, DshSurfacesListWebAndDesktopAlwaysAndOthersWhenPresent) {
  tallowby::testing::TempDir dir;
  const auto home = dir.path();
  auto p = [&](const char* s) { return home / "profiles" / s / "cordis.patch.yml"; };
  // Nothing has been created yet, so these two are listed without their files existing.
  EXPECT_EQ(dsh_all_surfaces(home), (std::vector<std::filesystem::path>{p("web"), p("desktop")}));
  std::filesystem::create_directories(p("web").parent_path());
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // lookup.
  std::ofstream(p("web")) << "[]\n";
  std::filesystem::create_directories(p("acp").parent_path());
  std::ofstream(p("acp")) << "[]\n";
  // headless is a link to web's folder: listed once, as web.
  std::filesystem::create_directories(home / "profiles");
  std::filesystem::create_directory_symlink(home / "profiles" / "web",
                                            home / "profiles" / "headless");
  EXPECT_EQ(dsh_all_surfaces(home),
            (std::vector<std::filesystem::path>{p("web"), p("desktop"), p("acp")}));
}

TEST(Predicates, HelpersOfOtherSubsystems) {
  // Strings are trimmed and dropped when blank; other values become compact JSON, null included.
  // Eight inputs thus give six texts.
  EXPECT_EQ(json_values_as_texts({json::Value(" word "), json::Value(""), json::Value("  "),
                                  json::Value(1), json::Value(true), json::Value(),
                                  *json::parse(R"({"a": [1, 2]})"), *json::parse("[1, 2]")}),
            (std::vector<std::string>{"word", "1", "true", "null", R"({"a":[1,2]})", "[1,2]"}));

  EXPECT_EQ(gateway_header_entry(" X-Team ", json::Value(" blue ")),
            std::make_pair(std::string("X-Team"), std::string("blue")));
  for (const auto& value :
       {json::Value("v"), json::Value(" "), json::Value(3), json::Value(true)}) {
    // Only "v" is a usable value, so it gets the blank name; the others get the good name "X" and
    // must fail on their value alone.
    const bool blank_name = value.is_string() && value == "v";
    EXPECT_FALSE(gateway_header_entry(blank_name ? " " : "X", value)) << value.dump();
  }

  using Pair = std::optional<std::pair<std::string, std::string>>;
  EXPECT_TRUE(is_codex_executable(Pair({"1.2.3", "bin/codex.exe"})));
  EXPECT_TRUE(is_codex_executable(Pair({"r", "codex"})));
  // One flaw per row: empty first part, backslash, trailing space, capital letter, no pair at all.
  for (const Pair& pair : {Pair({"", "codex"}), Pair({"r", "bin\\codex"}), Pair({"r", "codex "}),
                           Pair({"r", "Codex"}), Pair()}) {
    EXPECT_FALSE(is_codex_executable(pair));
  }
}

TEST(Predicates, FileTextEqualsIgnoresCrLf) {
  tallowby::testing::TempDir dir;
  auto write = [&](const char* name, std::string_view bytes) {
    // Binary mode keeps the bytes as given; text mode on Windows would turn "\n" into "\r\n".
    std::ofstream(dir.path() / name, std::ios::binary) << bytes;
    return dir.path() / name;
  };
  EXPECT_TRUE(file_text_equals(write("crlf", "a\r\nb\r\n"), "a\nb\n"));
  EXPECT_FALSE(file_text_equals(write("no-end", "a"), "a\n"));
  // Each "\r\n" in the file is folded once, so "a\r\r\n" becomes "a\r\n" and not "a\n". The text
  // passed in is not folded.
  EXPECT_TRUE(file_text_equals(write("crcrlf", "a\r\r\n"), "a\r\n"));
  // The byte 0xFF can't occur in UTF-8, so the file equals nothing, not even the same bytes.
  EXPECT_FALSE(file_text_equals(write("bad", "\xff"), "\xff"));
  // A path that can't be read as a file is not the same as an empty file.
  EXPECT_FALSE(file_text_equals(dir.path() / "missing", ""));
  EXPECT_FALSE(file_text_equals(dir.path(), ""));
}

}  // namespace
}  // namespace tallowby::live
