// Every tool file the program creates that can carry a key or token is readable by its owner
// only, and so is every folder it creates on the way; a file that exists keeps its mode.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "core/scoped_temp_home.hpp"
#include "live/engine.hpp"
#include "models/provider.hpp"
#include "tools/all_writers.hpp"
#include "tools/claude_desktop/paths.hpp"
#include "tools/omp/omp_config.hpp"
#include "tools/pi/pi_config.hpp"
#include "tools/qoder/qoder_providers.hpp"
#include "tools/tool_home.hpp"

namespace tallowby::tools {
namespace {

namespace fs = std::filesystem;
using models::AppType;
using tallowby::testing::j;
using tallowby::testing::mode_of;
using tallowby::testing::ScopedEnv;

models::Provider card(const char* id, const char* settings) {
  models::Provider p;
  p.id = id;
  p.name = id;
  p.settings_config = j(settings);
  return p;
}

// The process umask for one test: files and folders made without an explicit mode would be
// readable and writable by everyone.
class OpenUmask {
 public:
  OpenUmask() : saved_(::umask(0)) {}
  ~OpenUmask() { ::umask(saved_); }
  OpenUmask(const OpenUmask&) = delete;
  OpenUmask& operator=(const OpenUmask&) = delete;

 private:
  mode_t saved_;
};

class SecretFiles : public testing::ToolHomeTest {
 protected:
  const ToolWriters& writers(AppType app) {
    if (table_.empty()) {
      table_ = make_tool_writer_table(deps());
    }
    return *find_writers(table_, app);
  }
  Status switch_to(AppType app, const models::Provider& p) {
    return writers(app).switch_live(
        {.purpose = LivePurpose::Apply, .previous = &p, .provider = &p, .context = {}});
  }

  // The file as the user had it before: the same layout with another key in it, so that the
  // next write puts the card's key in again.
  static std::string with_older_key(std::string text) {
    for (const auto& [from, to] : {std::pair<std::string_view, std::string_view>{"sk-", "sk-old-"},
                                   {"\"tok\"", "\"tok-old\""},
                                   {"DELTA_KEY", "DELTA_OLD"}}) {
      for (auto at = text.find(from); at != std::string::npos;
           at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
      }
    }
    return text;
  }
  // Warnings that a shared file was narrowed.
  std::size_t narrowed_lines() {
    std::lock_guard lock(log_mu_);
    return narrowed_;
  }
  void SetUp() override {
    testing::ToolHomeTest::SetUp();
    log::set_capture([this](log::Level, std::string_view, std::string_view message) {
      if (message.find("权限收紧为 0600") != std::string_view::npos) {
        std::lock_guard lock(log_mu_);
        ++narrowed_;
      }
    });
  }
  void TearDown() override {
    log::set_capture({});
    testing::ToolHomeTest::TearDown();
  }

