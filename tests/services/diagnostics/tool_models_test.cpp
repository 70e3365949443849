// The models the tools' own command-line programs list: the Antigravity listing reader, and
// `agy models` and `opencode models` run as fake programs on a temporary PATH.

#include <gtest/gtest.h>

#include <filesystem>

#include "core/scoped_temp_home.hpp"
#include "platform/private_temp.hpp"
#include "services/model_fetch/agy_models.hpp"
#include "services/tool_ops.hpp"
#include "tools/antigravity/install.hpp"

namespace tallowby::services::model_fetch {
namespace {

using tallowby::testing::put_file;
using tallowby::testing::read_file;
using tallowby::testing::ScopedEnv;
using tallowby::testing::TempDir;

// Keeps the order it is given, so comparisons also check sorting, and verifies on the way that no
// model names an owner.
std::vector<std::string> model_ids(const std::vector<FetchedModel>& models) {
  std::vector<std::string> out;
  for (const auto& m : models) {
    EXPECT_FALSE(m.owned_by);
    out.push_back(m.id);
  }
  return out;
}

TEST(AgyModelList, KeepsTheFirstModelOfAKeyInKeyOrderAndSkipsMisshapenLines) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> ids;
  };
  // The id is the text after the tab; the key before it only decides order and duplicates. In the
  // first case zeta comes first in the text, but alpha sorts ahead of it, and "Later Z" is dropped
  // because zeta was already taken. A heading has no tab and so is skipped like other misshapen
  // lines. The "\x01" literal is split from "A" because a hex escape would otherwise swallow the A
  // as another digit.
  const Case cases[] = {
      {"first line of a key wins, key order",
       "zeta\tModel Z\nalpha\tModel A\nzeta\tLater Z\n", {"Model A", "Model Z"}},
      {"spaces trimmed around, kept inside", "  gemini-2.5/pro:x_1\t  Gemini Pro  \r\n",
       {"Gemini Pro"}},
      {"no tab", "alpha Model A\n", {}},
      {"empty key", "\tModel A\n", {}},
      {"empty model", "alpha\t   \n", {}},
      {"key with a space", "al pha\tModel A\n", {}},
      {"tab inside the model", "alpha\tModel\tA\n", {}},
      {"control inside the model", "alpha\tModel\x01" "A\n", {}},
      {"heading and blank lines", "Available models:\n\nalpha\tA\n", {"A"}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(model_ids(parse_agy_model_list(c.text)), c.ids);
  }
}

// A fake `agy` on a temporary PATH: it records its arguments, folder, key variables and the
// settings file of the root it was given, then lists two models (or does what `tail` says).
class FakeAgy : public ::testing::Test {
 protected:
  // bin() reads dir_, which works because dir_ is declared before path_ and members are built in
  // that order. The system folders stay on PATH for the commands the script uses, such as cat.
  FakeAgy() : path_("PATH", (bin() .string() + ":/usr/bin:/bin")) {}

  std::filesystem::path bin() const { return dir_.path() / "bin"; }
  std::filesystem::path record() const { return dir_.path() / "record"; }

  // The tail runs after the recording but before the listing, so an exit or exec in it suppresses
  // the models while the record is still written. ${NAME-unset} prints "unset" only for a variable
  // that does not exist; an empty one would show as empty. The settings file is copied into the
  // record because its folder is gone by the time the test can look.
  void install(const std::string& tail = "") {
    const std::string r = record().string();
    put_file(bin() / "agy",
             "#!/bin/sh\n"
             "echo \"args=$*\" > " + r + "\n"
             "echo \"cwd=$(pwd)\" >> " + r + "\n"
             "echo \"key=${GEMINI_API_KEY-unset}\" >> " + r + "\n"
             "echo \"base=${GOOGLE_GEMINI_BASE_URL-unset}\" >> " + r + "\n"
             "for a in \"$@\"; do case \"$a\" in --gemini_dir=*) "
             "d=\"${a#--gemini_dir=}\"; echo \"settings=$(cat \"$d/antigravity-cli/settings.json\")\" >> " + r +
             ";; esac; done\n" + tail +
             "printf 'b-model\\tBeta\\na-model\\tAlpha\\n'\n");
    std::filesystem::permissions(bin() / "agy", std::filesystem::perms::owner_all);
  }

  // Uses a home inside the temporary folder, so the user's own set-up is not consulted.
  // make_temp_dir notes the folder it made in made_, which lets a test check both that it was
  // removed and that none was requested. The callback holds this, so the result must not outlive
  // the fixture.
  AgyModelsEnv env() {
    const auto home = dir_.path() / "home";
    std::filesystem::create_directories(home);
    return AgyModelsEnv{
        .home = home,
        .find_agy = [home] { return tools::antigravity::find_agy_install(home); },
        .config_dir_override = [] { return std::optional<std::filesystem::path>(); },
        .global_proxy_url = [] { return std::optional<std::string>(); },
        .make_temp_dir = [this]() -> Result<std::filesystem::path> {
          auto made = platform::make_private_temp_subdir("agy-models-test-");
          if (made) {
            made_ = *made;
          }
          return made;
        },
        .run = {},
        .timeout = std::chrono::seconds(20)};
  }

