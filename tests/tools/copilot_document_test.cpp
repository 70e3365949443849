// The Copilot CLI's providers.json as the program changes it: card checks, document checks,
// the merge and the conversion of cards kept as environment variables.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tools/copilot/providers_document.hpp"
#include "tools/tool_test_files.hpp"

namespace tallowby::tools::copilot {
namespace {

using tallowby::testing::j;

// A card of the form the editor saves: one OpenAI Responses endpoint with one model.
constexpr const char* kCard = R"({
  "provider": {"type": "openai", "wireApi": "responses", "baseUrl": "https://api.acme.test/v1",
               "apiKey": "sk-1", "headers": {"X-Team": "core"}},
  "models": [{"id": "m1", "maxContextWindowTokens": 200000, "maxOutputTokens": 32000}]
})";

// Parses a new copy of kCard for each call, so a change made for one row cannot leak into another.
// The pointer may name a member the card lacks: "/reasoningEffort" adds one,
// "/models/0/maxOutputTokens" overwrites the 32000, and "/models" swaps the whole list.
json::Value card_with(std::string_view pointer, json::Value value) {
  json::Value card = j(kCard);
  card[json::Value::json_pointer(std::string(pointer))] = std::move(value);
  return card;
}

// One row of the card check: the provider id and settings to validate, with the error key they
// should give.
struct Refusal {
  const char* name;
  std::string id;
  json::Value settings;
  std::string key;  // "" when accepted
  std::string en;   // expected English text, when given
};

// Each refused row differs from an acceptable card in one respect, so the error key can be tied to
// a single rule. Neighbouring accepted rows mark where that rule ends.
TEST(CopilotCardCheck, RefusesWhatTheCliWouldNotStartWith) {
  std::string id64;
  // This character takes three bytes in UTF-8, so the id is 192 bytes long but 64 characters. It
  // must pass, and one more character must fail, which shows that the limit counts characters and
  // not bytes.
  for (int i = 0; i < 64; ++i) id64 += "界";
  // Some rows hold less obvious rules. A provider key that is present but null is refused even
  // beside a usable env. An output limit equal to the window, 200000 against 200000, is already
  // too large. A line break is allowed in the headers variable, where it separates headers, but
  // not in COPILOT_MODEL. Padded, empty and null efforts pass, while "High" fails because case
  // counts.
  const std::vector<Refusal> cases = {
      {"a valid card", "acme", j(kCard), "", ""},
      {"effort padded", "acme", card_with("/reasoningEffort", " high "), "", ""},
      {"effort empty", "acme", card_with("/reasoningEffort", ""), "", ""},
      {"effort null", "acme", card_with("/reasoningEffort", nullptr), "", ""},
      {"effort capitalised", "acme", card_with("/reasoningEffort", "High"),
       "copilot.validation.invalid_reasoning_effort",
       "Reasoning effort must be one of none / minimal / low / medium / high / xhigh / max"},
      {"effort number", "acme", card_with("/reasoningEffort", 1),
       "copilot.validation.invalid_reasoning_effort", ""},
      {"not an object", "acme", j("[]"), "copilot.validation.not_object", ""},
      {"64 CJK characters", id64, j(kCard), "", ""},
      {"65 CJK characters", id64 + "界", j(kCard), "copilot.validation.invalid_provider_id", ""},
      {"space in id", "ac me", j(kCard), "copilot.validation.invalid_provider_id", ""},
      {"no-break space in id", "ac\u00a0me", j(kCard), "copilot.validation.invalid_provider_id",
       ""},
      {"slash in id", "a/b", j(kCard), "copilot.validation.invalid_provider_id",
       "Provider ID \"a/b\" is invalid: it must be non-empty, without /, whitespace or control "
       "characters, and at most 64 characters"},
      {"null provider with a good env", "acme",
       j(R"({"provider": null, "env": {"COPILOT_MODEL": "x"}})"),
       "copilot.validation.provider_not_object", ""},
      {"ftp url", "acme", card_with("/provider/baseUrl", "ftp://h/x"),
       "copilot.validation.invalid_base_url", "The endpoint is not a valid http(s) URL: ftp://h/x"},
      {"https without host", "acme", card_with("/provider/baseUrl", "https:///v1"),
       "copilot.validation.invalid_base_url", ""},
      {"host and port without scheme", "acme", card_with("/provider/baseUrl", "h:8080"),
       "copilot.validation.invalid_base_url", ""},
      {"loopback with port and path", "acme",
       card_with("/provider/baseUrl", "http://127.0.0.1:8080/v1"), "", ""},
      {"no models", "acme", card_with("/models", json::Value::array()),
       "copilot.validation.missing_model", ""},
      {"model not an object", "acme", card_with("/models/0", 3),
       "copilot.validation.model_not_object", ""},
      {"line break in a model name", "acme", card_with("/models/0/name", "a\nb"),
       "copilot.validation.control_chars",
       "models[0].name must not contain control characters such as line breaks"},
      {"tab in a header", "acme", card_with("/provider/headers/X-Team", "a\tb"),
       "copilot.validation.control_chars",
       "providers[0].headers.X-Team must not contain control characters such as line breaks"},
      {"unknown provider key", "acme", card_with("/provider/extra", 1), "copilot.providers.invalid",
       "供应商「acme」 has a field Copilot does not accept: \"extra\" (Copilot would fail to "
       "start)"},
      {"output not below window", "acme", card_with("/models/0/maxOutputTokens", 200000),
       "copilot.providers.invalid",
       "maxOutputTokens of model \"acme/m1\" must be smaller than maxContextWindowTokens to leave "
       "room for input"},
      {"two-line headers variable", "acme",
       j(R"({"env": {"COPILOT_PROVIDER_HEADERS": "A: 1\nB: 2"}})"), "", ""},
      {"two-line model variable", "acme", j(R"({"env": {"COPILOT_MODEL": "A\nB"}})"),
       "copilot.validation.env_multiline",
       "GitHub Copilot CLI environment variable COPILOT_MODEL must not contain control "
       "characters"},
      {"env number", "acme", j(R"({"env": {"COPILOT_MODEL": 5}})"),
       "copilot.validation.env_not_string", ""},
      {"env null value", "acme", j(R"({"env": {"COPILOT_MODEL": null}})"), "", ""},
      {"env array", "acme", j(R"({"env": []})"), "copilot.validation.env_not_object", ""},
  };
  for (const auto& c : cases) {
    const Status checked = validate_copilot_settings(c.id, c.settings);
    // An accepted row ends here, since a successful Status has no error to compare.
    if (c.key.empty()) {
      EXPECT_TRUE(checked) << c.name << ": " << checked.error().display();
      continue;
    }
    // The fatal form is needed because the next lines read error(), which only a refusal has.
    ASSERT_FALSE(checked) << c.name;
    EXPECT_EQ(checked.error().key, c.key) << c.name;
    // Rows that leave the text empty check the key alone.
    if (!c.en.empty()) {
      EXPECT_EQ(checked.error().en, c.en) << c.name;
    }
  }
}

