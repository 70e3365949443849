/*
 * Checks how the official Codex model list is fetched, cached and replaced by a built-in list, and
 * how the login and client version it needs are worked out. The fetch tests talk to a loopback
 * server whose handler picks its answer from the request head, so the version or ETag passed in
 * selects the case. The resolve tests swap the network, clock, built-in list and background work
 * for FakeWorld, whose fields are read at each call and can be changed between steps. The final
 * tests cover the age limit of a login and the search for and ordering of client versions.
 */
#include "services/provider/codex_official_models.hpp"

#include <gtest/gtest.h>

#include "core/fs.hpp"
#include "core/scoped_temp_home.hpp"
#include "live/predicates.hpp"
#include "services/provider/loopback_http.hpp"

namespace tallowby::services::provider {
namespace {

using tallowby::testing::http_answer;
using tallowby::testing::LoopbackHttp;

// In order: the key of the cache entry, the access token sent as Bearer, and the account id sent
// in the ChatGPT-Account-Id header.
const CodexOfficialModelsLogin kLogin{"ws-1|sub:user-1", "at-1", "ws-1"};

// Carries enough fields for the list to be accepted; an entry with a slug alone is rejected as
// InvalidList below. Passing "hide" keeps the entry well formed but not selectable.
json::Value model(const char* slug, const char* visibility = "list") {
  return json::Value{{"slug", slug},
                     {"supports_reasoning_summaries", true},
                     {"supports_parallel_tool_calls", true},
                     {"base_instructions", "be brief"},
                     {"visibility", visibility}};
}

std::string models_body(const std::vector<json::Value>& models) {
  json::Value list = json::Value::array();
  for (const auto& m : models) {
    list.push_back(m);
  }
  return json::dump_compact(json::Value{{"models", list}});
}

TEST(CodexOfficialModelsFetch, AnswersOfTheBackend) {
  const std::string body = models_body({model("gpt-a")});
  // The conditional header is tested before the versions, so a request that carries the "v1" ETag
  // gets a 304 whatever version it names. Requests that match no branch get the normal list.
  LoopbackHttp backend([&](const std::string& head) {
    if (head.find("If-None-Match: \"v1\"") != std::string::npos) {
      return http_answer("304 Not Modified", "", "");
    }
    if (head.find("client_version=9.0.0") != std::string::npos) {
      // The ETag holds two bytes outside ASCII. The fetch is expected to drop such a tag and still
      // return the models.
      return http_answer("200 OK", "ETag: \"caf\xC3\xA9\"\r\n", body);
    }
    if (head.find("client_version=4.0.4") != std::string::npos) {
      return http_answer("404 Not Found", "", "");
    }
    if (head.find("client_version=5.0.0") != std::string::npos) {
      // A 200 with valid JSON but no models member, which has to end as an error rather than as an
      // empty list.
      return http_answer("200 OK", "", R"({"data":[]})");
    }
    return http_answer("200 OK", "ETag: \"v1\"\r\n", body);
  });
  auto fetched =
      fetch_codex_official_models(backend.origin(), kLogin, "1.2.3-beta+7", std::nullopt);
  ASSERT_TRUE(fetched) << fetched.error();
  const auto& got = std::get<FetchedModels>(*fetched);
  EXPECT_EQ(got.etag, "\"v1\"");
  ASSERT_EQ(got.models.size(), 1u);
  const std::string head = backend.heads().back();
  // The plus sign must be sent as %2B, because a bare plus in a query is commonly read as a space.
  // The space at the end of the expected text closes the request target, so nothing may follow the
  // version.
  EXPECT_NE(head.find("GET /backend-api/codex/models?client_version=1.2.3-beta%2B7 "),
            std::string::npos);
  EXPECT_NE(head.find("Authorization: Bearer at-1\r\n"), std::string::npos);
  EXPECT_NE(head.find("ChatGPT-Account-Id: ws-1\r\n"), std::string::npos);
  EXPECT_NE(head.find("Accept: application/json\r\n"), std::string::npos);
  EXPECT_EQ(head.find("If-None-Match"), std::string::npos);

  // The quotes belong to the ETag value: it is kept and sent back with them, just as got.etag
  // showed above.
  auto again = fetch_codex_official_models(backend.origin(), kLogin, "1.0.0", "\"v1\"");
  ASSERT_TRUE(again);
  EXPECT_TRUE(std::holds_alternative<NotModified>(*again));

  auto odd_etag = fetch_codex_official_models(backend.origin(), kLogin, "9.0.0", std::nullopt);
  ASSERT_TRUE(odd_etag);
  EXPECT_EQ(std::get<FetchedModels>(*odd_etag).etag, std::nullopt);

  EXPECT_EQ(fetch_codex_official_models(backend.origin(), kLogin, "4.0.4", std::nullopt).error(),
            "HTTP 404 Not Found");
  EXPECT_EQ(fetch_codex_official_models(backend.origin(), kLogin, "5.0.0", std::nullopt).error(),
            "响应里没有 models");
}

TEST(CodexOfficialModelsFetch, BodyLimitIsSixteenMebibytes) {
  const std::string head = R"({"models":[],"pad":")";
  const std::string tail = R"("})";
  // Builds valid JSON of exactly total bytes. The head takes 20 bytes and the tail 2, so a total
  // of 30 gets 8 filler characters. A total below 22 would wrap the unsigned subtraction. As the
  // JSON stays valid, size alone decides the outcome.
  auto padded = [&](std::size_t total) {
    return head + std::string(total - head.size() - tail.size(), 'x') + tail;
  };
  LoopbackHttp backend([&](const std::string& h) {
    const bool over = h.find("client_version=2.0.0") != std::string::npos;
    return http_answer("200 OK", "", padded(kOfficialModelsMaxBody + (over ? 1 : 0)));
  });
  // A body of exactly kOfficialModelsMaxBody bytes is accepted and one byte more is refused. This
  // also shows that the fetch accepts an empty models array.
  EXPECT_TRUE(fetch_codex_official_models(backend.origin(), kLogin, "1.0.0", std::nullopt));
  EXPECT_EQ(fetch_codex_official_models(backend.origin(), kLogin, "2.0.0", std::nullopt).error(),
            "响应过大");
}

