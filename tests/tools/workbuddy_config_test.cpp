/*
 * Checks how a provider card is written to, rewritten in and removed from WorkBuddy's models.json,
 * and which cards are refused. The fixture tests seed the file under the fixture's home, call the
 * writer or remover, then read the file back as JSON or as raw text. An entry's owner decides what
 * a later write or removal may touch, so the tests list entries together with their owners. The
 * last test calls the entry builder directly, with no file involved.
 */
#include "tools/workbuddy/workbuddy_config.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tools/tool_home.hpp"

namespace tallowby::tools::workbuddy {
namespace {

namespace fs = std::filesystem;
using tallowby::testing::j;
using testing::read_fixture;

class WorkBuddyConfigTest : public testing::ToolHomeTest {
 protected:
  fs::path models() const { return home() / ".workbuddy" / "models.json"; }
  json::Value document() const { return json::parse(read(models())).value(); }
  // The ids of the file's entries, with their owners ("" for the user's own).
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    const json::Value doc = document();
    for (const auto& e : doc["models"]) {
      // An entry without an owner gets an empty suffix: the user's m0 reads "m0@", while m1 of
      // card A reads "m1@A".
      out.push_back(e["id"].get<std::string>() + "@" + json_entry_owner(e).value_or(""));
    }
    return out;
  }
  static json::Value card(std::initializer_list<const char*> ids) {
    json::Value settings = {{"vendor", "Acme"},
                            {"url", "https://api.acme.test/v1"},
                            {"apiKey", "sk-a"},
                            {"api", "openai"},
                            {"models", json::Value::array()}};
    for (const char* id : ids) {
      // A model carries nothing but its id, so vendor, url, apiKey and api in a written entry must
      // have come from the card.
      settings["models"].push_back({{"id", id}});
    }
    return settings;
  }