  std::mutex log_mu_;  // guards narrowed_
  std::size_t narrowed_ = 0;
  OpenUmask umask_;
  // Every tool at its default place under the temporary home.
  std::vector<std::unique_ptr<ScopedEnv>> unset_ = [] {
    std::vector<std::unique_ptr<ScopedEnv>> envs;
    for (const char* name :
         {"XDG_CONFIG_HOME", "CODEX_HOME", "GROK_HOME", "KIMI_CODE_HOME", "HERMES_HOME",
          "MINIMAX_DATA_DIR", "MAVIS_DATA_DIR", "DSH_HOME", "WORKBUDDY_CONFIG_DIR", "COPILOT_HOME",
          "COPILOT_PROVIDERS_CONFIG", "PI_CODING_AGENT_DIR", "PI_CONFIG_DIR", "PI_PROFILE",
          "OMP_PROFILE", "QODER_CONFIG_DIR", "OPENCODE_CONFIG_DIR", "OPENCLAW_STATE_DIR"}) {
      envs.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    }
    return envs;
  }();
  ToolWriterTable table_;
};

TEST_F(SecretFiles, FilesHoldingKeysAreCreatedOwnerOnlyInOwnerOnlyFolders) {
  const fs::path desktop_profile = fs::relative(
      claude_desktop::claude_desktop_config_dir(std::nullopt, deps().app_dir).profile_path, home());
  const auto saved = [] { return Status{}; };
  struct Case {
    const char* tool;
    std::function<Status()> write;
    std::vector<fs::path> files;  // below the home folder
  };
  const std::vector<Case> cases = {
      {"claude",
       [&] {
         return switch_to(AppType::Claude, card("c", R"({"env": {"ANTHROPIC_BASE_URL":
             "https://c.example", "ANTHROPIC_AUTH_TOKEN": "sk-c"}})"));
       },
       {".claude/settings.json"}},
      {"claude-desktop",
       [&] {
         return switch_to(AppType::ClaudeDesktop,
                          card("cd", R"({"env": {"ANTHROPIC_BASE_URL": "https://gw.example/v1",
                              "ANTHROPIC_AUTH_TOKEN": "tok"}})"));
       },
       {desktop_profile}},
      {"codex",
       [&] {
         return switch_to(AppType::Codex, card("x", R"({"auth": {"OPENAI_API_KEY": "sk-x"},
             "config": "model_provider = \"p\"\n[model_providers.p]\nbase_url = \"https://x.example/v1\"\nexperimental_bearer_token = \"sk-x\"\n"})"));
       },
       {".codex/config.toml"}},
      {"gemini",
       [&] {
         return switch_to(AppType::Gemini, card("g", R"({"env": {"GEMINI_API_KEY": "sk-g",
             "GOOGLE_GEMINI_BASE_URL": "https://g.example"}, "config": {"model": {"name": "m"}}})"));
       },
       {".gemini/.env"}},
      {"grokbuild",
       [&] {
         return switch_to(
             AppType::GrokBuild,
             card(
                 "k",
                 R"({"config": "[models]\ndefault = \"x\"\n[model.x]\nname = \"x\"\nmodel = \"m\"\nbase_url = \"https://k.example/v1/\"\napi_key = \"sk-k\"\napi_backend = \"openai\"\ncontext_window = 1000\n"})"));
       },
       {".grok/config.toml"}},
      {"agy",
       [&] {
         return switch_to(AppType::Agy, card("a", R"({"env": {"GEMINI_API_KEY": "sk-a",
             "GOOGLE_GEMINI_BASE_URL": "https://a.example"}})"));
       },
       {".gemini/config/config.json"}},
      {"opencode",
       [&] {
         return writers(AppType::OpenCode)
             .write_entry("o", j(R"({"npm": "@ai-sdk/openai-compatible",
                 "options": {"baseURL": "https://o.example", "apiKey": "sk-o"}})"), std::nullopt);
       },
       {".config/opencode/opencode.json"}},
      {"openclaw",
       [&] {
         return writers(AppType::OpenClaw)
             .write_entry("w", j(R"({"baseUrl": "https://w.example", "apiKey": "sk-w",
                 "api": "openai-completions"})"), std::nullopt);
       },
       {".openclaw/openclaw.json"}},
      {"hermes",
       [&] {
         return writers(AppType::Hermes)
             .write_entry("h", j(R"({"baseUrl": "https://h.example/v1", "apiKey": "sk-h"})"), std::nullopt);
       },
       {".hermes/config.yaml"}},
      {"kimi",
       [&] {
         return writers(AppType::Kimi)
             .keyed_upsert("relay",
                           j(R"({"provider": {"type": "openai", "base_url": "https://r.example/v1",
                 "api_key": "sk-r"}, "models": {"m": {"model": "m", "max_context_size": 8192}}})"),
                           false, saved);
       },
       {".kimi-code/config.toml"}},
      {"mcode",
       [&] {
         return writers(AppType::Mcode)
             .keyed_upsert(
                 "m", j(R"({"kind": "custom", "baseUrl": "https://m.example", "apiKey": "sk-m"})"),
                 false, saved);
       },
       {".minimax/config.yaml"}},
      {"dsh",
       [&] {
         return writers(AppType::Dsh)
             .keyed_upsert("team-gw", j(R"({"api": "openai-completions", "name": "Team",
                 "options": {"baseURL": "https://gw.example/v1", "apiKey": "sk-d"},
                 "models": {"m1": {"limit": {"context": 64000, "output": 4096}}}})"),
                           false, saved);
       },
       {".dsh/.credentials.yaml"}},
      {"zcode",
       [&] {
         return writers(AppType::ZCode)
             .write_entry("z", j(R"({"kind": "openai", "options": {"baseURL":
                 "https://z.example/v1", "apiKey": "sk-z"}, "models": {"a": {}}})"), std::nullopt);
       },
       {".zcode/v2/provider_config.json"}},
      {"workbuddy",
       [&] {
         return writers(AppType::WorkBuddy)
             .write_entry("b", j(R"({"vendor": "Acme", "url": "https://b.example/v1",
                 "apiKey": "sk-b", "api": "openai", "models": [{"id": "m1"}]})"), std::nullopt);
       },
       {".workbuddy/models.json"}},
      {"codebuddy",
       [&] {
         return writers(AppType::Codebuddy)
             .keyed_upsert("relay", j(R"({"name": "Relay", "url": "https://cb.example/v1",
                 "apiKey": "sk-cb"})"),
                           false, saved);
       },
       {".codebuddy/models.json"}},
      {"copilot",
       [&] {
         return writers(AppType::Copilot)
             .keyed_upsert("p", j(R"({"provider": {"type": "openai", "baseUrl":
                 "https://p.example/v1", "apiKey": "sk-p"}, "models": [{"id": "n1"}]})"),
                           false, saved);
       },
       {".copilot/providers.json"}},
      {"pi",
       [&]() -> Status {
         (void)TRY(
             pi::pi_replace_provider("p", j(R"({"baseUrl": "https://pi.example", "apiKey": "sk-pi",
             "api": "openai-completions", "models": [{"id": "m1"}]})")));
         return {};
       },
       {".pi/agent/models.json"}},
      {"omp",
       [&] {
         const bool listed = fs::exists(home() / ".omp" / "agent" / "models.yml");
         return omp::upsert_omp_provider(
             "delta", listed ? omp::OmpProviderChange::Update : omp::OmpProviderChange::Add,
             j(R"({"baseUrl": "https://delta.example", "apiKey": "DELTA_KEY"})"), {});
       },
       {".omp/agent/models.yml"}},
      {"qoder",
       [&] {
         return qoder::commit_qoder_provider(
             false, "q",
             j(R"({"type": "openai-compatible", "protocol": "openai", "authType": "api-key",
                 "baseUrl": "https://q.example/v1", "apiKey": "sk-q", "models": [{"model": "m"}]})"),
             saved);
       },
       {".qoder/settings.json"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    Status written = c.write();
    ASSERT_TRUE(written) << written.error().display();
    for (const fs::path& file : c.files) {
      if (!fs::exists(home() / file)) {
        ADD_FAILURE() << file << " was not written";
        continue;
      }
      EXPECT_EQ(mode_of(home() / file), 0600u) << file;
      for (fs::path dir = file.parent_path(); !dir.empty(); dir = dir.parent_path()) {
        EXPECT_EQ(mode_of(home() / dir), 0700u) << dir;
      }
    }
    // The same write into the user's existing file that everyone can read: the file is
    // narrowed to 0600 (and said so once in the log); the user's folders keep their modes.
    for (const fs::path& file : c.files) {
      write(home() / file, with_older_key(read(home() / file)));
      fs::permissions(home() / file, fs::perms(0644));
      fs::permissions((home() / file).parent_path(), fs::perms(0755));
    }
    const std::size_t logged_before = narrowed_lines();
    written = c.write();
    ASSERT_TRUE(written) << written.error().display();
    for (const fs::path& file : c.files) {
      EXPECT_EQ(mode_of(home() / file), 0600u) << file << " was left readable by others:\n"
                                               << read(home() / file);
      EXPECT_EQ(mode_of((home() / file).parent_path()), 0755u) << file;
      fs::permissions((home() / file).parent_path(), fs::perms(0700));
    }
    EXPECT_EQ(narrowed_lines() - logged_before, c.files.size());
    written = c.write();
    ASSERT_TRUE(written) << written.error().display();
    EXPECT_EQ(narrowed_lines() - logged_before, c.files.size());
  }
}

// A file of the user's that gets no key keeps the mode the user gave it; one that gets a key is
// narrowed; the copy kept of it before the first write can hold the same keys and is
// owner-only.
TEST_F(SecretFiles, AnExistingFileKeepsItsModeUnlessAKeyGoesInAndItsFirstCopyIsOwnerOnly) {
  const fs::path settings = home() / ".claude" / "settings.json";
  write(settings, R"({"env": {"ANTHROPIC_AUTH_TOKEN": "sk-old"}})");
  fs::permissions(settings, fs::perms(0644));
  fs::permissions(settings.parent_path(), fs::perms(0755));
  ASSERT_TRUE(switch_to(AppType::Claude,
                        card("o", R"({"env": {"ANTHROPIC_BASE_URL": "https://o.example"}})")));
  EXPECT_EQ(mode_of(settings), 0644u);
  ASSERT_TRUE(switch_to(AppType::Claude, card("c", R"({"env": {"ANTHROPIC_AUTH_TOKEN": "sk"}})")));
  EXPECT_EQ(mode_of(settings), 0600u);
  EXPECT_EQ(mode_of(settings.parent_path()), 0755u);
  std::vector<fs::path> copies;
  for (const auto& entry : fs::directory_iterator(live::live_first_write_dir(deps().app_dir))) {
    if (entry.path().extension() != ".source") {
      copies.push_back(entry.path());
    }
  }
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(read(copies[0]), R"({"env": {"ANTHROPIC_AUTH_TOKEN": "sk-old"}})");
  EXPECT_EQ(mode_of(copies[0]), 0600u);
}

}  // namespace
}  // namespace tallowby::tools