// The access token never reaches a host other than the backend's.
TEST(CodexOfficialModelsFetch, RedirectsOnlyWithinTheBackendHost) {
  // This server would answer 200 if it were reached, so its recorded heads are what shows that no
  // request arrived.
  LoopbackHttp elsewhere([](const std::string&) { return http_answer("200 OK", "", "{}"); });
  const std::string away = elsewhere.origin("localhost") + "/steal";
  const std::string body = models_body({model("gpt-a")});
  LoopbackHttp backend([&](const std::string& head) {
    // The redirect target has no query, so the moved request is recognised by its path and not by
    // a version.
    if (head.find("GET /moved ") != std::string::npos) {
      return http_answer("200 OK", "", body);
    }
    if (head.find("client_version=1.0.0") != std::string::npos) {
      return http_answer("302 Found", "Location: /moved\r\n", "");
    }
    return http_answer("302 Found", "Location: " + away + "\r\n", "");
  });
  auto same_host = fetch_codex_official_models(backend.origin(), kLogin, "1.0.0", std::nullopt);
  ASSERT_TRUE(same_host) << same_host.error();
  // The last recorded head is the request for /moved, which shows that the token is sent again
  // after a redirect within the host.
  EXPECT_NE(backend.heads().back().find("Authorization: Bearer at-1"), std::string::npos);

  auto refused = fetch_codex_official_models(backend.origin(), kLogin, "2.0.0", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "被重定向到 " + away);
  EXPECT_TRUE(elsewhere.heads().empty());
}

