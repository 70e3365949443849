// The common configuration snippets: what each tool's snippet keeps, the covers and subtract
// rules under it, the cards' one-time normalisation and the start-up task's settings keys.

#include "services/provider/common_config.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>

#include "core/toml_doc.hpp"
#include "database/dao/settings_keys.hpp"
#include "services/provider/service_fixture.hpp"
#include "tools/all_writers.hpp"
#include "json_text.hpp"

namespace tallowby::services::provider::testing {
namespace {

namespace fs = std::filesystem;

TEST(CommonConfigCovers, JsonListsAreMultisetsAndNumberKindsDiffer) {
  struct Case {
    const char* haystack;
    const char* needle;
    bool covers;
  };
  // Each needle element needs a haystack element of its own, in any order: [1,2] has one 1 and
  // cannot cover [1,1], while [1,2,1] can. List elements are matched by covering, not equality, so
  // {"a":1,"b":2} serves for {"a":1}. An empty object is covered by an object but not by a list.
  const Case cases[] = {
      {R"([1,2,3])", R"([3,1])", true}, {R"([1,2])", R"([1,1])", false},
      {R"([1,2,1])", R"([1,1])", true}, {R"([{"a":1,"b":2}])", R"([{"a":1}])", true},
      {R"(1)", R"(1.0)", false},        {R"(1.0)", R"(1.0)", true},
      {R"(-1)", R"(-1)", true},         {R"({"a":{"b":[1]},"c":2})", R"({"a":{"b":[1]}})", true},
      {R"({"a":1})", R"({})", true},    {R"([])", R"({})", false},
      {R"("x")", R"("x ")", false},     {R"(null)", R"(null)", true},
      {R"(false)", R"(0)", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_value_covers(parse_json(c.haystack), parse_json(c.needle)), c.covers)
        << c.haystack << " / " << c.needle;
  }
}

// A snippet taken from the settings file shares its long lists with the card imported from that
// file: the card's list goes whole, and one that differs at its end keeps only what differs.
TEST(CommonConfigSubtract, ALongListSharedWithTheSnippetGoes) {
  // The size matters. Matching that walks past the already used front of the list for each element
  // would need about 200,000 × 200,000 / 2, or 20 billion, steps and make this test very slow.
  json::Value list = json::Value::array();
  for (int i = 0; i < 200000; ++i) {
    // Padding to seven digits keeps the strings distinct and equally long, so each one has exactly
    // one partner and differs from its neighbours only near its end.
    list.push_back(fmt::format("value {:07}", i));
  }
  json::Value snippet = json::Value::object();
  snippet["l"] = list;
  json::Value target = snippet;
  EXPECT_TRUE(json_value_covers(target, snippet));
  json_subtract(target, snippet);
  EXPECT_EQ(json::dump_compact(target), "{}");

  // The subtraction emptied target but left the snippet as it was, so target can be rebuilt from
  // it. Now "missing" has no partner: covering fails, yet the subtraction still takes out the
  // 200,000 shared elements and passes over the unmatched one.
  target = snippet;
  target["l"].push_back("extra");
  snippet["l"].push_back("missing");
  EXPECT_FALSE(json_value_covers(target, snippet));
  json_subtract(target, snippet);
  EXPECT_EQ(json::dump_compact(target), R"({"l":["extra"]})");
}

TEST(CommonConfigSubtract, JsonTakesOutWhatIsCovered) {
  struct Case {
    const char* target;
    const char* snippet;
    const char* result;  // compact, in the resulting member order
  };
  // In the case with five letters, b takes the second element, a the first and the next b the
  // last, which leaves a and c. Matching is greedy: {"k":1} takes the larger object first, and
  // {"k":1,"x":2} then finds nothing that covers it, so {"k":1} stays. A value that differs in
  // content or kind is left alone.
  const Case cases[] = {
      // The first of two equal elements goes; the other element stays between.
      {R"({"l":["x","y","x"]})", R"({"l":["x"]})", R"({"l":["y","x"]})"},
      {R"({"l":["x"],"k":1})", R"({"l":["x"]})", R"({"k":1})"},
      {R"({"a":"t","b":"u"})", R"({"a":{"x":1},"b":"u"})", R"({"a":"t"})"},
      {R"({"a":"t"})", R"({"a":"other"})", R"({"a":"t"})"},
      {R"({"n":1})", R"({"n":1.0})", R"({"n":1})"},
      // An object left empty goes; the last member takes the removed one's place.
      {R"({"o":{"x":1},"p":2,"q":3})", R"({"o":{"x":1}})", R"({"q":3,"p":2})"},
      {R"({"o":{"x":1,"y":2}})", R"({"o":{"x":1}})", R"({"o":{"y":2}})"},
      // Each snippet element takes the first element left that covers it, in snippet order.
      {R"({"l":["a","b","a","c","b"]})", R"({"l":["b","a","b"]})", R"({"l":["a","c"]})"},
      {R"({"l":[{"k":1,"x":2},{"k":1}]})", R"({"l":[{"k":1},{"k":1,"x":2}]})", R"({"l":[{"k":1}]})"},
      {R"({"l":["a","b"]})", R"({"l":["b","a"]})", R"({})"},
  };
  for (const auto& c : cases) {
    json::Value target = parse_json(c.target);
    json_subtract(target, parse_json(c.snippet));
    // Comparing the dumped text checks the member order as well, which a comparison of values
    // might not.
    EXPECT_EQ(json::dump_compact(target), c.result) << c.target;
  }
}

// A failed parse is recorded with EXPECT, because ASSERT needs a function that returns void. The
// caller then gets an empty document instead of dereferencing an error.
toml::Document doc(std::string_view text) {
  auto parsed = toml::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? std::move(*parsed) : toml::Document{};
}

TEST(CommonConfigCovers, TomlTablesInlineTablesArraysAndDatetimes) {
  struct Case {
    const char* haystack;
    const char* needle;
    bool covers;
  };
  // Tables match whether written inline or under a header. Datetimes match by their parts: the
  // letter case, a space in place of T and trailing zeros of the fraction make no difference. The
  // offset does: Z is not the same as +00:00, and a datetime without an offset does not match one
  // with Z.
  const Case cases[] = {
      {"a = [1, 2, 1]\n", "a = [1, 1]\n", true},
      {"a = [1, 2]\n", "a = [1, 1]\n", false},
      {"n = 1\n", "n = 1.0\n", false},
      {"f = 1.5\n", "f = 1.50\n", true},
      {"[t]\nx = 1\ny = 2\n", "t = { x = 1 }\n", true},
      {"t = { x = 1, y = { z = true } }\n", "[t.y]\nz = true\n", true},
      {"t = { x = 1 }\n", "[t]\nx = 2\n", false},
      {"d = 1979-05-27T07:32:00Z\n", "d = 1979-05-27t07:32:00z\n", true},
      {"d = 1979-05-27T07:32:00Z\n", "d = 1979-05-27 07:32:00Z\n", true},
      {"d = 1979-05-27T07:32:00.500\n", "d = 1979-05-27T07:32:00.5\n", true},
      {"d = 1979-05-27T07:32:00Z\n", "d = 1979-05-27T07:32:00+00:00\n", false},
      {"d = 1979-05-27T07:32:00\n", "d = 1979-05-27T07:32:00Z\n", false},
      {"d = 1979-05-27\n", "d = 1979-05-28\n", false},
      {"d = 07:32:00\n", "d = 07:32:00\n", true},
      {"s = \"x\"\n", "s = 'x'\n", true},
      {"[a]\n", "a = 1\n", false},
  };
  for (const auto& c : cases) {
    const toml::Document h = doc(c.haystack);
    const toml::Document n = doc(c.needle);
    // The covers function works on items, so the two root tables are wrapped first.
    EXPECT_EQ(toml_table_covers(toml::Item(h.root()), toml::Item(n.root())), c.covers)
        << c.haystack << " / " << c.needle;
  }
}

TEST(CommonConfigSubtract, TomlRemovesCoveredKeysAndEmptyTables) {
  struct Case {
    const char* target;
    const char* snippet;
    const char* result;
  };
  // A table that loses its last key goes together with its header, and an emptied inline table or
  // array goes with its key. From [1, 2, 1] the snippet [1] takes just the first 1. An integer is
  // not removed by an equal float.
  const Case cases[] = {
      {"model = \"m\"\n[features]\nx = true\n", "[features]\nx = true\n", "model = \"m\"\n"},
      {"[features]\nx = true\ny = 1\n", "[features]\nx = true\n", "[features]\ny = 1\n"},
      {"a = [1, 2, 1]\n", "a = [1]\n", "a = [2, 1]\n"},
      {"a = [1]\nb = 2\n", "a = [1]\n", "b = 2\n"},
      {"n = 1\n", "n = 1.0\n", "n = 1\n"},
      {"t = { x = 1 }\nk = 0\n", "[t]\nx = 1\n", "k = 0\n"},
      {"d = 1979-05-27T07:32:00Z\n", "d = 1979-05-27t07:32:00z\n", ""},
  };
  for (const auto& c : cases) {
    toml::Document target = doc(c.target);
    const toml::Document snippet = doc(c.snippet);
    toml_subtract(target.root(), snippet.root());
    // The comparison is on the written text, so a leftover header or blank line would fail the
    // case.
    EXPECT_EQ(target.to_string(), c.result) << c.target;
  }
}

TEST(CommonConfigSnippet, ExtractionPerTool) {
  struct Case {
    const char* name;
    AppType app;
    const char* settings;
    const char* snippet;
  };
  // The tools differ in what is left when nothing is shared: Claude keeps an empty env, Gemini and
  // OpenClaw give {}, and Codex gives an empty string. Gemini's snippet is the flat content of env
  // without the env member. For Codex, web_search is dropped when it is "disabled" but kept when
  // it is "live". Kimi gives an empty snippet, not an error.
  const Case cases[] = {
      {"claude keeps shared keys", AppType::Claude,
       R"({"env":{"ANTHROPIC_BASE_URL":"u","ANTHROPIC_AUTH_TOKEN":"t","DISABLE_TELEMETRY":"1"},)"
       R"("model":"opus","permissions":{"allow":["Bash"]}})",
       "{\n  \"env\": {\n    \"DISABLE_TELEMETRY\": \"1\"\n  },\n  \"permissions\": {\n    "
       "\"allow\": [\n      \"Bash\"\n    ]\n  }\n}"},
      {"claude provider-only gives an empty env", AppType::Claude,
       R"({"env":{"ANTHROPIC_BASE_URL":"u"},"model":"opus"})", "{\n  \"env\": {}\n}"},
      {"claude not an object", AppType::Claude, R"([1])", "{}"},
      {"gemini trims and drops provider and blank values", AppType::Gemini,
       R"({"env":{"GEMINI_API_KEY":"k","GOOGLE_GEMINI_BASE_URL":"u","HTTP_PROXY":"  p  ","EMPTY":"  "}})",
       "{\n  \"HTTP_PROXY\": \"p\"\n}"},
      {"gemini nothing shared", AppType::Gemini, R"({"env":{"GEMINI_API_KEY":"k"}})", "{}"},
      {"opencode without options pretty-printed whole", AppType::OpenCode, R"({"npm":"x"})",
       "{\n  \"npm\": \"x\"\n}"},
      {"opencode drops the endpoint", AppType::OpenCode,
       R"({"options":{"apiKey":"k","baseURL":"u","timeout":5}})",
       "{\n  \"options\": {\n    \"timeout\": 5\n  }\n}"},
      {"openclaw text", AppType::OpenClaw, R"("just text")", "\"just text\""},
      {"openclaw endpoint only", AppType::OpenClaw, R"({"apiKey":"k","baseUrl":"u"})", "{}"},
      {"codex provider keys only", AppType::Codex,
       R"({"config":"model_provider = \"a\"\nmodel = \"m\"\n[model_providers.a]\nbase_url = \"u\"\n"})",
       ""},
      {"codex shared keys with blank runs squeezed", AppType::Codex,
       R"({"config":"model = \"m\"\nweb_search = \"disabled\"\napproval_policy = \"never\"\n[agents]\ndefault_subagent_model = \"x\"\n[mcp]\nservers = {}\n\n\n\n[features]\nx = true\n"})",
       "approval_policy = \"never\"\n\n[features]\nx = true"},
      {"codex other web_search stays", AppType::Codex, R"({"config":"web_search = \"live\"\n"})",
       "web_search = \"live\""},
      {"other tool", AppType::Kimi, R"({"a":1})", ""},
  };
  for (const auto& c : cases) {
    auto snippet = extract_common_config_snippet(c.app, parse_json(c.settings));
    ASSERT_TRUE(snippet) << c.name << ": " << snippet.error().display();
    EXPECT_EQ(*snippet, c.snippet) << c.name;
  }
  // The Codex configuration is TOML held in a JSON string, so the settings parse as JSON and the
  // error comes from the inner text. Only the prefix is checked, as the rest is the parser's
  // wording.
  auto bad = extract_common_config_snippet(AppType::Codex, parse_json(R"({"config":"[broken"})"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text.starts_with("TOML parse error: ")) << bad.error().text;
}

TEST(CommonConfigRemove, PerToolAndItsFailures) {
  // Removal goes down to single members: env loses A and keeps B, and x, which the snippet does
  // not name, stays.
  auto removed = remove_common_config(AppType::Claude, parse_json(R"({"env":{"A":"1","B":"2"},"x":1})"),
                                      R"({"env":{"A":"1"}})");
  ASSERT_TRUE(removed);
  EXPECT_EQ(json::dump_compact(*removed), R"({"env":{"B":"2"},"x":1})");

  // Settings without a config member are treated as empty text, and the result then gains an empty
  // config.
  removed = remove_common_config(AppType::Codex, parse_json(R"({"auth":{}})"), "x = 1\n");
  ASSERT_TRUE(removed);
  EXPECT_EQ(json::dump_compact(*removed), R"({"auth":{},"config":""})");

  // The Gemini snippet has no env level, so it is taken out of the card's env and not out of the
  // settings root.
  removed =
      remove_common_config(AppType::Gemini, parse_json(R"({"env":{"P":"1","K":"k"}})"), R"({"P":"1"})");
  ASSERT_TRUE(removed);
  EXPECT_EQ(json::dump_compact(*removed), R"({"env":{"K":"k"}})");

  // A blank snippet returns the settings as they were instead of failing to parse, and so does a
  // tool without common configuration support, even with a valid snippet.
  const json::Value kept = parse_json(R"({"env":{"A":"1"}})");
  EXPECT_TRUE(json::equal(*remove_common_config(AppType::Claude, kept, "  "), kept));
  EXPECT_TRUE(json::equal(*remove_common_config(AppType::Kimi, kept, R"({"env":{}})"), kept));

  struct Bad {
    AppType app;
    const char* settings;
    const char* snippet;
    const char* prefix;
  };
  // Claude and Gemini snippets are read as JSON, Codex ones as TOML. The two Codex rows differ in
  // which side is broken, first the card and then the snippet, and each has its own message so a
  // user can tell which text to correct.
  for (const auto& c : {Bad{AppType::Claude, "{}", "{", "Invalid Claude common config: "},
                        Bad{AppType::Gemini, "{}", "[", "Invalid Gemini common config: "},
                        Bad{AppType::Codex, R"({"config":"["})", "x = 1",
                            "Invalid Codex config.toml while removing common config: "},
                        Bad{AppType::Codex, "{}", "[", "Invalid Codex common config snippet: "}}) {
    auto r = remove_common_config(c.app, parse_json(c.settings), c.snippet);
    ASSERT_FALSE(r) << c.prefix;
    EXPECT_TRUE(r.error().text.starts_with(c.prefix)) << r.error().text;
  }
}

TEST(CommonConfigUse, FlagFirstThenTheSettings) {
  // The metadata is created only when a flag is given, so nullopt stands for a card on which no
  // choice was ever stored.
  auto with = [](const char* settings, std::optional<bool> enabled) {
    Provider p;
    p.id = "p";
    p.settings_config = parse_json(settings);
    if (enabled) {
      p.meta.emplace().common_config_enabled = enabled;
    }
    return p;
  };
  const std::optional<std::string> claude = R"({"permissions":{"allow":["Bash"]}})";
  const char* holds = R"({"permissions":{"allow":["Bash","Read"]}})";
  // Without a flag the settings decide: the card allows Bash and Read and so covers the snippet's
  // Bash. A stored flag comes first in both directions, with false beating settings that match and
  // true beating settings that lack the snippet.
  EXPECT_TRUE(provider_uses_common_config(AppType::Claude, with(holds, std::nullopt), claude));
  EXPECT_FALSE(provider_uses_common_config(AppType::Claude, with(holds, false), claude));
  EXPECT_TRUE(provider_uses_common_config(AppType::Claude, with("{}", true), claude));
  // A blank snippet gives false even with the flag set, as there is nothing to apply.
  EXPECT_FALSE(provider_uses_common_config(AppType::Claude, with("{}", true), "  "));
  // This snippet is valid JSON but a list, and a snippet that is not an object does not count as
  // used.
  EXPECT_FALSE(provider_uses_common_config(AppType::Claude, with(holds, std::nullopt), "[1]"));
  EXPECT_TRUE(provider_uses_common_config(
      AppType::Codex, with(R"({"config":"a = 1\n[t]\nx = 2\n"})", std::nullopt), "t = { x = 2 }"));
  EXPECT_FALSE(provider_uses_common_config(AppType::Codex, with(R"({"config":" "})", std::nullopt),
                                           "a = 1"));
  EXPECT_TRUE(provider_uses_common_config(
      AppType::Gemini, with(R"({"env":{"P":"1","K":"k"}})", std::nullopt), R"({"P":"1"})"));
  EXPECT_FALSE(provider_uses_common_config(AppType::Gemini, with(R"({"config":{}})", std::nullopt),
                                           R"({"P":"1"})"));
  // An empty object would cover an empty snippet, so the false here comes from the tool: OpenCode
  // settings are not examined for a snippet.
  EXPECT_FALSE(provider_uses_common_config(AppType::OpenCode, with("{}", std::nullopt), "{}"));
}

TEST(GeminiScrubAudit, NamesTheRemovedVariables) {
  Provider own;
  own.settings_config = parse_json(R"({"env":{"A":"1","B":"2","C":"3"}})");
  Provider no_env;
  no_env.settings_config = parse_json("{}");
  // The first two rows share one original card. Removed names are those in the original env and
  // not in the scrubbed one, so a result without env lists A, B and C. An original without env
  // gives an empty list, but still an entry.
  const GeminiScrubbedCard cards[] = {
      {&own, "one", parse_json(R"({"env":{"B":"2"}})")},
      {&own, "two", parse_json("{}")},
      {&no_env, "three", parse_json(R"({"env":{}})")},
  };
  // Starts with an unrelated value to show that entries are appended, one for each card in the
  // order given: one plus three makes four.
  std::vector<json::Value> out{parse_json("0")};
  gemini_scrub_audit_entries(cards, out);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(json::dump_compact(out[1]), R"({"id":"one","removedKeys":["A","C"]})");
  EXPECT_EQ(json::dump_compact(out[2]), R"({"id":"two","removedKeys":["A","B","C"]})");
  EXPECT_EQ(json::dump_compact(out[3]), R"({"id":"three","removedKeys":[]})");
}

// ---- the cards' normalisation and the start-up task ------------------------------------------

class CommonConfigStartup : public ServiceTest {
 protected:
  // Binary mode keeps the newlines as written on every platform.
  void put(const fs::path& rel, std::string_view text) {
    fs::create_directories((home() / rel).parent_path());
    std::ofstream(home() / rel, std::ios::binary) << text;
  }
  // Builds a new writer table for each call, so a second run in a test depends on what the
  // database and the home directory hold, not on state kept from the first.
  void run() {
    auto_extract_common_config_snippets(
        ctx().db, tools::make_tool_writer_table({.db = ctx().db,
                                                 .home = home(),
                                                 .app_dir = live::home_app_dir(),
                                                 .settings = nullptr}));
  }
  // The outer result is dereferenced unchecked. The optional inside it tells a missing snippet,
  // nullopt, from a stored one, even an empty one.
  std::optional<std::string> snippet(AppType app) {
    return *database::dao::get_common_config(ctx().db, app);
  }
};

TEST_F(CommonConfigStartup, FillsMissingSnippetsAndRespectsTheMarkers) {
  // The token belongs to the provider and is left out of the snippet, so env ends up empty while
  // theme is kept.
  put(".claude/settings.json", R"({"env":{"ANTHROPIC_AUTH_TOKEN":"t"},"theme":"dark"})");
  put(".gemini/.env", "GEMINI_API_KEY=PROXY_MANAGED\nHTTP_PROXY=p\n");
  put(".codex/config.toml", "approval_policy = \"never\"\n");
  // The live file would give approval_policy, so finding "kept = 1" after the run shows that a
  // stored snippet is not overwritten.
  ASSERT_TRUE(database::dao::set_common_config(ctx().db, AppType::Codex, "kept = 1"));
  // There is a live file to extract from, so the cleared marker set next is what keeps the snippet
  // missing.
  put(".config/opencode/opencode.json", R"({"$schema":"s"})");
  ASSERT_TRUE(database::dao::set_common_config_cleared(ctx().db, AppType::OpenCode, true));

  run();
  // Extracted from the live file, its cleared marker deleted.
  EXPECT_EQ(snippet(AppType::Claude), "{\n  \"env\": {},\n  \"theme\": \"dark\"\n}");
  EXPECT_EQ(*database::dao::is_common_config_cleared(ctx().db, AppType::Claude), false);
  // Taken over by the proxy, already stored, cleared by the user: untouched.
  EXPECT_EQ(snippet(AppType::Gemini), std::nullopt);
  EXPECT_EQ(snippet(AppType::Codex), "kept = 1");
  EXPECT_EQ(snippet(AppType::OpenCode), std::nullopt);
  // No card was stored in this test, yet the migration is marked as done, so later starts skip it.
  EXPECT_TRUE(*database::dao::is_legacy_common_config_migrated(ctx().db));
}

TEST_F(CommonConfigStartup, LegacyCardsAreNormalisedOnce) {
  // The snippet has to be stored before the run, because the cards are judged against it.
  ASSERT_TRUE(database::dao::set_common_config(ctx().db, AppType::Claude,
                                               R"({"permissions":{"allow":["Bash"]}})"));
  Provider holds = card("holds");
  holds.settings_config = parse_json(R"({"env":{"K":"1"},"permissions":{"allow":["Bash"]}})");
  Provider other = card("other");
  Provider decided = card("decided");
  // Has the same settings as holds but an explicit false. It would match the snippet, so its
  // staying unchanged shows that a stored choice is respected.
  decided.settings_config = holds.settings_config;
  decided.meta.emplace().common_config_enabled = false;
  store(AppType::Claude, holds);
  store(AppType::Claude, other);
  store(AppType::Claude, decided);

  run();
  auto normalised = row(AppType::Claude, "holds");
  // The matching card gets the flag and loses the shared part in the same step. Its permissions
  // now come from the snippet, and the env it alone has remains.
  EXPECT_EQ(normalised->meta->common_config_enabled, true);
  EXPECT_EQ(json::dump_compact(normalised->settings_config), R"({"env":{"K":"1"}})");
  auto other_row = row(AppType::Claude, "other");
  // A card that does not match may have no metadata at all or metadata without the flag; both mean
  // undecided.
  EXPECT_TRUE(!other_row->meta || !other_row->meta->common_config_enabled);
  EXPECT_EQ(row(AppType::Claude, "decided")->settings_config, decided.settings_config);

  // With the flag stored the normalisation does not run again.
  store(AppType::Claude, holds);
  // The card was just put back in its old form and would match again, so its missing flag
  // afterwards shows that the cards were skipped.
  run();
  auto again = row(AppType::Claude, "holds");
  EXPECT_TRUE(!again->meta || !again->meta->common_config_enabled);
  // Resetting the marker makes the next run normalise the card, which confirms that the marker
  // alone had held it back.
  ASSERT_TRUE(database::dao::set_legacy_common_config_migrated(ctx().db, false));
  run();
  EXPECT_EQ(row(AppType::Claude, "holds")->meta->common_config_enabled, true);
}

TEST_F(CommonConfigStartup, SnippetOfTheCurrentCard) {
  // Has to come before a card is made current: the error is about the missing selection, not about
  // the content of a card.
  auto none = extract_current_common_config_snippet(ctx(), AppType::Gemini);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "No current provider");

  Provider current = card("cur");
  // This test writes no live file, so the snippet must come from the current card's settings.
  // GEMINI_API_KEY belongs to the provider and is dropped, which leaves HTTP_PROXY.
  current.settings_config = parse_json(R"({"env":{"GEMINI_API_KEY":"k","HTTP_PROXY":"p"}})");
  store(AppType::Gemini, current);
  make_current(AppType::Gemini, "cur");
  auto snippet = extract_current_common_config_snippet(ctx(), AppType::Gemini);
  ASSERT_TRUE(snippet) << snippet.error().display();
  EXPECT_EQ(*snippet, "{\n  \"HTTP_PROXY\": \"p\"\n}");
}

}  // namespace
}  // namespace tallowby::services::provider::testing
