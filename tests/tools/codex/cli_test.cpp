#include "tools/codex/cli.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "core/scoped_temp_home.hpp"
#include "tools/codex/support.hpp"

namespace tallowby::tools::codex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tallowby::testing::TempDir;

TEST(CodexCliVersion, ParsesTheFirstVersionToken) {
  struct Case {
    const char* out;
    std::optional<std::string> version;
  } cases[] = {
      {"codex-cli 0.41.0\n", "0.41.0"},
      {"  \n\nv0.39.2-alpha.1", "0.39.2-alpha.1"},
      {"{\"version\":\"1.2.3\"}\ncodex 2.0.0", "2.0.0"},
      {"(1.5.0)", "1.5.0"},
      {"codex 7", std::nullopt},
      {"a\nb\nc\nd\ne\ncodex 9.9.9", std::nullopt},
      {"a\nb\nc\nd\ncodex 9.9.9", "9.9.9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_cli_version_output(c.out), c.version) << c.out;
  }
  std::string best = "0.39.0";
  for (const char* v : {"0.40.0", " 0.41.0 ", "latest", "0.41.0"}) {
    best = pick_latest_client_version(best, v);
  }
  EXPECT_EQ(best, "0.41.0");
  EXPECT_EQ(pick_latest_client_version("0.50.0", "0.41.0"), "0.50.0");
}

TEST(CodexClientVersion, NewestIsTheLastValidCandidateNotRankedBelowTheChoice) {
  struct Case {
    std::string name;
    std::string start;
    std::vector<std::string> candidates;
    std::string newest;
  };
  const Case cases[] = {
      {"no candidates keep an invalid start", "not a version", {}, "not a version"},
      {"only invalid candidates",
       "0.39.0",
       {"", "   ", "latest", "0.0.0", "1." + std::string(70, '1')},
       "0.39.0"},
      {"a winner is trimmed", "0.39.0", {"  0.41.0\t"}, "0.41.0"},
      {"a lower candidate loses", "0.50.0", {"0.41.0"}, "0.50.0"},
      {"the later of two equal ranks", "", {"0.41.0+a", " 0.41.0+b"}, "0.41.0+b"},
      {"a valid candidate beats an invalid start", "garbage", {"0.1.0"}, "0.1.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(newest_client_version(c.start, c.candidates), c.newest);
  }
}

// A temporary machine: fake codex scripts in PATH folders and nvm's node versions.
class CodexCliSearch : public ::testing::Test {
 protected:
  fs::path script(const fs::path& path, std::string_view version_body,
                  std::string_view models_body) {
    testing::put(path, "#!/bin/sh\nif [ \"$1\" = --version ]; then\n" + std::string(version_body) +
                           "\nelse\n" + std::string(models_body) + "\nfi\n");
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  CliEnvironment env() {
    return CliEnvironment{[this](std::string_view name) -> std::optional<std::string> {
                            auto it = vars_.find(std::string(name));
                            return it == vars_.end() ? std::nullopt
                                                     : std::optional<std::string>(it->second);
                          },
                          dir_.path() / "home"};
  }
  CliRunner counting_runner() {
    return [this](const platform::CapturedRun& run) {
      ++runs_[run.program.string() + " " + run.args.front()];
      return platform::run_captured(run);
    };
  }

  TempDir dir_;
  std::map<std::string, std::string> vars_;
  std::map<std::string, int> runs_;
};

TEST_F(CodexCliSearch, NewestCopyWinsAndSameFileIsProbedOnce) {
  fs::path bin = dir_.path() / "bin";
  script(bin / "codex", "echo 'codex-cli 0.40.0'", R"(echo '{"models":[{"slug":"old"}]}')");
  fs::create_directory_symlink(bin, dir_.path() / "bin-link");
  script(dir_.path() / "home/.nvm/versions/node/v22.1.0/bin/codex", "echo 'codex-cli 0.41.0'",
         R"(echo '{"models":[{"slug":"new"}]}')");
  vars_["PATH"] = bin.string() + ":" + (dir_.path() / "bin-link").string();

  auto models = read_codex_cli_models(env(), counting_runner());
  ASSERT_TRUE(models) << models.error().message.value_or("");
  EXPECT_EQ(json::dump_compact(*models), R"([{"slug":"new"}])");
  // bin, the link to it and the bare name are one file: one version probe.
  EXPECT_EQ(runs_[(bin / "codex").string() + " --version"], 1);
  EXPECT_EQ(runs_[(dir_.path() / "bin-link/codex").string() + " --version"], 0);
}

TEST_F(CodexCliSearch, HungOrFailingCopiesAreSkippedWithinTheLimits) {
  fs::path hung = script(dir_.path() / "hung/codex", "echo 'codex 9.0.0'", "exec sleep 30");
  fs::path slow_version = script(dir_.path() / "slow/codex", "exec sleep 30",
                                 R"(echo '{"models":[{"slug":"from-slow"}]}')");
  fs::path empty =
      script(dir_.path() / "empty/codex", "echo 'codex 8.0.0'", R"(echo '{"models":[]}')");
  vars_["PATH"] = (dir_.path() / "hung").string() + ":" + (dir_.path() / "empty").string() + ":" +
                  (dir_.path() / "slow").string();

  auto start = std::chrono::steady_clock::now();
  auto models =
      read_codex_cli_models(env(), counting_runner(), {.version = 300ms, .models = 300ms});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(models) << models.error().message.value_or("");
  EXPECT_EQ(json::dump_compact(*models), R"([{"slug":"from-slow"}])");
  EXPECT_LT(took, 10s);  // nothing waited for the 30 s sleeps
}

TEST_F(CodexCliSearch, LastErrorWhenNoCopyAnswers) {
  fs::path one = script(dir_.path() / "one/codex", "echo 'codex 1.0.0'", "echo boom >&2; exit 3");
  fs::path two = script(dir_.path() / "two/codex", "echo 'codex 2.0.0'", "echo not-json");
  vars_["PATH"] = (dir_.path() / "one").string() + ":" + (dir_.path() / "two").string();
  auto models = read_codex_cli_models(env());
  ASSERT_FALSE(models);
  // The newer copy is asked first, so the older one's failure is the last.
  EXPECT_EQ(models.error().message,
            "`" + one.string() + " debug models --bundled` 失败（exit status: 3）: boom");

  vars_["PATH"] = (dir_.path() / "nowhere").string();
  auto none = read_codex_cli_models(env());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, std::nullopt);
}

TEST_F(CodexCliSearch, SingleCopyIsNotVersionProbed) {
  script(dir_.path() / "bin/codex", "echo 'codex 1.0.0'", R"(echo '{"models":[1]}')");
  vars_["PATH"] = (dir_.path() / "bin").string();
  auto models = read_codex_cli_models(env(), counting_runner());
  ASSERT_TRUE(models);
  int version_runs = 0;
  for (const auto& [what, n] : runs_) {
    version_runs += what.ends_with("--version") ? n : 0;
  }
  EXPECT_EQ(version_runs, 0);
}

TEST(CodexDesktopApps, TheAppsCliIsAnExecutableInTheUsersDataFolder) {
  EXPECT_TRUE(installed_codex_app_versions().empty());
  tallowby::testing::TempDir home;
  std::map<std::string, std::string> vars;
  const CliEnvironment env{[&](std::string_view n) -> std::optional<std::string> {
                             auto it = vars.find(std::string(n));
                             return it == vars.end() ? std::nullopt : std::optional(it->second);
                           },
                           home.path()};
  EXPECT_EQ(find_codex_app_cli(env), std::nullopt);
  const fs::path cli = home.path() / ".local/share/OpenAI/Codex/bin/codex";
  fs::create_directories(cli.parent_path());
  std::ofstream(cli) << "#!/bin/sh\n";
  EXPECT_EQ(find_codex_app_cli(env), std::nullopt);  // not executable
  fs::permissions(cli, fs::perms::owner_all);
  EXPECT_EQ(find_codex_app_cli(env), cli);
  vars["XDG_DATA_HOME"] = (home.path() / "data").string();
  EXPECT_EQ(find_codex_app_cli(env), std::nullopt);
  vars["XDG_DATA_HOME"] = "relative/data";  // ignored: not absolute
  EXPECT_EQ(find_codex_app_cli(env), cli);
}

}  // namespace
}  // namespace tallowby::tools::codex
