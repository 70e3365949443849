// Small routines of the tools' readers and writers that other subsystems apply: the provider's
// own configuration keys, Claude Desktop's own library entry, the Antigravity default-model sort
// key, the Claude env members a provider's edits blank, the cached-token sum and the model id
// cleaning of the session readers, ZCode's model rules and the Grok Build model a link carries.

#include <gtest/gtest.h>

#include <algorithm>

#include "core/json.hpp"
#include "core/toml_doc.hpp"
#include "tools/antigravity/config.hpp"
#include "tools/antigravity/gateway.hpp"
#include "tools/claude_code/provider_settings.hpp"
#include "tools/claude_desktop/config.hpp"
#include "tools/gemini/gemini_config.hpp"
#include "tools/grok/linked_model.hpp"
#include "tools/provider_data.hpp"
#include "tools/zcode/zcode_config.hpp"

namespace tallowby::tools {
namespace {

// The parse result is dereferenced unchecked, so each literal handed to this helper must be valid
// JSON.
json::Value j(const char* text) { return *json::parse(text); }

// Each key goes through all four predicates, so a row also pins which lists must not claim it.
// Matching is case-sensitive: "ANTHROPIC_" alone already matches as a prefix, while
// "anthropic_base_url" and "Gateway" match nothing. The skip keys need both ends:
// CLAUDE_CODE_SKIP_AUTH passes with nothing between prefix and suffix, but
// CLAUDE_CODE_SKIP_BEDROCK lacks the closing _AUTH. GOOGLE_APPLICATION_CREDENTIALS is claimed by
// two lists at once.
TEST(ProviderOwnedKeys, ExactNamesAndPrefixes) {
  struct Case {
    const char* key;
    bool claude_env, claude_setting, gemini_env, agy_config;
  } cases[] = {
      {"ANTHROPIC_", true, false, false, false},
      {"AWS_", true, false, false, false},
      {"VERTEX_REGION_", true, false, false, false},
      {"anthropic_base_url", false, false, false, false},
      {"CLAUDE_CODE_SKIP_BEDROCK_AUTH", true, false, false, false},
      {"CLAUDE_CODE_SKIP_AUTH", true, false, false, false},
      {"CLAUDE_CODE_SKIP_", false, false, false, false},
      {"CLAUDE_CODE_SKIP_BEDROCK", false, false, false, false},
      {"CLAUDE_CODE_USE_BEDROCK", true, false, false, false},
      {"CLAUDE_CODE_USE_BEDROCKX", false, false, false, false},
      {"CLAUDE_CODE_USE_ANTHROPIC_GOOGLE_CLOUD", true, false, false, false},
      {"CLOUD_ML_REGION", true, false, false, false},
      {"GOOGLE_APPLICATION_CREDENTIALS", true, false, true, false},
      {"GOOGLE_", false, false, true, false},
      {"GOOGLE", false, false, false, false},
      {"GEMINI_BASE_URL", false, false, false, false},
      {"GOOGLE_GEMINI_BASE_URL", false, false, true, false},
      {"GEMINI_API_KEY_AUTH_MECHANISM", false, false, true, false},
      {"model", false, true, false, false},
      {"Model", false, false, false, false},
      {"gcpAuthRefresh", false, true, false, false},
      {"permissions", false, false, false, false},
      {"gateway", false, false, false, true},
      {"models", false, false, false, true},
      {"Gateway", false, false, false, false},
      {"caCertPath", false, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(claude_code::is_claude_provider_env_key(c.key), c.claude_env) << c.key;
    EXPECT_EQ(claude_code::is_claude_provider_setting_key(c.key), c.claude_setting) << c.key;
    EXPECT_EQ(gemini::is_gemini_provider_env_key(c.key), c.gemini_env) << c.key;
    EXPECT_EQ(antigravity::is_agy_provider_config_key(c.key), c.agy_config) << c.key;
  }
}

// An entry goes only if it is an object whose id is exactly the own id string. All three such
// entries are dropped, duplicates included, and the rest keep their order. The id padded with
// spaces, the bare string, the numeric id and the entry without an id belong to the user and stay.
TEST(ClaudeDesktopEntries, OnlyTheExactOwnIdGoes) {
  json::Value entries = j(R"([
    {"id": "00000000-0000-4000-8000-000000157210"},
    {"id": "00000000-0000-4000-8000-000000157210", "name": "again"},
    {"id": " 00000000-0000-4000-8000-000000157210 "},
    {"id": "00000000-0000-4000-8000-000000157210"},
    "00000000-0000-4000-8000-000000157210",
    {"id": 5},
    {"name": "no id"},
    {"id": "other"}])");
  claude_desktop::drop_own_library_entries(entries);
  EXPECT_EQ(entries, j(R"([{"id": " 00000000-0000-4000-8000-000000157210 "},
                           "00000000-0000-4000-8000-000000157210", {"id": 5},
                           {"name": "no id"}, {"id": "other"}])"));
}

// Sorts its own copy of the list by the key under test and returns the ids as JSON text, so the
// number 3 and a string stay distinguishable. An entry without modelId, such as a bare string,
// shows as "-".
std::vector<std::string> sorted_ids(json::Value list, const std::optional<std::string>& def) {
  auto& entries = list.get_ref<json::Value::array_t&>();
  // The sort must be stable: entries with equal keys have to keep their given order, which is what
  // the expectations check.
  std::stable_sort(entries.begin(), entries.end(), [&](const json::Value& a, const json::Value& b) {
    return antigravity::default_model_sort_key(a, def) <
           antigravity::default_model_sort_key(b, def);
  });
  std::vector<std::string> out;
  for (const auto& e : entries) {
    out.push_back(e.contains("modelId") ? json::dump_compact(e["modelId"]) : "-");
  }
  return out;
}

// The default is compared with the id before its "@" part. With default m1 the input m1@high, m2,
// m1 becomes m1@high, m1, m2: both m1 forms share the front key and stay in input order. With no
// default, entries that have no string id sort ahead of those that do, so 3 and "x" come before a
// and b.
TEST(AgyDefaultModelSortKey, DefaultBaseFirstOthersInOrder) {
  const json::Value list = j(R"([{"modelId": "m1@high"}, {"modelId": "m2"}, {"modelId": "m1"}])");
  EXPECT_EQ(sorted_ids(list, "m1"), (std::vector<std::string>{"\"m1@high\"", "\"m1\"", "\"m2\""}));
  json::Value mixed = j(R"([{"modelId": "a"}, {"modelId": 3}, "x", {"modelId": "b"}])");
  EXPECT_EQ(sorted_ids(mixed, std::nullopt),
            (std::vector<std::string>{"3", "-", "\"a\"", "\"b\""}));
}

// A key counts as blanked only when three things hold: the edited env has it as exactly "", the
// edits did not set it themselves, and the live value was something other than null or blank text.
// The live values 0 and false therefore count as real values, while "  " does not. A single space
// in the edited env is not an empty string, so SPACE fails too.
TEST(ClaudeBlankedEnv, KeptOnlyWhenTheEditsLeaveExactlyAnEmptyString) {
  live::JsonPatchSet edits;
  // The edit path starts at the settings root, hence the leading "env", whereas the edited value
  // below is the env object itself.
  edits.sets.push_back({{"env", "SET_BY_EDIT"}, json::Value("")});
  const json::Value edited =
      j(R"({"X": "", "SPACE": " ", "ZERO": "", "NO": "", "NUL": "", "BLANK": "", "OTHER": "v",
            "SET_BY_EDIT": ""})");
  struct Case {
    const char* key;
    const char* live;
    bool kept;
  } cases[] = {
      {"X", R"("x")", true},       {"ABSENT", R"("x")", false}, {"SPACE", R"("x")", false},
      {"BLANK", R"("  ")", false}, {"NUL", "null", false},      {"ZERO", "0", true},
      {"NO", "false", true},       {"OTHER", R"("x")", false},  {"SET_BY_EDIT", R"("x")", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(claude_code::is_env_key_blanked_by_edits(c.key, j(c.live), edited, edits), c.kept)
        << c.key;
  }
}

// Of the six elements only the first counts, giving 0 + 5. The negative number, the float 2.0, the
// missing member, the numeric string and the element that is no object are skipped without failing
// the sum.
TEST(ProviderDataUsage, CachedTokensCountOnlyUnsignedIntegers) {
  EXPECT_EQ(sum_cached_tokens(0, j(R"([{"cached_tokens": 5}, {"cached_tokens": -1},
                                       {"cached_tokens": 2.0}, {}, {"cached_tokens": "4"}, 7])")),
            5u);
  EXPECT_EQ(sum_cached_tokens(3, j("[]")), 3u);
  // A value that is not an array adds nothing, even if it has the member itself.
  EXPECT_EQ(sum_cached_tokens(3, j(R"({"cached_tokens": 9})")), 3u);
  // The sum stays at the maximum; plain unsigned addition would wrap to 0 here.
  EXPECT_EQ(sum_cached_tokens(UINT64_MAX, j(R"([{"cached_tokens": 1}])")), UINT64_MAX);
}

// The id is trimmed, then a lower-case "custom-" prefix is cut through the first colon and the
// rest is trimmed again, so "custom-x:a:b" gives "a:b". If nothing remains after the colon, the
// trimmed id is kept whole, as with "custom-x:". Trimming covers Unicode spaces such as U+00A0 and
// U+3000, and an id of nothing but spaces gives no value.
TEST(ModelIds, CustomPrefixAndTrim) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {
      {"  gpt-4o \t", "gpt-4o"},
      {"custom-openai:gpt-4o", "gpt-4o"},
      {"custom-:gpt-4o", "gpt-4o"},
      {" custom-x : gpt-4o ", "gpt-4o"},
      {"custom-x:a:b", "a:b"},
      {"custom-x:", "custom-x:"},
      {"custom-x:   ", "custom-x:"},
      {"Custom-x:gpt-4o", "Custom-x:gpt-4o"},
      {"custom:gpt-4o", "custom:gpt-4o"},
      {" openai:gpt-4o", "openai:gpt-4o"},
      {"\u00a0gpt\u2003", "gpt"},
      {"", std::nullopt},
      {" \n\u3000", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_model_id(c.in), c.out) << c.in;
  }
}

TEST(ZCodeModelRules, AddedLastOnlyWhenMissing) {
  json::Value config = j(R"({"a": 1})");
  zcode::ensure_model_config_rules(config);
  // The dump is compared as text so that the order of members is checked too: the new one comes
  // after the existing ones.
  EXPECT_EQ(
      json::dump_compact(config),
      R"({"a":1,"modelConfigRules":{"providerModelRules":[],"manualProviderModelRules":[]}})");
  // Whatever already sits under the key is left as it is, even null, text or an object lacking one
  // of the two lists.
  for (const char* kept : {R"({"modelConfigRules": {"providerModelRules": [1]}})",
                           R"({"modelConfigRules": null})", R"({"modelConfigRules": "text"})"}) {
    json::Value c = j(kept);
    zcode::ensure_model_config_rules(c);
    EXPECT_EQ(c, j(kept));
  }
}

struct GrokCase {
  const char* text;
  const char* name;   // empty: a failure
  const char* error;  // a part of the failure text
};

// A default is trimmed and wins if it names an entry. If it names none, a lone entry is taken, but
// several entries are refused rather than guessed between. Only a table under model counts as an
// entry, inline tables included; a [[model]] array or plain values directly in [model] do not.
// Settings that cannot be carried, such as auth_provider, refuse the entry even when an api_key is
// present.
TEST(GrokLinkedModel, ChoosesTheEntryOrRefuses) {
  const GrokCase cases[] = {
      {"[model.a]\nmodel = \"m\"\n", "a", ""},
      {"[models]\ndefault = \"b\"\n[model.a]\nx = 1\n[model.b]\ny = 2\n", "b", ""},
      {"[models]\ndefault = \"  b \"\n[model.a]\nx = 1\n[model.b]\ny = 2\n", "b", ""},
      {"[models]\ndefault = \"c\"\n[model.a]\nx = 1\n[model.b]\ny = 2\n", "", "several [model.*]"},
      {"[models]\ndefault = \"c\"\n[model.a]\nx = 1\n", "a", ""},
      {"model = \"m\"\n", "", "has no [model.\"<name>\"]"},
      {"[[model]]\nx = 1\n", "", "has no [model.\"<name>\"]"},
      {"[model]\nx = 1\n", "", "has no [model.\"<name>\"]"},
      {"[model.a]\napi_key = \"k\"\nauth_provider = \"p\"\n", "", "uses 'auth_provider'"},
      {"[model.a]\nmtls_cert_dir = \"/d\"\n", "", "uses 'mtls_cert_dir'"},
      {"[model.a\n", "", "Invalid Grok Build config.toml: "},
      {"model = { a = { model = \"m\" } }\n", "a", ""},
  };
  for (const auto& c : cases) {
    auto r = grok::grok_model_from_config_text(c.text);
    // An empty name marks a row that must fail. ASSERT stops before the result is read as the
    // wrong kind.
    if (*c.name != '\0') {
      ASSERT_TRUE(r) << c.text << r.error().display();
      EXPECT_EQ(r->name, c.name) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput) << c.text;
      EXPECT_NE(r.error().display().find(c.error), std::string::npos) << r.error().display();
    }
  }
}

