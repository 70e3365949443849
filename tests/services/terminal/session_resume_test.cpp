#include "services/terminal/session_resume.hpp"

#include <gtest/gtest.h>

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

TEST(ResumeRecognition, OnlyPrivateFolderAntigravityCommandsLookLikeOne) {
  EXPECT_TRUE(looks_like_agy_private_resume("agy '--gemini_dir=/h/agy/prov1' --conversation=ab-1"));
  EXPECT_FALSE(looks_like_agy_private_resume("agy --conversation=ab-1"));
  EXPECT_FALSE(looks_like_agy_private_resume("codex resume 019"));
}

}  // namespace
}  // namespace tallowby::services::terminal
