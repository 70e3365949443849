// The Gemini writer through the journaled write: both files, the current provider published by
// a switch only, byte-identical round trips, no rewrite of unchanged files, recovery of a
// journal left behind, and editor saves under each conflict policy.

#include "tools/gemini/gemini_writer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "../tool_home.hpp"
#include "core/fs.hpp"
#include "core/paths.hpp"
#include "models/provider.hpp"
#include "settings/settings_store.hpp"
#include "tools/gemini/writers.hpp"
#include "json_text.hpp"

namespace tallowby::tools::gemini {
namespace {

namespace fs = std::filesystem;

// The id is copied, not moved, because the display name is built from it on the next line.
models::Provider card(std::string id, std::string_view settings) {
  models::Provider p;
  p.id = id;
  p.name = "Card " + id;
  p.settings_config = parse_json(settings);
  return p;
}

// Gemini CLI's settings.json in its nested form.
constexpr std::string_view kSettings = R"({
    "general": {
        "preferredEditor": "vim",
        "vimMode": true
    },
    "ui": {
        "theme": "GitHub"
    },
    "security": {
        "auth": {
            "selectedType": "gemini-api-key"
        }
    },
    "model": {
        "name": "gemini-a",
        "maxSessionTurns": 20
    },
    "mcpServers": {
        "fs": {
            "command": "npx",
            "args": [
                "-y",
                "@mcp/fs"
            ]
        }
    }
}
)";

// The key and URL are those of card a, so applying that card to this text must change nothing. The
// export prefix, the comments, the blank line and the quoted user variable are the parts a
// careless rewrite would lose.
constexpr std::string_view kEnv =
    "# Gemini CLI\nexport GEMINI_API_KEY=ka\n\n# relay\nGOOGLE_GEMINI_BASE_URL=https://a.example\n"
    "MY_VAR='keep me' # mine\n";

// Expects text with plain "\n" line ends, since an existing "\r" would be doubled.
std::string with_crlf(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += '\r';
    }
    out += c;
  }
  return out;
}

// Stores cards a and b in the database before each test, so a switch can make either one current.
// The file helpers point into the default .gemini folder under the test's home.
class GeminiWriter : public tools::testing::ToolHomeTest {
 protected:
  void SetUp() override {
    // The base setup runs first, before deps() is used for the database. A failed assertion here
    // keeps the test body from running.
    ToolHomeTest::SetUp();
    for (const auto* p : {&a_, &b_}) {
      ASSERT_TRUE(database::dao::save_provider(deps().db, models::AppType::Gemini, *p));
    }
  }
  fs::path env_file() const { return home() / ".gemini" / ".env"; }
  fs::path settings_file() const { return home() / ".gemini" / "settings.json"; }
  // A failed lookup is recorded as a test failure, while a lookup that finds no current card is a
  // normal empty result.
  std::optional<std::string> current_row() const {
    auto id = database::dao::current_provider_id(deps().db, models::AppType::Gemini);
    EXPECT_TRUE(id);
    return id ? *id : std::nullopt;
  }

  // These values match kEnv and kSettings, which is what makes switching to a on the fixture files
  // a no-op.
  const models::Provider a_ =
      card("a", R"({"env":{"GEMINI_API_KEY":"ka","GOOGLE_GEMINI_BASE_URL":"https://a.example"},)"
                R"("config":{"model":{"name":"gemini-a"}}})");
  const models::Provider b_ =
      card("b", R"({"env":{"GEMINI_API_KEY":"kb","GOOGLE_GEMINI_BASE_URL":"https://b.example"},)"
                R"("config":{"model":{"name":"gemini-b"}}})");
};

