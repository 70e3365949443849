// The Copilot CLI's last signed-in user from config.json in its home.

#include <gtest/gtest.h>

#include <fstream>

#include "core/scoped_temp_home.hpp"
#include "tools/copilot/cli_account.hpp"

namespace tallowby::tools::copilot {
namespace {

TEST(CopilotCliAccount, TheLastUserIsReadWithItsDomain) {
  struct Case {
    std::string_view name;
    std::optional<std::string> config;  // none: no file
    std::optional<CopilotCliUser> expected;
  };
  const Case cases[] = {
      {"no file", std::nullopt, std::nullopt},
      {"not JSON", "{", std::nullopt},
      {"not an object", "[]", std::nullopt},
      {"no host", R"({"lastLoggedInUser":{"login":" octo "}})",
       CopilotCliUser{"octo", "github.com"}},
      {"bare host with slash", R"({"lastLoggedInUser":{"login":"o","host":" ghe.example.com/ "}})",
       CopilotCliUser{"o", "ghe.example.com"}},
      {"URL with port and path",
       R"({"lastLoggedInUser":{"login":"o","host":"https://GHE.Example.com:8443/x"}})",
       CopilotCliUser{"o", "ghe.example.com"}},
      {"host not a text", R"({"lastLoggedInUser":{"login":"o","host":5}})",
       CopilotCliUser{"o", "github.com"}},
      {"blank login", R"({"lastLoggedInUser":{"login":"   "}})", std::nullopt},
      {"numeric login", R"({"lastLoggedInUser":{"login":3}})", std::nullopt},
      {"user is a text", R"({"lastLoggedInUser":"octo"})", std::nullopt},
      {"comments", "// the CLI writes comments\n{\"lastLoggedInUser\":{\"login\":\"o\",}}",
       CopilotCliUser{"o", "github.com"}},
  };
  // Each case gets a new directory, so a config.json from an earlier row cannot reach a later one.
  for (const auto& c : cases) {
    tallowby::testing::TempDir dir;
    if (c.config) {
      // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
      // file before it is read below.
      std::ofstream(dir.path() / "config.json", std::ios::binary) << *c.config;
    }
    EXPECT_EQ(read_copilot_cli_signed_in_user(dir.path(), "github.com"), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace tallowby::tools::copilot