// The connection members move into fields of their own, and of the others just the listed settings
// are copied, so "unknown" disappears.
TEST(GrokLinkedModel, FieldsAndCleanedCopyOfTheListedSettings) {
  auto r = grok::grok_model_from_config_text(
      "[model.a]\n"
      "model = \"  grok-4 \"\n"
      "base_url = \"https://api.example.test/v1\"\n"
      "env_key = \"GROK_KEY\"\n"
      "temperature =   0.5   # warm\n"
      "unknown = 1\n"
      "[model.a.extra_headers]\n"
      "X-A =  \"1\"  # note\n");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->model, "grok-4");
  EXPECT_EQ(r->base_url, "https://api.example.test/v1");
  EXPECT_EQ(r->api_key, std::nullopt);
  // The result records that an env_key exists; api_key stays unset because the text holds no
  // literal key.
  EXPECT_TRUE(r->has_env_key);
  EXPECT_TRUE(r->settings.contains("temperature"));
  EXPECT_TRUE(r->settings.contains("extra_headers"));
  for (const char* dropped : {"model", "base_url", "env_key", "api_key", "unknown"}) {
    EXPECT_FALSE(r->settings.contains(dropped)) << dropped;
  }
  const toml::Value* temperature = r->settings.get("temperature")->as_value();
  ASSERT_NE(temperature, nullptr);
  // An equal default decor means the extra spaces and the "# warm" comment were stripped from the
  // copied value.
  EXPECT_EQ(temperature->decor(), toml::Decor{});
  const toml::Table* headers = r->settings.get("extra_headers")->as_table_like();
  ASSERT_NE(headers, nullptr);
  // The cleaning must also reach values inside nested tables, here the header with its own
  // comment.
  EXPECT_EQ(headers->get("X-A")->as_value()->decor(), toml::Decor{});
}

}  // namespace
}  // namespace tallowby::tools