// The outside world of the official list, faked: version, backend answer, built-in list, clock.
struct FakeWorld {
  // The callbacks capture this, so the FakeWorld must stay in place and outlive the
  // CodexOfficialModels built from them. They read the fields when called, not when deps() runs.
  CodexOfficialModelsDeps deps() {
    CodexOfficialModelsDeps d;
    d.client_version = [this] { return version_; };
    d.fetch =
        [this](const CodexOfficialModelsLogin&, std::string_view,
               const std::optional<std::string>& etag) -> std::expected<FetchOutcome, std::string> {
      // Counts each call, including those answered with an error or a 304, and keeps the ETag of
      // the latest one.
      ++fetches_;
      sent_etag_ = etag;
      return answer_;
    };
    d.builtin = [this]() -> std::expected<std::vector<json::Value>, std::string> {
      return builtin_;
    };
    d.now_seconds = [this] { return now_; };
    // Without run_spawned_ the work is counted and dropped, which lets a test see that a refresh
    // was requested while the cache stays old. With it the work runs at once, inside the call that
    // spawned it, so no waiting is needed.
    d.spawn = [this](std::function<void()> work) {
      ++spawned_;
      if (run_spawned_) {
        work();
      }
    };
    d.refreshed_changed = [this] { ++refreshed_; };
    return d;
  }
  // OfficialModelsState carries the reason as a plain byte, so expected states need the enum
  // converted.
  static std::uint8_t reason(OfficialModelsUnavailable r) { return static_cast<std::uint8_t>(r); }

  tallowby::testing::TempDir dir_;
  std::optional<std::string> version_ = "1.0.0";
  std::expected<FetchOutcome, std::string> answer_ =
      FetchedModels{{model("gpt-a")}, std::string("\"e1\"")};
  std::expected<std::vector<json::Value>, std::string> builtin_ =
      std::vector<json::Value>{model("builtin")};
  std::int64_t now_ = 1'000'000;
  int fetches_ = 0;
  int spawned_ = 0;
  bool run_spawned_ = false;
  int refreshed_ = 0;
  std::optional<std::string> sent_etag_;
};

TEST(CodexOfficialModelsResolve, FetchesCachesAndRefreshesHourly) {
  FakeWorld w;
  auto& now_ = w.now_;
  auto& spawned_ = w.spawned_;
  auto& fetches_ = w.fetches_;
  auto& answer_ = w.answer_;
  auto& sent_etag_ = w.sent_etag_;
  auto& version_ = w.version_;
  // Declared after w, so it is destroyed before the world its callbacks point to. The references
  // above let later steps change that world in place.
  CodexOfficialModels models(w.dir_.path(), w.deps());
  auto first = models.resolve(kLogin);
  ASSERT_TRUE(std::holds_alternative<ResolvedOfficial>(first));
  EXPECT_EQ(std::get<ResolvedOfficial>(first).cache_key, kLogin.cache_key);
  EXPECT_EQ(models.state(), (OfficialModelsState{3, 0}));
  auto cache = core::fs::read_json_file(models.cache_path());
  ASSERT_TRUE(cache);
  EXPECT_EQ((*cache)[kLogin.cache_key]["etag"], "\"e1\"");
  EXPECT_EQ((*cache)[kLogin.cache_key]["fetched_at"], 1'000'000);

  // The entry is now 3,599 seconds old and still counts as fresh: nothing is spawned and no
  // refresh is due.
  now_ += 3'599;
  (void)models.resolve(kLogin);
  EXPECT_EQ(spawned_, 0);
  EXPECT_EQ(models.refresh_due(kLogin), std::nullopt);
  // At 3,601 seconds the old list is still returned at once, and the refresh is only spawned.
  // Since the fake drops that work, fetches_ stays at 1 and the refresh remains due.
  now_ += 2;
  ASSERT_TRUE(std::holds_alternative<ResolvedOfficial>(models.resolve(kLogin)));
  EXPECT_EQ(spawned_, 1);
  EXPECT_EQ(fetches_, 1);
  EXPECT_EQ(models.refresh_due(kLogin), "1.0.0");

  // The refresh sends the ETag; 304 keeps the list and moves its time.
  answer_ = NotModified{};
  // store fetches by itself and returns whether the list changed. Here the 304 gives false, and
  // the new time stops the refresh from being due.
  EXPECT_EQ(models.store(kLogin, "1.0.0"), false);
  EXPECT_EQ(sent_etag_, "\"e1\"");
  EXPECT_FALSE(models.take_changed());
  EXPECT_EQ(models.refresh_due(kLogin), std::nullopt);

  answer_ = FetchedModels{{model("gpt-b")}, std::nullopt};
  EXPECT_EQ(models.store(kLogin, "1.0.0"), true);
  EXPECT_TRUE(models.take_changed());

  // A background refresh that changes the list asks for the clients' catalogues again.
  w.run_spawned_ = true;
  now_ += 7'200;
  answer_ = FetchedModels{{model("gpt-c")}, std::nullopt};
  (void)models.resolve(kLogin);
  // The direct store of gpt-b above changed the list too, yet the count is 1: the callback belongs
  // to the background path.
  EXPECT_EQ(w.refreshed_, 1);
  EXPECT_TRUE(models.take_changed());

  // Another Codex version fetches again and replaces the entry.
  version_ = "1.1.0";
  (void)models.resolve(kLogin);
  // The five fetches are the first resolve, the 304, gpt-b, gpt-c and this one. The entry was just
  // refreshed, so its age cannot be the cause; the version that no longer matches is.
  EXPECT_EQ(fetches_, 5);
  EXPECT_EQ((*core::fs::read_json_file(models.cache_path()))[kLogin.cache_key]["client_version"],
            "1.1.0");
}

