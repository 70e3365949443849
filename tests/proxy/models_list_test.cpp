// The model-list routes: Claude Code's requests get the stack's list; Codex gets its catalogue
// file, the official list fetched with its own sign-in (never across a redirect), or an empty
// list.

#include "proxy/handlers/models_list.hpp"

#include <fmt/format.h>

#include <fstream>
#include <mutex>

#include "compression.hpp"
#include "server_fixture.hpp"

namespace tallowby::proxy::testing {
namespace {

constexpr std::string_view kEmpty = R"({"models":[]})";

TEST(ModelsList, RealBearerTokens) {
  struct Case {
    std::optional<std::string_view> value;
    bool want;
  } cases[] = {
      {"Bearer tok-1", true},  {"BEARER  tok-1 ", true},
      {"Bearer\ttok-1", true}, {"Bearer PROXY_MANAGED", false},
      {"Bearer", false},       {"Bearer a b", false},
      {"Basic tok", false},    {"Bearer t\xc3\xb6k", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    HeaderList h;
    if (c.value) {
      h.push_back({"Authorization", std::string(*c.value)});
    }
    EXPECT_EQ(handlers::has_real_bearer_token(h), c.want) << c.value.value_or("<none>");
  }
}

class ModelsListTest : public ProxyServerTest {
 protected:
  std::filesystem::path codex_dir() const { return home_.path() / ".codex"; }
  void write(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  // Codex's config.toml naming `catalog` as its model catalogue.
  void name_catalog(const std::string& catalog) {
    write(codex_dir() / "config.toml", fmt::format("model_catalog_json = \"{}\"\n", catalog));
  }
  // The official ChatGPT login as Codex's current provider.
  void official_login() {
    models::Provider p;
    p.id = "codex-official";
    p.name = "OpenAI";
    p.category = "official";
    p.settings_config = json::Value{{"auth", json::Value::object()}, {"config", ""}};
    ASSERT_TRUE(database::dao::save_provider(db(), models::AppType::Codex, p));
    ASSERT_TRUE(
        database::dao::set_current_provider_row(db(), models::AppType::Codex, "codex-official"));
  }
  // The official endpoint answers `answer`; request heads are kept.
  void official_endpoint(std::function<std::string()> answer) {
    official_ = std::make_unique<MockUpstream>(
        rt_, [this, answer](tcp::socket& s, const MockRequest& req) -> awaitable<void> {
          {
            std::lock_guard lock(mu_);
            heads_.push_back(req.head);
          }
          const std::string text = answer();
          co_await write_all(s, text);
        });
    chatgpt_backend_ = official_->url("");
  }
  std::vector<std::string> heads() {
    std::lock_guard lock(mu_);
    return heads_;
  }
  std::unique_ptr<MockUpstream> official_;
  std::mutex mu_;  // guards heads_
  std::vector<std::string> heads_;
};

TEST_F(ModelsListTest, ClaudeCodeRequestsGetTheStackList) {
  write(codex_dir() / "tallowby-model-catalog.json", R"({"models":[{"slug":"x"}]})");
  name_catalog((codex_dir() / "tallowby-model-catalog.json").string());
  const auto port = start();
  for (auto [target, headers] : {std::pair{"/v1/models", HeaderList{{"anthropic-version", "1"}}},
                                 std::pair{"/models?limit=20", HeaderList{}}}) {
    Reply r = http_call(port, "GET", target, {}, headers);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"data":[],"has_more":false})") << target;
  }
  Reply codex = http_call(port, "GET", "/v1/models?limit=20&client_version=1");
  EXPECT_EQ(codex.body, R"({"models":[{"slug":"x"}]})");
}

TEST_F(ModelsListTest, CatalogueFileIsServedAsIs) {
  const auto catalog = codex_dir() / "tallowby-model-catalog.json";
  struct Case {
    std::optional<std::string_view> file;
    std::string_view want;
  } cases[] = {{"[]", "[]"}, {"{not json", kEmpty}, {std::nullopt, kEmpty}};
  name_catalog(catalog.string());
  const auto port = start();
  for (const auto& c : cases) {
    std::filesystem::remove(catalog);
    if (c.file) {
      write(catalog, *c.file);
    }
    Reply r = http_call(port, "GET", "/models");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, c.want) << c.file.value_or("<missing>");
  }
}

TEST_F(ModelsListTest, OfficialListIsFetchedWithTheUsersOwnSignIn) {
  const std::string list = R"({"models":[{"slug":"gpt-official"}]})";
  official_endpoint([&] {
    const std::string packed = gzip(list);
    return fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Encoding: gzip\r\n"
        "Content-Length: {}\r\n\r\n{}",
        packed.size(), packed);
  });
  // A catalogue outside Codex's folder is ignored; the official list follows.
  name_catalog((home_.path() / "elsewhere" / "tallowby-model-catalog.json").string());
  write(home_.path() / "elsewhere" / "tallowby-model-catalog.json", "[]");
  ASSERT_NO_FATAL_FAILURE(official_login());
  const auto port = start();

  Reply r = http_call(port, "GET", "/v1/models?client_version=0.1", {},
                      {{"Authorization", "Bearer user-token"},
                       {"Proxy-Authorization", "Basic secret"},
                       {"X-Extra", "kept"}});
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, list);
  EXPECT_FALSE(r.header("content-encoding"));
  ASSERT_EQ(heads().size(), 1u);
  const std::string head = core::ascii_lower(heads()[0]);
  EXPECT_TRUE(head.starts_with("get /backend-api/codex/models?client_version=0.1 ")) << head;
  EXPECT_NE(head.find("authorization: bearer user-token"), std::string::npos);
  EXPECT_NE(head.find("x-extra: kept"), std::string::npos);
  EXPECT_EQ(head.find("proxy-authorization"), std::string::npos);
  EXPECT_NE(head.find("accept-encoding: gzip"), std::string::npos);

  // The client's own accept-encoding: the body goes back as the endpoint sent it.
  Reply raw = http_call(port, "GET", "/v1/models", {},
                        {{"Authorization", "Bearer user-token"}, {"Accept-Encoding", "gzip"}});
  EXPECT_EQ(raw.header("content-encoding"), "gzip");
  EXPECT_EQ(raw.body, gzip(list));

  // The takeover placeholder never reaches the endpoint.
  Reply placeholder =
      http_call(port, "GET", "/v1/models", {}, {{"Authorization", "Bearer PROXY_MANAGED"}});
  EXPECT_EQ(placeholder.body, kEmpty);
  EXPECT_EQ(heads().size(), 2u);
}

TEST_F(ModelsListTest, RedirectsFallBackAndErrorsPassThrough) {
  struct Case {
    std::string answer;
    unsigned status;
    std::string body;
  } cases[] = {
      {"HTTP/1.1 302 Found\r\nLocation: https://auth.example/login\r\nContent-Length: 0\r\n\r\n",
       200, std::string(kEmpty)},
      {"HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\nContent-Length: "
       "16\r\n\r\n{\"error\":\"nope\"}",
       401, R"({"error":"nope"})"},
  };
  for (const auto& c : cases) {
    TearDown();
    SetUp();
    heads_.clear();
    official_endpoint([&] { return c.answer; });
    ASSERT_NO_FATAL_FAILURE(official_login());
    const auto port = start();
    Reply r = http_call(port, "GET", "/v1/models", {}, {{"Authorization", "Bearer user-token"}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(heads().size(), 1u);  // the redirect is not followed
  }
}

}  // namespace
}  // namespace tallowby::proxy::testing
