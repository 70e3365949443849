#include "services/terminal/launch_plan.hpp"
#include "services/terminal/terminals.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace tallowby::services::terminal {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

TEST(TerminalCwd, Cases) {
  char tmpl[] = "/tmp/tallowby-cwd-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  fs::create_directories(dir / "a b");
  { std::ofstream(dir / "file") << "x"; }
  fs::create_directory_symlink(dir / "a b", dir / "link");
  const std::string canon = fs::canonical(dir).string();
  struct Case {
    std::optional<std::string> input;
    std::optional<std::string> ok;  // the folder given back
    std::string error;              // or the error
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, ""},
      {"  \t", std::nullopt, ""},
      {(dir / "a b").string(), canon + "/a b", ""},
      {(dir / "link").string(), canon + "/a b", ""},
      {(dir / "a b").string() + "\n", std::nullopt, "目录路径包含非法换行符"},
      {" " + (dir / "a b").string(), std::nullopt, "目录不存在:  " + (dir / "a b").string()},
      {(dir / "missing").string(), std::nullopt, "目录不存在: " + (dir / "missing").string()},
      {(dir / "file").string(), std::nullopt, "选择的路径不是文件夹: " + canon + "/file"},
  };
  for (const auto& c : cases) {
    auto got = validate_terminal_cwd(c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, c.ok);
    } else {
      ASSERT_FALSE(got.has_value()) << c.input.value_or("");
      EXPECT_EQ(got.error(), c.error);
    }
  }
  fs::remove_all(dir);
}

TEST(ExtraArgs, SplitCases) {
  struct Case {
    std::optional<std::string> input;
    Args ok;
    std::string error;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {}, ""},
      {"   ", {}, ""},
      {"--foo \"a b\" ''", {"--foo", "a b", ""}, ""},
      {"x'y \"z'w", {"xy \"zw"}, ""},
      // Characters a Windows shell could not carry travel as they are.
      {"--p=50% ^up \"say \\\"hi\"", {"--p=50%", "^up", "say \\hi\""}, "附加参数里的引号没有配对"},
      {"--p=50% ^up 'say \"hi\"'", {"--p=50%", "^up", "say \"hi\""}, ""},
      {"a\\ b", {"a\\", "b"}, ""},
      {"a\u3000b\u0085c", {"a", "b", "c"}, ""},  // Unicode white space separates
      {"'open", {}, "附加参数里的引号没有配对"},
      {"'a\nb'", {}, "附加参数里不能有换行等控制字符"},
      {"a\x01", {}, "附加参数里不能有换行等控制字符"},
      {"a\u009b", {}, "附加参数里不能有换行等控制字符"},
      {"1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16", {"1", "2", "3", "4", "5", "6", "7", "8", "9",
        "10", "11", "12", "13", "14", "15", "16"}, ""},
      {"1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17", {}, "附加参数最多 16 个"},
  };
  for (const auto& c : cases) {
    auto got = split_extra_args(c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.input.value_or("") << ": " << got.error();
      EXPECT_EQ(*got, c.ok) << *c.input;
    } else {
      ASSERT_FALSE(got.has_value()) << c.input.value_or("");
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

TEST(ExtraArgs, FlagPrecedesArgumentsAndValuesStayIntact) {
  TerminalLaunchSpec spec{.program = "codex", .args = {"-c", "model=\"x\""}, .tool = "codex"};
  permission_skip_flag(spec);
  ASSERT_TRUE(check_terminal_args(spec, {"a\\", "50%"}).has_value());
  EXPECT_EQ(spec.args, (Args{"-c", "model=\"x\"", "--dangerously-bypass-approvals-and-sandbox",
                             "a\\", "50%"}));
  EXPECT_FALSE(check_terminal_args(spec, {"a\nb"}).has_value());
  EXPECT_FALSE(check_terminal_args(spec, Args(17, "x")).has_value());
  for (auto [tool, flag] : std::vector<std::pair<std::string, std::string>>{
           {"grok", "--always-approve"}, {"copilot", "--allow-all"},
           {"claude", "--dangerously-skip-permissions"}, {"agy", "--dangerously-skip-permissions"}}) {
    EXPECT_EQ(permission_skip_flag_of(tool), flag);
  }
}

TEST(ProviderEnv, StringEntriesAndToolKeys) {
  auto settings = json::Value::parse(
      R"({"env":{"A":"1","N":2,"B":"x"},"api_key":"g-key","auth":"o-key"})");
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(provider_env_vars(settings, "claude"), (Pairs{{"A", "1"}, {"B", "x"}}));
  EXPECT_EQ(provider_env_vars(settings, "gemini"),
            (Pairs{{"A", "1"}, {"B", "x"}, {"GEMINI_API_KEY", "g-key"}}));
  EXPECT_EQ(provider_env_vars(settings, "codex"),
            (Pairs{{"A", "1"}, {"B", "x"}, {"OPENAI_API_KEY", "o-key"}}));
  EXPECT_TRUE(provider_env_vars(json::Value("text"), "claude").empty());
}

TEST(ProxyEnv, Cases) {
  struct Case {
    std::string tool;
    std::string provider_env;
    std::optional<std::string> url;
    std::vector<std::string> names;
  };
  const std::vector<std::string> four = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"};
  auto with_no = four;
  with_no.insert(with_no.end(), {"NO_PROXY", "no_proxy"});
  const std::vector<Case> cases = {
      {"claude", "{}", std::nullopt, {}},
      {"claude", "{}", "http://127.0.0.1:7890", with_no},
      {"claude", R"({"https_Proxy":"http://mine"})", "http://127.0.0.1:7890", {}},
      {"claude", R"({"ALL_PROXY":"socks5://mine"})", "http://127.0.0.1:7890", {}},
      {"claude", R"({"NO_PROXY":"corp"})", "http://127.0.0.1:7890", four},
      {"agy", "{}", "socks5h://127.0.0.1:1080", four},
      {"claude", "{}", "ftp://127.0.0.1:21", {}},
  };
  for (const auto& c : cases) {
    TerminalLaunchSpec spec{.tool = c.tool};
    auto env = json::Value::parse(c.provider_env);
    add_proxy_env(spec, &env, c.url);
    std::vector<std::string> names;
    for (const auto& e : spec.proxy_env) {
      names.push_back(e.name);
      if (c.tool == "agy") {
        EXPECT_TRUE(e.value->starts_with("socks5://")) << *e.value;
      }
    }
    EXPECT_EQ(names, c.names) << c.provider_env << " " << c.url.value_or("");
  }
}

TEST(ModelRekey, PrefixesKeysKeepingOrderAndLeavesOthersAlone) {
  auto v = json::Value::parse(R"({"models":{"b":{"n":1},"a":2},"x":1})");
  rekey_provider_models(v, "p");
  EXPECT_EQ(v.dump(), R"({"models":{"p/b":{"n":1},"p/a":2},"x":1})");
  for (std::string text : {R"({"models":[1]})", R"("text")", R"({"x":1})"}) {
    auto w = json::Value::parse(text);
    rekey_provider_models(w, "p");
    EXPECT_EQ(w, json::Value::parse(text));
  }
}

}  // namespace
}  // namespace tallowby::services::terminal