TEST(CodexOfficialModelsResolve, FallsBackWithTheReason) {
  struct Case {
    const char* name;
    std::function<void(FakeWorld&)> setup;
    OfficialLoginOrReason login;
    OfficialModelsState state;
    bool builtin;
  };
  using R = OfficialModelsUnavailable;
  // Each row alters a working world in one respect and gives the expected state and whether the
  // built-in list is used. A 304 without a cached entry counts as a failed fetch, because there is
  // no list for it to confirm.
  const std::vector<Case> cases = {
      {"no login", [](auto&) {}, R::StaleLogin, {4, FakeWorld::reason(R::StaleLogin)}, true},
      {"no version",
       [](auto& t) { t.version_.reset(); },
       kLogin,
       {4, FakeWorld::reason(R::NoClientVersion)},
       true},
      {"304 without an entry",
       [](auto& t) { t.answer_ = NotModified{}; },
       kLogin,
       {4, FakeWorld::reason(R::FetchFailed)},
       true},
      {"fetch failed",
       [](auto& t) { t.answer_ = std::unexpected(std::string("网络错误: x")); },
       kLogin,
       {4, FakeWorld::reason(R::FetchFailed)},
       true},
      {"invalid list",
       [](auto& t) {
         t.answer_ = FetchedModels{{json::Value{{"slug", "x"}}}, std::nullopt};
       },
       kLogin,
       {4, FakeWorld::reason(R::InvalidList)},
       true},
      {"nothing selectable",
       [](auto& t) {
         // The list is well formed, but its one model is hidden. It is therefore not reported as
         // InvalidList and gets a state of its own, while the built-in list is still used.
         t.answer_ = FetchedModels{{model("old", "hide")}, std::nullopt};
       },
       kLogin,
       {6, 2},
       true},
      {"no list at all",
       [](auto& t) {
         // Both sources fail. The reported reason stays that of the fetch, not that of the
         // built-in list.
         t.answer_ = std::unexpected(std::string("x"));
         t.builtin_ = std::unexpected(std::string());
       },
       kLogin,
       {0, FakeWorld::reason(R::FetchFailed)},
       false},
      {"built-in list not selectable",
       [](auto& t) { t.builtin_ = std::vector<json::Value>{model("b", "hide")}; },
       R::NoLogin,
       {2, FakeWorld::reason(R::NoLogin)},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new world per row brings its own temporary directory, so no cache entry from an earlier
    // row can hide a failure.
    FakeWorld fresh;
    c.setup(fresh);
    CodexOfficialModels models(fresh.dir_.path(), fresh.deps());
    auto got = models.resolve(c.login);
    EXPECT_EQ(models.state(), c.state);
    EXPECT_EQ(std::holds_alternative<ResolvedBuiltin>(got), c.builtin);
  }
}

TEST(CodexOfficialModelsLogin, StaleAfterEightDays) {
  auto login = [](const char* last_refresh) {
    return json::Value{{"auth_mode", "chatgpt"},
                       {"tokens",
                        {{"access_token", "at"},
                         {"account_id", "ws"},
                         {"id_token", "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJ1In0.c2ln"}}},
                       {"last_refresh", last_refresh}};
  };
  // Eight days are 691,200 seconds. The first login is 691,201 seconds old and stale; the second
  // was refreshed one second later, is exactly 691,200 seconds old and still passes.
  const std::int64_t now = 1'700'000'000 + 691'201;  // 2023-11-14T22:13:20Z + 8 days + 1 s
  EXPECT_EQ(std::get<OfficialModelsUnavailable>(
                tools::codex::codex_official_models_login(login("2023-11-14T22:13:20Z"), now)),
            OfficialModelsUnavailable::StaleLogin);
  auto fresh = tools::codex::codex_official_models_login(login("2023-11-14T22:13:21Z"), now);
  ASSERT_TRUE(std::holds_alternative<CodexOfficialModelsLogin>(fresh));
  EXPECT_EQ(std::get<CodexOfficialModelsLogin>(fresh).cache_key, "ws|sub:u");
}

// The client version sent for the official model list is the newest of the installed Codex
// CLI's (found as discovery finds it, not only on the program's own PATH), the state databases'
// and the cache's.
TEST(CodexClientVersions, TheInstalledCliIsFoundWhereDiscoveryLooks) {
  tallowby::testing::TempDir home;
  // Points the home lookup at the temporary directory while the test runs, so a Codex installed
  // for the real user does not affect the result.
  tallowby::testing::ScopedEnv test_home("TALLOWBY_TEST_HOME", home.path().string());
  const std::filesystem::path codex_dir = home.path() / ".codex";
  std::filesystem::create_directories(codex_dir);
  EXPECT_EQ(codex_client_version(codex_dir), std::nullopt);
  const std::filesystem::path cli = home.path() / ".npm-global/bin/codex";
  std::filesystem::create_directories(cli.parent_path());
  ASSERT_TRUE(core::fs::write_file_atomic(cli, "#!/bin/sh\necho 'codex-cli 0.51.2'\n"));
  // The script has to be executable, since the version is taken from the line it prints.
  std::filesystem::permissions(cli, std::filesystem::perms::owner_all);
  EXPECT_EQ(codex_client_version(codex_dir), "0.51.2");
  // The cache names 0.60.0 and the CLI still reports 0.51.2, so the higher version wins.
  ASSERT_TRUE(core::fs::write_file_atomic(codex_dir / "models_cache.json",
                                          R"({"client_version":"0.60.0"})"));
  EXPECT_EQ(codex_client_version(codex_dir), "0.60.0");
}

TEST(CodexClientVersions, ValidityAndOrder) {
  for (const char* bad : {"0.0.0", "1..2", "v1.2.3"}) {
    EXPECT_FALSE(live::is_valid_client_version(bad)) << bad;
  }
  // Two characters plus 63 digits make 65 characters, which is too long to be accepted.
  EXPECT_FALSE(live::is_valid_client_version("1." + std::string(63, '1')));
  EXPECT_TRUE(live::is_valid_client_version("1.2.3-beta+7"));
  // Each pair runs from lower to higher. Numeric parts compare as numbers, so alpha.2 comes before
  // alpha.10 and 1.9.0 before 1.10.0. A numeric pre-release part sorts below a word, a pre-release
  // below its release, and 1.2 below 1.2.0 instead of equal to it.
  const std::pair<const char*, const char*> ascending[] = {
      {"1.2.3-alpha", "1.2.3"},         {"1.2.3-alpha.2", "1.2.3-alpha.10"},
      {"1.2.3-2", "1.2.3-alpha"},       {"1.2", "1.2.0"},
      {"1.2.3-alpha", "1.2.3-alpha.1"}, {"1.9.0", "1.10.0"},
      {"1.2.3-Beta", "1.2.3-beta"},
  };
  // Both directions are checked, because a comparison that is not symmetric could make the choice
  // of the newest version depend on the order of its inputs.
  for (const auto& [low, high] : ascending) {
    EXPECT_TRUE(live::compare_client_versions(low, high) < 0) << low << " < " << high;
    EXPECT_TRUE(live::compare_client_versions(high, low) > 0) << high << " > " << low;
  }
  // Text after the plus sign does not count in the ordering.
  EXPECT_TRUE(live::compare_client_versions("1.2.3+7", "1.2.3+8") == 0);
}

}  // namespace
}  // namespace tallowby::services::provider