 private:
  // Without this an outer WORKBUDDY_CONFIG_DIR could move the file away from the path models()
  // builds.
  tallowby::testing::ScopedEnv env_{"WORKBUDDY_CONFIG_DIR", std::nullopt};
};

TEST_F(WorkBuddyConfigTest, WritesAndRewritesACardBesideTheUsersOwnModel) {
  write(models(), read_fixture("workbuddy/models.json"));
  ASSERT_TRUE(write_workbuddy_provider("A", card({"m1", "m2"})));
  EXPECT_EQ(entries(), (std::vector<std::string>{"m0@", "m1@A", "m2@A"}));
  EXPECT_EQ(document()["availableModels"], j(R"(["m0", "m1", "m2"])"));
  // Index 1, because the user's m0 keeps its place in front. The model has no name of its own, so
  // the vendor "Acme" becomes its name.
  EXPECT_EQ(document()["models"][1],
            j(R"({"id": "m1", "vendor": "Acme", "url": "https://api.acme.test/v1",
                  "apiKey": "sk-a", "api": "openai", "name": "Acme", "tallowbyProviderId": "A"})"));
  EXPECT_EQ(document()["theme"], "dark");

  // The card now lists m2 only, so its old m1 must leave both the entries and availableModels,
  // while m0 stays in both.
  ASSERT_TRUE(write_workbuddy_provider("A", card({"m2"})));
  EXPECT_EQ(entries(), (std::vector<std::string>{"m0@", "m2@A"}));
  EXPECT_EQ(document()["availableModels"], j(R"(["m0", "m2"])"));

  ASSERT_TRUE(remove_workbuddy_provider("A"));
  EXPECT_EQ(entries(), (std::vector<std::string>{"m0@"}));
  const std::string before = read(models());
  // Nothing of A is left by now. Removing again still succeeds and must leave the file's bytes as
  // they are.
  ASSERT_TRUE(remove_workbuddy_provider("A"));
  EXPECT_EQ(read(models()), before);
}

TEST_F(WorkBuddyConfigTest, RefusesAModelAnotherEntryHas) {
  struct Case {
    std::string name;
    std::string card_id;
    json::Value settings;
    std::string error;  // the localized key, or a plain text
  };
  // Before each case the file holds the user's m0 and card A's m1, so B clashes once with each
  // kind of owner. A repeat inside one card gives a plain text, not the localized key.
  const std::vector<Case> cases = {
      {"the user's own", "B", card({"m0"}), "workbuddy.model.duplicate"},
      {"another card's", "B", card({"m1"}), "workbuddy.model.duplicate"},
      {"twice in the card", "B", card({"x", "x"}), "Duplicate WorkBuddy model ID 'x'"},
      {"no models", "B", card({}), "Add at least one WorkBuddy model"},
      {"blank id", "B", card({" "}), "Every WorkBuddy model needs a model ID"},
      {"bad url", "B",
       [] {
         auto s = card({"x"});
         // Only the scheme is wrong; id and models would pass, so the URL check is what refuses
         // this card.
         s["url"] = "ftp://x";
         return s;
       }(),
       "Enter a valid WorkBuddy endpoint URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(models(), read_fixture("workbuddy/models.json"));
    ASSERT_TRUE(write_workbuddy_provider("A", card({"m1"})));
    // Taken after A's write, so the comparison below shows that a refusal harms neither the user's
    // entry nor A's.
    const std::string before = read(models());
    auto st = write_workbuddy_provider(c.card_id, c.settings);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().key.empty() ? st.error().text : st.error().key, c.error);
    EXPECT_EQ(read(models()), before);
  }
  auto templated = card({"x"});
  // A URL that starts with a ${...} placeholder has no scheme to check yet and is accepted.
  templated["url"] = "${ACME_URL}/v1";
  EXPECT_TRUE(validate_workbuddy_settings(templated));
  // A model's own url that is not text fails although the card's is valid.
  auto own_number = card({"x"});
  own_number["url"] = "https://ok.example/v1";
  own_number["models"][0]["url"] = 3;
  EXPECT_EQ(validate_workbuddy_settings(own_number).error().text,
            "Enter a valid WorkBuddy endpoint URL");
}

// The user's hand-written file: their entry, indentation and byte order mark stay as written;
// only the card's entry and the list of available models change.
TEST_F(WorkBuddyConfigTest, TheUsersLayoutIsKept) {
  const std::string mine =
      "\xEF\xBB\xBF{\n"
      "    \"theme\": \"dark\",\n"
      "    \"models\": [\n"
      "        {\"id\": \"m0\", \"name\": \"Mine\", \"url\": \"https://mine.example/v1\"}\n"
      "    ]\n"
      "}\n";
  write(models(), mine);
  ASSERT_TRUE(write_workbuddy_provider("A", card({"m1"})));
  const std::string after = read(models());
  // Up to the end of the user's entry the one difference from the input is the comma that the
  // added entry calls for.
  EXPECT_TRUE(
      after.starts_with("\xEF\xBB\xBF{\n    \"theme\": \"dark\",\n    \"models\": [\n"
                        "        {\"id\": \"m0\", \"name\": \"Mine\", \"url\": "
                        "\"https://mine.example/v1\"},\n"))
      << after;
  // The byte order mark takes three bytes, which are cut off before parsing.
  const json::Value doc = json::parse(after.substr(3)).value();
  EXPECT_EQ(doc["models"].size(), 2u);
  EXPECT_EQ(doc["models"][1]["id"], "m1");
}

TEST_F(WorkBuddyConfigTest, FileShapes) {
  write(models(), read_fixture("workbuddy/models_array.json"));
  ASSERT_TRUE(write_workbuddy_provider("A", card({"m1"})));
  EXPECT_TRUE(document().is_object());
  EXPECT_EQ(entries(), (std::vector<std::string>{"m0@", "m1@A"}));

  write(models(), R"({"models": "none"})");
  // A "models" value of another type is refused rather than replaced, and the text stays as it
  // was.
  EXPECT_EQ(write_workbuddy_provider("A", card({"m1"})).error().text,
            "WorkBuddy models.json \"models\" must be an array");
  EXPECT_EQ(read(models()), R"({"models": "none"})");

  fs::remove(models());
  // Removing from a missing file succeeds without creating one.
  ASSERT_TRUE(remove_workbuddy_provider("A"));
  EXPECT_FALSE(fs::exists(models()));
  ASSERT_TRUE(write_workbuddy_provider("A", card({"m1"})));
  // The entries hold the API key, so a newly created file is readable and writable by its owner
  // alone.
  EXPECT_EQ(tallowby::testing::mode_of(models()), 0600u);

  // A value of spaces counts as unset, so the path falls back to the one under home.
  tallowby::testing::ScopedEnv blank("WORKBUDDY_CONFIG_DIR", "  ");
  EXPECT_EQ(workbuddy_models_path(), models());
}

TEST(WorkBuddyEntryTest, ModelEntryShape) {
  const json::Value settings = j(R"({"vendor": " ", "url": "https://u", "apiKey": null})");
  auto entry = workbuddy_model_entry(
      j(R"({"name": "", "x": 1, "id": "m", "tallowbyProviderId": "other"})"), settings, "A");
  ASSERT_TRUE(entry);
  // The id moves to the front and the stale owner "other" gives way to "A". The empty name is
  // dropped, and the blank vendor can't replace it; the null apiKey is not copied either.
  EXPECT_EQ(entry->dump(), R"({"id":"m","x":1,"url":"https://u","tallowbyProviderId":"A"})");
  EXPECT_FALSE(workbuddy_model_entry(json::Value("m"), settings, "A"));
}

}  // namespace
}  // namespace tallowby::tools::workbuddy