TEST(CopilotCardCheck, ModelEntriesGetTheDerivedPromptLimitOnlyWhenItIsMissing) {
  // The prompt limit is what the window leaves after the output: 200000 - 32000 = 168000. The
  // entry also gains the provider id, which the card's own model does not carry.
  const auto entries = build_copilot_model_entries("acme", j(kCard)).value();
  EXPECT_EQ(entries, j(R"([{"id": "m1", "provider": "acme", "maxContextWindowTokens": 200000,
                            "maxOutputTokens": 32000, "maxPromptTokens": 168000}])"));
  // An explicit null counts as present, so no limit is derived and the null stays in the entry.
  const auto kept =
      build_copilot_model_entries("acme", card_with("/models/0/maxPromptTokens", nullptr));
  EXPECT_EQ(kept.value()[0]["maxPromptTokens"], nullptr);
  // A `name` inside the provider never renames the entry.
  EXPECT_EQ(build_copilot_provider_entry("acme", card_with("/provider/name", "x")).value()["name"],
            "acme");
}

// One row of the whole-document check, which takes a parsed providers.json instead of a single
// card.
struct DocumentCase {
  const char* name;
  const char* document;
  // Passed on as the provider the check concentrates on; none means no provider is singled out. A
  // foreign key on "p" is let through when the focus is "q".
  std::optional<std::string> focus;
  std::string en;  // "" when accepted
};