TEST_F(GeminiWriter, SwitchWritesBothFilesAndPublishesTheCard) {
  ASSERT_TRUE(gemini_switch_live(deps(), b_));
  // There was no .env before, so the file holds just the card's two variables, in the card's
  // order.
  EXPECT_EQ(read(env_file()), "GEMINI_API_KEY=kb\nGOOGLE_GEMINI_BASE_URL=https://b.example\n");
  EXPECT_EQ(parse_json(read(settings_file()))["model"]["name"], "gemini-b");
  EXPECT_EQ(parse_json(read(settings_file()))["security"]["auth"]["selectedType"], "gemini-api-key");
  // The file contains an API key, so only its owner may read and write it. The mask leaves the
  // nine ordinary permission bits for the comparison.
  EXPECT_EQ(fs::status(env_file()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // The current card is recorded both in the settings and in the database, and a switch has to
  // update the two together.
  EXPECT_EQ(settings::current_provider_setting(models::AppType::Gemini), "b");
  EXPECT_EQ(current_row(), "b");

  // "apply" rewrites the files and leaves the current card alone.
  ASSERT_TRUE(gemini_write_live(deps(), a_));
  EXPECT_EQ(parse_json(read(settings_file()))["model"]["name"], "gemini-a");
  EXPECT_EQ(settings::current_provider_setting(models::AppType::Gemini), "b");
  EXPECT_EQ(current_row(), "b");
}

TEST_F(GeminiWriter, RoundTripsKeepTheUserFilesByteForByte) {
  struct Fixture {
    const char* name;
    std::string env;
    std::string settings;
  };
  // Cutting one character removes exactly the final "\n", since kEnv ends with one. The settings
  // fixture below is cut the same way.
  const std::string no_final_newline(kEnv.substr(0, kEnv.size() - 1));
  const Fixture fixtures[] = {
      {"lf", std::string(kEnv), std::string(kSettings)},
      {"crlf", with_crlf(kEnv), with_crlf(kSettings)},
      {"no final newline", no_final_newline,
       std::string(kSettings.substr(0, kSettings.size() - 1))},
      {"bom", std::string(kEnv), "\xEF\xBB\xBF" + std::string(kSettings)},
  };
  // A hand-formatted file that already holds the card is not rewritten either.
  write(
      settings_file(),
      R"({"model": {"name": "gemini-a"}, "security": {"auth": {"selectedType": "gemini-api-key"}}, "ui": [1,2]})");
  // The quotes and the comment do not change the parsed value "ka", so this line already agrees
  // with the card.
  write(env_file(), "GEMINI_API_KEY=\"ka\"  # mine\nGOOGLE_GEMINI_BASE_URL=https://a.example");
  // The files are aged before their times are recorded, so that a rewrite would show as a
  // different time.
  age(settings_file());
  age(env_file());
  const auto hand_time = mtime(settings_file());
  const auto hand_env_time = mtime(env_file());
  ASSERT_TRUE(gemini_switch_live(deps(), a_));
  EXPECT_EQ(mtime(settings_file()), hand_time);
  EXPECT_EQ(mtime(env_file()), hand_env_time);

  // Each fixture goes from a to a, then to b, and back to a. The first step must write nothing,
  // the second must change only what the card owns, and the third must restore the original bytes.
  for (const auto& f : fixtures) {
    write(env_file(), f.env);
    write(settings_file(), f.settings);
    // The files hold card a already: re-applying it writes nothing.
    age(env_file());
    age(settings_file());
    const auto env_time = mtime(env_file());
    const auto settings_time = mtime(settings_file());
    ASSERT_TRUE(gemini_switch_live(deps(), a_)) << f.name;
    EXPECT_EQ(mtime(env_file()), env_time) << f.name;
    EXPECT_EQ(mtime(settings_file()), settings_time) << f.name;

    ASSERT_TRUE(gemini_switch_live(deps(), b_)) << f.name;
    const std::string env_b = read(env_file());
    // Searched as a fragment because the fixture's line starts with "export ".
    EXPECT_NE(env_b.find("GEMINI_API_KEY=kb"), std::string::npos) << f.name;
    EXPECT_NE(env_b.find("MY_VAR='keep me' # mine"), std::string::npos) << f.name;
    EXPECT_NE(env_b.find("# Gemini CLI"), std::string::npos) << f.name;
    // The BOM takes three bytes and is skipped before parsing. The other fixtures are parsed from
    // their first byte.
    EXPECT_EQ(parse_json(read(settings_file())
                    .substr(f.name == std::string("bom") ? 3 : 0))["general"]["preferredEditor"],
              "vim")
        << f.name;

    ASSERT_TRUE(gemini_switch_live(deps(), a_)) << f.name;
    // This holds only if the switch to b edited lines in place: the export prefix, the CRLF line
    // ends, the BOM and a missing final newline all have to survive two edits.
    EXPECT_EQ(read(env_file()), f.env) << f.name;
    EXPECT_EQ(read(settings_file()), f.settings) << f.name;
  }
}

TEST_F(GeminiWriter, JournalLeftAfterStagingIsRolledForward) {
  // A switch to b staged its files and was published, then the program died.
  const GeminiAuthSelection selection = *validated_gemini_auth_selection(b_);
  // The journal is built by hand from the same planning and staging calls a write uses, stopping
  // before any file is put in place.
  mode::Pending pending;
  pending.op = "switch";
  pending.target = mode::new_live_write_context("b");
  pending.published = true;
  for (const auto& file : gemini_live_files(home(), selection, std::nullopt)) {
    auto plan = live::plan_live_edit(file);
    ASSERT_TRUE(plan);
    const fs::path temp = core::fs::next_temp_path(plan->path);
    // The result can succeed and still hold no staged file, so both levels are checked before the
    // temp file is taken out.
    auto staged = live::stage_planned_write(*plan, temp);
    ASSERT_TRUE(staged && *staged);
    (void)core::fs::keep_temp_file(std::move(**staged));
    // Path, digests and temp file all come from one plan, so the entry describes exactly what was
    // staged. The temp file must stay on disk, because the recovery has to finish the write from
    // it.
    pending.files.push_back(
        {plan->path.string(), plan->before_digest, plan->after_digest, temp.string()});
  }
  const fs::path engine_home = home() / core::kAppDirName;
  // The journal is stored only after every file is staged, so it never refers to a temp file that
  // does not exist.
  ASSERT_TRUE(mode::set_app_pending(engine_home, "gemini", pending));

  // The next write finishes the old one first and asks the user to try again.
  auto refused = gemini_write_live(deps(), a_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().key, "live.recovered_before_write");
  // The files show card b and not a: the old write was completed and the requested one was not
  // carried out.
  EXPECT_EQ(read(env_file()), "GEMINI_API_KEY=kb\nGOOGLE_GEMINI_BASE_URL=https://b.example\n");
  // Nothing in this test set the current row, so the "b" found here was published by the recovery.
  EXPECT_EQ(current_row(), "b");
  auto left = mode::pending_write_state(engine_home, "gemini");
  ASSERT_TRUE(left);
  // The state can be read and is empty, so the finished journal was removed and will not be
  // recovered again.
  EXPECT_FALSE(left->has_value());
}

TEST_F(GeminiWriter, EditorSaveUnderEachConflictPolicy) {
  // The editor showed MY_VAR=one and ui.theme "GitHub"; meanwhile the user's own edit changed
  // MY_VAR in the file. The save changes MY_VAR to "two" and the theme to "Dracula".
  const std::string env = "MY_VAR=changed-outside\n";
  const std::string settings = R"({"ui":{"theme":"GitHub"},"model":{"name":"gemini-a"}})";
  live::EditorChangeSet changes;
  // The entry holds the name, the value the editor showed and the value to save. The file has
  // "changed-outside" where the editor showed "one", and that mismatch is the conflict.
  changes.env_changes.push_back({"MY_VAR", "one", "two"});
  // The shown theme still matches the file, so this change has no conflict of its own.
  changes.settings_changes.push_back({{"ui", "theme"}, parse_json(R"("GitHub")"), parse_json(R"("Dracula")")});
  struct Case {
    live::ConflictPolicy policy;
    bool ok;
    const char* env_after;
    const char* theme_after;
  };
  // Refuse drops the whole save, including the theme, which had no conflict. KeepMine writes "two"
  // over the outside edit. KeepTheirs leaves MY_VAR alone but still saves the theme.
  const Case cases[] = {
      {live::ConflictPolicy::Refuse, false, "MY_VAR=changed-outside\n", "GitHub"},
      {live::ConflictPolicy::KeepMine, true, "MY_VAR=two\n", "Dracula"},
      {live::ConflictPolicy::KeepTheirs, true, "MY_VAR=changed-outside\n", "Dracula"},
  };
  for (const auto& c : cases) {
    // Both files are reset for each policy, since an earlier case may have saved its changes into
    // them.
    write(env_file(), env);
    write(settings_file(), settings);
    changes.on_conflict = c.policy;
    auto saved = gemini_editor_save_live(deps(), changes, nullptr, false);
    EXPECT_EQ(saved.has_value(), c.ok) << live::conflict_policy_name(c.policy);
    EXPECT_EQ(read(env_file()), c.env_after) << live::conflict_policy_name(c.policy);
    EXPECT_EQ(parse_json(read(settings_file()))["ui"]["theme"], c.theme_after)
        << live::conflict_policy_name(c.policy);
    // The provider-owned model is not the editor's to change.
    EXPECT_EQ(parse_json(read(settings_file()))["model"]["name"], "gemini-a");
  }
  // The saves were made without a provider, so none of them may set a current card.
  EXPECT_FALSE(settings::current_provider_setting(models::AppType::Gemini));

  // No provider and no change: nothing is written.
  fs::remove(env_file());
  // An empty change set succeeds, and it must not bring back the .env removed just above.
  ASSERT_TRUE(gemini_editor_save_live(deps(), live::EditorChangeSet{}, nullptr, true));
  EXPECT_FALSE(fs::exists(env_file()));
}

TEST_F(GeminiWriter, WriterRecordReadsAndSwitches) {
  const ToolWriters w = make_writers(deps());
  // Unlike read_gemini_env, which treats a missing file as empty, this reader reports it as an
  // error with its own key.
  auto missing = w.read_live();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().key, "gemini.env.missing");

  // The request only points at the two cards. They are members of the fixture and outlive it.
  SwitchRequest request{.purpose = LivePurpose::Switch,
                        .previous = &a_,
                        .provider = &b_,
                        .context = mode::new_live_write_context("b")};
  auto built = w.build_live(request);
  ASSERT_TRUE(built);
  // The count is asserted because the first entry is indexed further down.
  ASSERT_EQ(built->size(), 2u);
  // Building returns the new file contents without touching the disk.
  EXPECT_FALSE(fs::exists(env_file()));
  ASSERT_TRUE(w.switch_live(request));
  // The first built entry is the .env text, and the switch has to write exactly what the build
  // returned for the same request.
  EXPECT_EQ(read(env_file()), (*built)[0].second);
  EXPECT_EQ(current_row(), "b");
  auto live_settings = w.read_live();
  ASSERT_TRUE(live_settings);
  // Reading back gives the card's own shape, with the variables under "env" and the settings file
  // under "config".
  EXPECT_EQ(json::dump_compact((*live_settings)["env"]),
            R"({"GEMINI_API_KEY":"kb","GOOGLE_GEMINI_BASE_URL":"https://b.example"})");
  EXPECT_EQ((*live_settings)["config"]["model"]["name"], "gemini-b");
}

}  // namespace
}  // namespace tallowby::tools::gemini