  TempDir dir_;
  ScopedEnv runtime_dir_{"XDG_RUNTIME_DIR", dir_.path().string()};
  ScopedEnv path_;
  std::optional<std::filesystem::path> made_;
};

TEST_F(FakeAgy, AKeyGoesOnlyToTheChildThroughAThrowAwayRootThatIsRemoved) {
  install();
  auto out = list_agy_models(env(), "sk-agy", "https://gw.example");
  ASSERT_TRUE(out) << out.error();
  // The script prints b-model first; sorting by key puts a-model, and so Alpha, in front.
  EXPECT_EQ(model_ids(*out), (std::vector<std::string>{"Alpha", "Beta"}));
  ASSERT_TRUE(made_);
  const std::string rec = read_file(record());
  EXPECT_NE(rec.find("args=--gemini_dir=" + made_->string() + " models\n"), std::string::npos)
      << rec;
  EXPECT_NE(rec.find("cwd=" + made_->string() + "\n"), std::string::npos) << rec;
  EXPECT_NE(rec.find("key=sk-agy\nbase=https://gw.example\n"), std::string::npos) << rec;
  EXPECT_NE(rec.find("settings={\"modelProvider\":\"gemini\"}\n"), std::string::npos) << rec;
  EXPECT_FALSE(std::filesystem::exists(*made_));
  // The key must not appear in the test process itself. This also means the tests have to be
  // started without GEMINI_API_KEY set.
  EXPECT_EQ(::getenv("GEMINI_API_KEY"), nullptr);
}

TEST_F(FakeAgy, WithoutAKeyTheUsersOwnSetUpIsUsedAndNoLeftoverKeyReachesTheChild) {
  install();
  ScopedEnv leftover("GEMINI_API_KEY", "from-the-shell");
  ScopedEnv leftover_base("GOOGLE_GEMINI_BASE_URL", "https://shell.example");
  // A key of spaces counts as no key, and the address passed with it is then ignored as well. The
  // child runs with no --gemini_dir argument, and both shell variables are removed for it instead
  // of being passed on.
  auto out = list_agy_models(env(), "   ", "https://ignored.example");
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->size(), 2u);
  EXPECT_FALSE(made_);
  const std::string rec = read_file(record());
  EXPECT_NE(rec.find("args=models\n"), std::string::npos) << rec;
  EXPECT_NE(rec.find("key=unset\nbase=unset\n"), std::string::npos) << rec;
}

TEST_F(FakeAgy, FailuresHaveTheirTextsAndTheRootGoesEvenAfterATimeOut) {
  // Has to come before install(), while PATH holds no fake program to find.
  auto missing = list_agy_models(env(), std::nullopt, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), kAgyNotFound);

  install("echo 'secret detail' >&2; exit 2\n");
  auto refused = list_agy_models(env(), "sk-agy", std::nullopt);
  ASSERT_FALSE(refused);
  // The exact comparison shows that what the program wrote to its error stream stays out of the
  // message.
  EXPECT_EQ(refused.error(), kAgyListFailed);

  // exec replaces the shell with sleep, so stopping the child stops the sleeper itself and leaves
  // no grandchild behind.
  install("exec /bin/sleep 30\n");
  AgyModelsEnv slow = env();
  slow.timeout = std::chrono::milliseconds(300);
  auto timed_out = list_agy_models(slow, "sk-agy", std::nullopt);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), kAgyTimedOut);
  // made_ now names the folder of the timed-out call, since each call that makes a folder
  // overwrites it.
  ASSERT_TRUE(made_);
  EXPECT_FALSE(std::filesystem::exists(*made_));
}

// `opencode models` through the managed tools' runner: its configuration folder as working
// folder and in the environment, and the listing read into sorted pairs.
TEST(FakeOpenCode, ModelsAreListedThroughTheToolRunner) {
  TempDir dir;
  const auto bin = dir.path() / "bin";
  const auto config = dir.path() / "config";
  std::filesystem::create_directories(config);
  // The script checks its own call: a wrong argument, working folder or variable makes it exit
  // with 1, which fails the test at the first assertion. Of the four lines printed otherwise, the
  // heading has no slash and is skipped, and the repeated zai/glm-4 counts once, leaving two.
  put_file(bin / "opencode",
           "#!/bin/sh\n"
           "[ \"$*\" = models ] && [ \"$(pwd)\" = \"$OPENCODE_CONFIG_DIR\" ] && "
           "[ \"$OPENCODE_DISABLE_PROJECT_CONFIG\" = true ] || { echo \"bad call $*\"; exit 1; }\n"
           "printf 'Models:\\nzai/glm-4\\nanthropic/claude/nested\\nzai/glm-4\\n'\n");
  std::filesystem::permissions(bin / "opencode", std::filesystem::perms::owner_all);
  ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
  ScopedEnv home("HOME", dir.path().string());
  auto out = services::list_opencode_models(config, services::managed_tool_cli_runner());
  ASSERT_TRUE(out) << out.error();
  ASSERT_EQ(out->size(), 2u);
  EXPECT_EQ((*out)[0].provider_id, "anthropic");
  // Only the first slash separates provider from model, so later ones stay in the model id.
  EXPECT_EQ((*out)[0].model_id, "claude/nested");
  EXPECT_EQ((*out)[1].provider_id, "zai");

  // On a failing exit, the program's trimmed output becomes the end of the error text.
  put_file(bin / "opencode", "#!/bin/sh\necho '  not signed in  '\nexit 1\n");
  auto failed = services::list_opencode_models(config, services::managed_tool_cli_runner());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Failed to load OpenCode models: not signed in");
}

}  // namespace
}  // namespace tallowby::services::model_fetch
