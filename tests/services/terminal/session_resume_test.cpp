#include "services/terminal/session_resume.hpp"

#include <gtest/gtest.h>

#include "core/scoped_temp_home.hpp"
#include "database/dao/providers.hpp"
#include "tools/antigravity/config.hpp"
#include "tools/antigravity/sessions.hpp"

namespace tallowby::services::terminal {
namespace {

TEST(ResumeProxyPrefix, Cases) {
  const std::string no = "NO_PROXY='localhost,127.0.0.1,::1' no_proxy='localhost,127.0.0.1,::1' ";
  auto four = [](const std::string& v) {
    return "HTTPS_PROXY='" + v + "' https_proxy='" + v + "' HTTP_PROXY='" + v + "' http_proxy='" +
           v + "' ";
  };
  struct Case {
    std::string command;
    std::optional<std::string> url;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"claude --resume x", std::nullopt, "claude --resume x"},
      {"claude --resume x", "http://127.0.0.1:7890",
       four("http://127.0.0.1:7890") + no + "claude --resume x"},
      {"claude --resume x", " http://127.0.0.1:7890 ",
       four("http://127.0.0.1:7890") + no + "claude --resume x"},
      {"claude --resume x", "socks5h://127.0.0.1:1080", "claude --resume x"},
      {"  agy --conversation=a1", "socks5h://127.0.0.1:1080",
       four("socks5://127.0.0.1:1080") + "  agy --conversation=a1"},
      {"claude", "http://user@proxy:1", "claude"},
      {"claude", "http://:pw@proxy:1", "claude"},
      {"", "http://127.0.0.1:7890", four("http://127.0.0.1:7890") + no},
      {"claude", "not a url", "claude"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(add_proxy_env_to_resume_command(c.command, c.url), c.expected)
        << c.command << " / " << c.url.value_or("-");
  }
  EXPECT_FALSE(proxy_url_has_credentials("http://@proxy:1"));
  EXPECT_TRUE(proxy_url_has_credentials("socks5://u:@proxy:1"));
}

class ResumeRecognition : public ::testing::Test {
 protected:
  void SetUp() override { db_ = *database::Database::open_in_memory(); }
  void add(std::string id, std::optional<std::uint64_t> sort_index, json::Value settings) {
    models::Provider p;
    p.id = id;
    p.name = "Card " + id;
    p.settings_config = std::move(settings);
    p.sort_index = sort_index;
    ASSERT_TRUE(database::dao::save_provider(*db_, models::AppType::Agy, p));
  }
  std::string prefix(std::string_view id) {
    return *tools::antigravity::agy_resume_command(
        {.kind = tools::antigravity::AgyStoreKind::PrivateProfile,
         .root = tools::antigravity::agy_profile_dir(app_, id)},
        "");
  }
  std::optional<std::pair<std::string, std::string>> recognise(std::string_view command) {
    auto match = recognize_agy_resume_command(*db_, app_, command);
    EXPECT_TRUE(match) << match.error().display();
    if (!match || !*match) {
      return std::nullopt;
    }
    return std::pair{(*match)->provider.id, (*match)->conversation_id};
  }

  std::optional<database::Database> db_;
  std::filesystem::path app_ = "/home/u/.quillmark-tallowby";
};

TEST_F(ResumeRecognition, OnlyAPrivateFolderPrefixWithAPlainIdMatches) {
  add("prov1", 2, json::Value::object());
  add("prov2", 1, json::Value::object());
  const auto p1 = prefix("prov1");
  EXPECT_NE(p1.find("--gemini_dir="), std::string::npos);
  EXPECT_EQ(recognise(p1 + "ab-12-CD"), (std::pair<std::string, std::string>{"prov1", "ab-12-CD"}));
  EXPECT_EQ(recognise(prefix("prov2") + "x1"), (std::pair<std::string, std::string>{"prov2", "x1"}));
  for (const auto& command : {p1 + "ab-1 ", p1 + "ab_1", p1, " " + p1 + "ab",
                              std::string("agy --conversation=ab-1"),
                              std::string("codex resume 019"), prefix("gone") + "ab"}) {
    EXPECT_FALSE(recognise(command)) << command;
  }
}

TEST(AgyResumeTerminal, ACardWithoutItsOwnKeyHasNoPrivateConversations) {
  tallowby::testing::TempDir dir;
  models::Provider card;
  card.id = "o1";
  card.name = "Official";
  card.category = "official";
  card.settings_config = json::Value{{"env", json::Value::object()}};
  platform::FakeTerminal fake;
  const TerminalLauncher launcher{.starter = fake.starter(),
                                  .preferred_terminal = [] { return std::optional<std::string>(); },
                                  .host = [] { return platform::TerminalHost{}; },
                                  .launcher_program = "/bin/true",
                                  .socket_dir = [&]() -> Result<std::filesystem::path> {
                                    return dir.path();
                                  }};
  auto out = resume_agy_session_terminal(launcher, {dir.path() / ".gemini", std::nullopt,
                                                    dir.path() / "app"},
                                         card, "ab-1", std::nullopt, std::nullopt);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "「Official」已不再带 API Key，无法恢复它在私有目录里的会话");
  EXPECT_TRUE(fake.started->empty());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "app"));
}

}  // namespace
}  // namespace tallowby::services::terminal