// Covers the rules that hold across entries, such as unique names and references that resolve,
// together with the label in the message: a provider appears as "p" and a model as "p/m".
TEST(CopilotDocumentCheck, FirstFailureWithItsLabel) {
  // Limits are whole numbers that fit 32 unsigned bits, so 0 and 4294967295 pass while -1, 1.5 and
  // 4294967296 fail. Equal window and output limits of 8192 pass here without a focus, although
  // the card check refuses equal limits. A baseUrl of "u" passes too: these rows only need it to
  // be non-blank, not an http URL. The models list may come before the providers it refers to.
  const std::vector<DocumentCase> cases = {
      {"duplicate names", R"({"providers": [{"name": "p", "baseUrl": "u"}, {"name": "p",
        "baseUrl": "u"}]})",
       std::nullopt, "Duplicate provider \"p\""},
      {"capital type", R"({"providers": [{"name": "p", "type": "OpenAI", "baseUrl": "u"}]})",
       std::nullopt, "type of provider \"p\" must be one of openai / azure / anthropic"},
      {"foreign key off focus", R"({"providers": [{"name": "p", "baseUrl": "u", "x": 1}]})",
       std::string("q"), ""},
      {"websockets without wireApi",
       R"({"providers": [{"name": "p", "baseUrl": "u", "transport": "websockets"}]})", std::nullopt,
       "provider \"p\" uses websockets, which needs wireApi \"responses\""},
      {"blank baseUrl", R"({"providers": [{"name": "p", "baseUrl": " "}]})", std::nullopt,
       "provider \"p\" is missing baseUrl"},
      {"header not a string", R"({"providers": [{"name": "p", "baseUrl": "u",
        "headers": {"a": 1}}]})",
       std::nullopt, "headers of provider \"p\" must be an object of strings"},
      {"model of a later provider", R"({"models": [{"id": "m", "provider": "p"}],
        "providers": [{"name": "p", "baseUrl": "u"}]})",
       std::nullopt, ""},
      {"model of a missing provider", R"({"models": [{"id": "m", "provider": "q"}]})", std::nullopt,
       "Model \"m\" refers to a provider that does not exist: \"q\""},
      {"duplicate model", R"({"providers": [{"name": "p", "baseUrl": "u"}],
        "models": [{"id": "m", "provider": "p"}, {"id": "m", "provider": "p"}]})",
       std::nullopt, "Duplicate model \"m\" under provider \"p\""},
      {"equal limits off focus", R"({"providers": [{"name": "p", "baseUrl": "u"}],
        "models": [{"id": "m", "provider": "p", "maxContextWindowTokens": 8192,
        "maxOutputTokens": 8192}]})",
       std::nullopt, ""},
      {"fractional limit", R"({"providers": [{"name": "p", "baseUrl": "u"}],
        "models": [{"id": "m", "provider": "p", "maxPromptTokens": 1.5}]})",
       std::nullopt,
       "maxPromptTokens of model \"p/m\" must be a whole number from 0 to 4294967295"},
      {"negative limit", R"({"providers": [{"name": "p", "baseUrl": "u"}],
        "models": [{"id": "m", "provider": "p", "maxPromptTokens": -1}]})",
       std::nullopt,
       "maxPromptTokens of model \"p/m\" must be a whole number from 0 to 4294967295"},
      {"limit over 32 bits", R"({"providers": [{"name": "p", "baseUrl": "u"}],
        "models": [{"id": "m", "provider": "p", "maxPromptTokens": 4294967296}]})",
       std::nullopt,
       "maxPromptTokens of model \"p/m\" must be a whole number from 0 to 4294967295"},
      {"limits at the ends", R"({"providers": [{"name": "p", "baseUrl": "u"}],
        "models": [{"id": "m", "provider": "p", "maxPromptTokens": 0,
        "maxOutputTokens": 4294967295}]})",
       std::nullopt, ""},
      {"replace without content", R"({"providers": [{"name": "p", "baseUrl": "u"}],
        "models": [{"id": "m", "provider": "p", "systemMessage": {"mode": "replace"}}]})",
       std::string("p"), "model \"p/m\".systemMessage.content must be a string in replace mode"},
      {"sections in append mode", R"({"providers": [{"name": "p", "baseUrl": "u"}],
        "models": [{"id": "m", "provider": "p", "systemMessage": {"sections": {}}}]})",
       std::string("p"),
       "model \"p/m\".systemMessage has a field Copilot does not accept: \"sections\" (Copilot "
       "would fail to start)"},
      {"unknown section action", R"({"providers": [{"name": "p", "baseUrl": "u"}],
        "models": [{"id": "m", "provider": "p", "systemMessage": {"mode": "customize",
        "sections": {"intro": {"action": "insert"}}}}]})",
       std::string("p"),
       "action of model \"p/m\".systemMessage.sections.intro must be one of append / prepend / "
       "replace / remove"},
  };
  for (const auto& c : cases) {
    // The document is parsed as plain JSON first, so a row tests the rules on the content and not
    // the reading of the file.
    const Status checked = validate_copilot_providers(j(c.document), c.focus);
    if (c.en.empty()) {
      EXPECT_TRUE(checked) << c.name << ": " << checked.error().display();
      continue;
    }
    ASSERT_FALSE(checked) << c.name;
    // Refusals in this table share one key, so only the English text tells which rule was hit.
    EXPECT_EQ(checked.error().key, "copilot.providers.invalid") << c.name;
    EXPECT_EQ(checked.error().en, c.en) << c.name;
  }
}

