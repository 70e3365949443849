// The sections of the legacy multi-app configuration: MCP servers, prompts, skills and common
// snippets, read as part of the whole file and written back.

#include <gtest/gtest.h>

#include <string>

#include "app/legacy_config.hpp"

namespace tallowby::app {
namespace {

// The parse result is used without a check, so callers must pass valid JSON. What is under test is
// the record reader.
models::ReadResult<MultiAppConfig> read_doc(const std::string& text) {
  return multi_app_config_from_value(*json::parse(text));
}

// Reads the whole document, writes it back and returns one section as compact text, which makes
// key order part of the comparison. If reading fails, the failure is reported with the input and
// the result is empty.
std::string section(const std::string& key, const std::string& text) {
  auto c = read_doc(text);
  EXPECT_TRUE(c) << text << ": " << (c ? "" : c.error().message);
  return c ? json::dump_compact(multi_app_config_to_value(*c)[key]) : std::string();
}

TEST(LegacySections, ReadingRules) {
  struct Case {
    const char* doc;
    const char* error;
  };
  // An empty error means the document reads, `*` accepts any failure, and other text must equal
  // the message exactly. The spellings `claudeDesktop`, `claude_desktop` and `claude-desktop` name
  // one field, so two of them together count as a duplicate. A section may also be an array, whose
  // elements are taken by position.
  const Case cases[] = {
      {R"({"mcp":{"servers":{"fs":{"id":"fs","name":"Files","server":{},"apps":{}}}}})", ""},
      {R"({"mcp":{"servers":{"fs":{"id":"fs","name":"Files","server":{}}}}})",
       "missing field `apps`"},
      {R"({"mcp":{"servers":null}})", ""},
      {R"({"mcp":{"claudeDesktop":{},"claude_desktop":{}}})", "duplicate field `claude-desktop`"},
      {R"({"mcp":{"claude-desktop":{},"claudeDesktop":{}}})", "duplicate field `claude-desktop`"},
      {R"({"mcp":[null]})", ""},
      {R"({"prompts":{"claude":{"prompts":{"p1":{"id":"p1","name":"A"}}}}})",
       "missing field `content`"},
      {R"({"prompts":{"claudeDesktop":{"prompts":{}}}})", ""},
      {R"({"skills":{"repos":[]}})", "missing field `skills`"},
      {R"({"skills":{"skills":{},"repos":[]}})", ""},
      {R"({"skills":{"skills":{"x":{"installed":true,"installedAt":"yesterday"}},"repos":[]}})",
       "*"},
      {R"({"common_config_snippets":["a"]})", ""},
      {R"({"notes":"text"})", "invalid type: string \"text\", expected struct ProviderManager"},
  };
  for (const auto& c : cases) {
    auto r = read_doc(c.doc);
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(r) << c.doc << ": " << (r ? "" : r.error().message);
    } else if (std::string(c.error) == "*") {
      EXPECT_FALSE(r) << c.doc;
    } else {
      // Has to stop the test here, because the next line asks for an error that a successful read
      // does not have.
      ASSERT_FALSE(r) << c.doc;
      EXPECT_EQ(r.error().message, c.error) << c.doc;
    }
  }
}

TEST(LegacySections, WrittenForms) {
  // An empty `apps` object is written with all 17 flags set to false, in a fixed order.
  EXPECT_EQ(
      section("mcp",
              R"({"mcp":{"servers":{"fs":{"id":"fs","name":"Files","server":{},"apps":{}}}}})"),
      R"({"servers":{"fs":{"id":"fs","name":"Files","server":{},"apps":{"mcode":false,)"
      R"("kimi":false,"dsh":false,"workbuddy":false,"agy":false,"copilot":false,)"
      R"("codebuddy":false,"zcode":false,"qoder":false,"claude":false,"codex":false,)"
      R"("gemini":false,"grokbuild":false,"opencode":false,"hermes":false,"pi":false,)"
      R"("omp":false}}}})");
  // Without a unified list in the input no `servers` key is written, so the older layout can still
  // be recognised after a round trip.
  EXPECT_EQ(section("mcp", R"({"mcp":{"claude":{"servers":{"fs":{"command":"npx"}}}}})"),
            R"({"claude":{"servers":{"fs":{"command":"npx"}}}})");
  // The underscore spelling is accepted on reading but written with the hyphen. Entries in a
  // per-tool section are carried through unexamined, so even the number 1 survives.
  EXPECT_EQ(section("mcp", R"({"mcp":{"claude_desktop":{"servers":{"a":1}}}})"),
            R"({"claude-desktop":{"servers":{"a":1}}})");
  // A null snippet counts as not set and disappears.
  EXPECT_EQ(section("common_config_snippets", R"({"common_config_snippets":{"claude":null}})"),
            "{}");
  // A prompt without `enabled` is written as not enabled, and the tools without prompts still get
  // their empty sections.
  EXPECT_EQ(
      section("prompts",
              R"({"prompts":{"claude":{"prompts":{"p1":{"id":"p1","name":"A","content":"x"}}}}})"),
      R"({"claude":{"prompts":{"p1":{"id":"p1","name":"A","content":"x","enabled":false}}},)"
      R"("claude-desktop":{"prompts":{}},"codex":{"prompts":{}},"gemini":{"prompts":{}},)"
      R"("grokbuild":{"prompts":{}},"opencode":{"prompts":{}},"openclaw":{"prompts":{}},)"
      R"("hermes":{"prompts":{}}})");
  // The install time is converted to UTC when written: 08:30 at +02:00 becomes 06:30Z.
  EXPECT_EQ(
      section(
          "skills",
          R"({"skills":{"skills":{"x":{"installed":true,"installedAt":"2025-01-31T08:30:00+02:00"}},"repos":[]}})"),
      R"({"skills":{"x":{"installed":true,"installedAt":"2025-01-31T06:30:00Z"}},"repos":[]})");
}

}  // namespace
}  // namespace tallowby::app
