// The setup commands as the page calls them, with the desktop's opener and picker replaced.
#include "setup/commands.hpp"

#include <gtest/gtest.h>

#include <future>

#include "setup/handover.hpp"
#include "setup_fixture.hpp"

namespace tallowby::setup {
namespace {

using testing::read_file;
using testing::SetupHome;

struct Reply {
  bool ok = false;
  std::string body;
};

class SetupCommandsTest : public ::testing::Test, public SetupHome {
 protected:
  SetupCommandsTest() {
    ctx_->engine = env;
    ctx_->payload.sha256 = std::string(64, 'a');
    ctx_->payload.product_name = "Quillmark Tallowby";
    ctx_->payload.display_version = "4.0.50-qm1";
    ctx_->payload.install_folder = "Quillmark Tallowby";
    ctx_->payload.registry_key = "Software\\quillmark\\Quillmark Tallowby";
    ctx_->payload.upgrade_code = "{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}";
    ctx_->payload.exe_name = "quillmark-tallowby";
    ctx_->payload.test = true;
    ctx_->shell_open = [this](const std::string& target) {
      opened_.push_back(target);
      return open_code_;
    };
    ctx_->spawn = [](std::function<void()> f) { f(); };
    ctx_->exit = [this] { exited_ = true; };
  }
  Reply call(std::string command, json::Value payload = json::Value::object()) {
    std::promise<Reply> p;
    shell::Invocation inv;
    inv.command = std::move(command);
    inv.payload = std::move(payload);
    inv.responder = shell::Responder([&p](bool ok, std::string body) { p.set_value({ok, body}); });
    EXPECT_TRUE(dispatch_setup_command(ctx_, std::move(inv)));
    return p.get_future().get();
  }

  std::shared_ptr<SetupContext> ctx_ = std::make_shared<SetupContext>();
  std::vector<std::string> opened_;
  int open_code_ = 0;
  bool exited_ = false;
};

TEST_F(SetupCommandsTest, SetupInfoWithNothingInstalled) {
  auto r = call("setup_info");
  ASSERT_TRUE(r.ok);
  const auto v = *json::parse(r.body);
  EXPECT_EQ(v["existing"], (json::Value{{"state", "none"}, {"dir", nullptr}}));
  EXPECT_TRUE(v["default_dir"].get<std::string>().ends_with("/Quillmark Tallowby/"));
  EXPECT_EQ(v["app_running"], false);
  EXPECT_EQ(v["test"], true);
}

TEST_F(SetupCommandsTest, OnlyLinksBelowTheThreeRootsOpen) {
  struct Case {
    std::string url;
    bool opens;
  } cases[] = {
      {"https://tallowby.quillmark.com/keys", true},
      {"https://tallowby.quillmark.ai/", true},
      {"https://docs.quillmark.com/setup", true},
      {"https://tallowby.quillmark.com", false},
      {"http://tallowby.quillmark.com/keys", false},
      {"https://tallowby.quillmark.com.evil.example/", false},
  };
  for (const auto& c : cases) {
    auto r = call("open_link", {{"url", c.url}});
    EXPECT_EQ(r.ok, c.opens) << c.url;
    if (!c.opens) {
      EXPECT_EQ(r.body, "不支持的链接") << c.url;
    }
  }
  open_code_ = 3;
  EXPECT_EQ(call("open_link", {{"url", "https://docs.quillmark.com/"}}).body, "打开失败（3）");
}

TEST_F(SetupCommandsTest, TheHandOverOfATestBuildIsWrittenToTheWorkFolder) {
  auto r = call("import_provider", {{"tool", "claude"}, {"site", "main"}, {"key", " sk-1 "}});
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_TRUE(opened_.empty()) << "a test build opens nothing";
  const auto link = build_handover_link("claude", *find_site(ctx_->sites, "main"), "sk-1");
  const auto handover = env.cache_home / "QuillmarkTallowbySetup" / "import-claude.txt";
  EXPECT_EQ(read_file(handover), *link);
  // The link holds the key: readable by its owner only.
  EXPECT_EQ(std::filesystem::status(handover).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(call("import_provider", {{"tool", "claude"}, {"site", "Main"}, {"key", ""}}).body,
            "unknown site");
  EXPECT_EQ(call("import_provider", {{"tool", "gemini"}, {"site", "main"}, {"key", ""}}).body,
            "unknown tool");
  ctx_->payload.test = false;
  ASSERT_TRUE(call("import_provider", {{"tool", "codex"}, {"site", "backup"}, {"key", "k"}}).ok);
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_TRUE(opened_[0].starts_with("quillmark-tallowby://v1/import?resource=provider&app=codex"));
}

TEST_F(SetupCommandsTest, CloseAndLogFollowTheInstallState) {
  EXPECT_EQ(call("open_log").body, "还没有日志");
  ctx_->state->installing = true;
  EXPECT_EQ(call("win_close").body, "false");
  EXPECT_FALSE(exited_);
  int blocked = 0;
  EXPECT_TRUE(refuse_close(*ctx_, [&] { ++blocked; }));
  EXPECT_EQ(blocked, 1);
  ctx_->state->installing = false;
  EXPECT_FALSE(refuse_close(*ctx_, [&] { ++blocked; }));
  EXPECT_EQ(call("win_close").body, "true");
  EXPECT_TRUE(exited_);
}

TEST_F(SetupCommandsTest, PickDirEndsInTheInstallFolderAndOneSlash) {
  struct Case {
    std::optional<std::string> chosen;
    const char* answer;
  } cases[] = {
      {"/opt/apps", "\"/opt/apps/Quillmark Tallowby/\""},
      {"/opt/apps//", "\"/opt/apps/Quillmark Tallowby/\""},
      {"/", "\"/Quillmark Tallowby/\""},
      {"/opt/quillmark tallowby", "\"/opt/quillmark tallowby/\""},
      {std::nullopt, "null"},
  };
  for (const auto& c : cases) {
    ctx_->pick_folder = [&](const std::string& title, const std::optional<std::string>&) {
      EXPECT_EQ(title, "选择安装位置");
      return c.chosen;
    };
    EXPECT_EQ(call("pick_dir", {{"current", ""}}).body, c.answer);
  }
  // The picker opens at the parent of the current folder, whether or not it ends in "/".
  const std::string base = home.path().string();
  std::filesystem::create_directories(home.path() / "apps");
  struct Start {
    std::string current;
    std::optional<std::string> start;
  } starts[] = {
      {base + "/apps/Quillmark Tallowby", base + "/apps"},
      {base + "/apps/Quillmark Tallowby/", base + "/apps"},
      {base + "/apps/Quillmark Tallowby//", base + "/apps"},
      {base + "/gone/Quillmark Tallowby/", std::nullopt},
      {"/", std::nullopt},
      {"Quillmark Tallowby", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : starts) {
    std::optional<std::string> seen = "(not asked)";
    ctx_->pick_folder = [&](const std::string&, const std::optional<std::string>& at) {
      seen = at;
      return std::optional<std::string>();
    };
    EXPECT_EQ(call("pick_dir", {{"current", c.current}}).body, "null");
    EXPECT_EQ(seen, c.start) << c.current;
  }
  shell::Invocation other;
  other.command = "uninstall";
  EXPECT_FALSE(dispatch_setup_command(ctx_, std::move(other)));
}

}  // namespace
}  // namespace tallowby::setup