// Lists the model ids in file order, which lets the merge tests compare positions as well as
// contents. Each model must have a text id, since get throws on another type.
std::vector<std::string> model_ids(const json::Value& document) {
  std::vector<std::string> ids;
  for (const auto& model : document["models"]) ids.push_back(model["id"].get<std::string>());
  return ids;
}

// The models of "b" stand on both sides of "c1", so the test can tell a replacement in place from
// one that removes the old models and appends the new ones.
TEST(CopilotMerge, ReplacesOnlyTheCardsEntryAndModelsInPlace) {
  const json::Value file = j(R"({
    "version": 1,
    "providers": [{"name": "a", "baseUrl": "u"}, {"name": "b", "baseUrl": "u"},
                  {"name": "c", "baseUrl": "u", "userKey": true}],
    "models": [{"id": "a1", "provider": "a"}, {"id": "b1", "provider": "b"},
               {"id": "c1", "provider": "c"}, {"id": "b2", "provider": "b"}],
    "trailing": "kept"
  })");
  const json::Value settings =
      j(R"({"provider": {"baseUrl": "https://x"}, "models": [{"id": "bx"}, {"id": "by"}]})");
  // The settings pointer selects between writing a card and removing it with nullptr. The last
  // argument is true when the card has to be new and false when an existing one may be replaced.
  const json::Value replaced = merge_copilot_provider(file, "b", &settings, false).value();
  // Both new models go where b1 stood and b2 disappears: a1, b1, c1, b2 becomes a1, bx, by, c1.
  EXPECT_EQ(model_ids(replaced), (std::vector<std::string>{"a1", "bx", "by", "c1"}));
  EXPECT_EQ(replaced["providers"][1], j(R"({"name": "b", "baseUrl": "https://x"})"));
  // Keys that belong to other providers survive the merge, even ones the program does not know.
  EXPECT_EQ(replaced["providers"][2]["userKey"], true);
  // The file's key order is kept: "version" was written first and is still first, although it
  // would sort after "providers" and "trailing".
  EXPECT_EQ(replaced.begin().key(), "version");
  EXPECT_EQ(replaced.back(), "kept");

  // A name the file does not hold is added at the end of both lists, after c and after b2.
  const json::Value added = merge_copilot_provider(file, "d", &settings, true).value();
  EXPECT_EQ(added["providers"].back()["name"], "d");
  EXPECT_EQ(model_ids(added), (std::vector<std::string>{"a1", "b1", "c1", "b2", "bx", "by"}));

  // The same call that replaced "b" above is refused once the card has to be new.
  const auto exists = merge_copilot_provider(file, "b", &settings, true);
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error().key, "copilot.provider.exists");
  // "b" exists and the settings are bad as well. The URL error is the one reported, so the
  // settings are checked before the name is looked up.
  const json::Value bad = j(R"({"provider": {"baseUrl": "ftp://x"}, "models": [{"id": "m"}]})");
  EXPECT_EQ(merge_copilot_provider(file, "b", &bad, true).error().key,
            "copilot.validation.invalid_base_url");

  // Removal takes the provider and both of its models, b1 and b2, wherever they stand in the list.
  const json::Value removed = merge_copilot_provider(file, "b", nullptr, false).value();
  EXPECT_EQ(model_ids(removed), (std::vector<std::string>{"a1", "c1"}));
  EXPECT_EQ(removed["providers"].size(), 2u);
}

TEST(CopilotMerge, EmptyFileAndAbsentCard) {
  const json::Value settings =
      j(R"({"provider": {"baseUrl": "https://x"}, "models": [{"id": "m"}]})");
  // Starting from an empty object, the merge creates the lists it needs, providers first, and adds
  // no other top-level key.
  const json::Value written = merge_copilot_provider(j("{}"), "n", &settings, true).value();
  EXPECT_EQ(written.begin().key(), "providers");
  EXPECT_EQ(written.size(), 2u);
  // Removing a card the file does not hold leaves even an invalid file alone.
  const json::Value broken = j(R"({"models": [{"id": "m", "provider": "ghost"}]})");
  // The reference to "ghost" is one the document check refuses, yet the call succeeds and returns
  // the document unchanged.
  EXPECT_EQ(merge_copilot_provider(broken, "n", nullptr, false).value(), broken);
  // A root that is not an object is still refused, even when the merge was only asked to remove
  // something.
  EXPECT_EQ(merge_copilot_provider(j("[]"), "n", nullptr, false).error().key,
            "copilot.providers.invalid");
}

// One row of the conversion: card settings as JSON text and the converted settings, also as text.
struct EnvCase {
  const char* name;
  const char* settings;
  // None means the conversion gives no result, as when there is no usable base URL or a provider
  // object is already there.
  std::optional<const char*> expected;
};

// A card kept as COPILOT_ variables turns into the provider and models form that the checks and
// the merge work on.
TEST(CopilotEnvConversion, VariablesBecomeTheProvidersForm) {
  // In "full" the URL is trimmed, "+4096" becomes 4096, and "-1" and OTHER are dropped. The wire
  // model is left out because it equals the model id, whereas gpt-5-chat differs from gpt-5 and is
  // kept. The headers are split at a backslash followed by n, since the doubled backslash survives
  // the raw string and JSON turns it into one. ":x" has no name and is dropped, and the later X-A
  // wins. "4,096" and the 21-digit number give no limit.
  const std::vector<EnvCase> cases = {
      {"model only", R"({"env": {"COPILOT_MODEL": "m"}})", std::nullopt},
      {"provider object wins", R"({"provider": {}, "env": {"COPILOT_PROVIDER_BASE_URL": "u"}})",
       std::nullopt},
      {"blank base url", R"({"env": {"COPILOT_PROVIDER_BASE_URL": "  "}})", std::nullopt},
      {"full",
       R"({"reasoningEffort": "high", "env": {"COPILOT_PROVIDER_API_KEY": "k",
          "COPILOT_PROVIDER_BASE_URL": " https://x ", "COPILOT_PROVIDER_TYPE": "azure",
          "COPILOT_PROVIDER_AZURE_API_VERSION": "2024", "COPILOT_MODEL": "gpt-5",
          "COPILOT_PROVIDER_WIRE_MODEL": "gpt-5", "COPILOT_PROVIDER_MODEL_ID": "g5",
          "COPILOT_PROVIDER_MAX_OUTPUT_TOKENS": "+4096", "COPILOT_PROVIDER_MAX_PROMPT_TOKENS": "-1",
          "OTHER": "dropped"}})",
       R"({"provider": {"type": "azure", "baseUrl": "https://x", "apiKey": "k",
           "azure": {"apiVersion": "2024"}},
           "models": [{"id": "gpt-5", "modelId": "g5", "maxOutputTokens": 4096}],
           "reasoningEffort": "high"})"},
      {"headers and wire model",
       R"({"env": {"COPILOT_PROVIDER_BASE_URL": "u", "COPILOT_MODEL": "gpt-5",
          "COPILOT_PROVIDER_WIRE_MODEL": "gpt-5-chat",
          "COPILOT_PROVIDER_HEADERS": "X-A: 1\\nX-B: 2\\n:x\\nX-A: 3",
          "COPILOT_PROVIDER_MAX_OUTPUT_TOKENS": "4,096",
          "COPILOT_PROVIDER_MAX_PROMPT_TOKENS": "123456789012345678901"}})",
       R"({"provider": {"baseUrl": "u", "headers": {"X-A": "3", "X-B": "2"}},
           "models": [{"id": "gpt-5", "wireModel": "gpt-5-chat"}]})"},
      {"explicit models win", R"({"env": {"COPILOT_PROVIDER_BASE_URL": "u"}, "models": [1]})",
       R"({"provider": {"baseUrl": "u"}, "models": [1]})"},
  };
  for (const auto& c : cases) {
    const auto converted = convert_copilot_env_settings(j(c.settings));
    // No expected text means the conversion must decline, so there is nothing to dump.
    if (!c.expected) {
      EXPECT_FALSE(converted) << c.name;
      continue;
    }
    ASSERT_TRUE(converted) << c.name;
    // Comparing the dumps as text makes key order count: reasoningEffort comes last in the result
    // although the "full" input has it first.
    EXPECT_EQ(json::dump_compact(*converted), json::dump_compact(j(*c.expected))) << c.name;
  }
}

}  // namespace
}  // namespace tallowby::tools::copilot
