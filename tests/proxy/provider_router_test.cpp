// Which providers a request may try: failover off and on, the eligibility tests, open breakers,
// and the two errors; the breaker table's keys, resets and configuration updates.

#include "proxy/provider_router.hpp"

#include <gtest/gtest.h>

#include "database/dao/provider_health.hpp"
#include "database/dao/providers.hpp"
#include "database/dao/proxy_config.hpp"

namespace tallowby::proxy {
namespace {

using namespace std::chrono_literals;
using models::AppType;

models::Provider provider(std::string id) {
  models::Provider p;
  p.id = id;
  p.name = "P " + id;
  return p;
}

std::vector<std::string> ids(const std::vector<models::Provider>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) {
    out.push_back(p.id);
  }
  return out;
}

class ProviderRouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = database::Database::open_in_memory();
    ASSERT_TRUE(db);
    db_.emplace(*db);
    ASSERT_TRUE(database::dao::init_proxy_config_rows(*db_));
    RouterEligibility e;
    // "direct-*" providers cannot be routed; for agy, gateways must share their prefix letter.
    e.can_switch_without_routing = [](AppType, const models::Provider& p) {
      return !p.id.starts_with("direct");
    };
    e.same_agy_gateway = [](AppType app, const models::Provider& cur, const models::Provider& c) {
      return app != AppType::Agy || cur.id.front() == c.id.front();
    };
    router_.emplace(*db_, e, [this] { return now_; });
  }
  void open_breaker(AppType app, const std::string& id) {
    auto b = router_->get_or_create_circuit_breaker(app, id);
    for (int i = 0; i < 10; ++i) {
      b->record_failure();
    }
    ASSERT_EQ(b->state(), CircuitState::Open);
  }

  std::chrono::steady_clock::time_point now_{std::chrono::steady_clock::time_point{} + 1000s};
  std::optional<database::Database> db_;
  std::optional<ProviderRouter> router_;
};

TEST_F(ProviderRouterTest, SelectionFollowsFailoverSwitchQueueOrderAndEligibility) {
  struct Case {
    std::string name;
    AppType app;
    std::optional<std::string> current;
    std::vector<std::string> queue;
    bool failover;
    std::vector<std::string> expected;
  };
  open_breaker(AppType::Claude, "open");
  const std::vector<Case> cases = {
      {"failover off: the current alone, even when open",
       AppType::Claude,
       "open",
       {"a", "b"},
       false,
       {"open"}},
      {"failover on, unroutable current: it alone",
       AppType::Claude,
       "direct-x",
       {"a", "b"},
       true,
       {"direct-x"}},
      {"failover on: the queue in order, the open one dropped",
       AppType::Claude,
       "a",
       {"open", "b", "c"},
       true,
       {"b", "c"}},
      {"a routable current outside the queue is not added",
       AppType::Claude,
       "z",
       {"b"},
       true,
       {"b"}},
      {"unroutable queued providers are skipped",
       AppType::Claude,
       std::nullopt,
       {"direct-1", "c"},
       true,
       {"c"}},
      {"antigravity skips another gateway", AppType::Agy, "g1", {"o1", "g2"}, true, {"g2"}},
  };
  for (const auto& c : cases) {
    std::vector<models::Provider> queue;
    for (const auto& id : c.queue) {
      queue.push_back(provider(id));
    }
    std::optional<models::Provider> current;
    if (c.current) {
      current = provider(*c.current);
    }
    auto got = router_->select_providers(c.app, current, queue, c.failover);
    ASSERT_TRUE(got) << c.name << ": " << got.error().display();
    EXPECT_EQ(ids(*got), c.expected) << c.name;
  }
}

// The program's own tests: a card that can only be used directly stays out of a chain, and an
// Antigravity chain keeps to the current gateway's protocol.
TEST_F(ProviderRouterTest, TheProgramsEligibilityRoutesOnlyRoutableCardsOfTheSameGateway) {
  const auto card = [](std::string id, std::string_view settings, std::string category = "") {
    models::Provider p = provider(std::move(id));
    p.settings_config = *json::parse(settings);
    if (!category.empty()) {
      p.category = std::move(category);
    }
    return p;
  };
  constexpr std::string_view kGenai = R"({"env":{"GEMINI_API_KEY":"k"},"gateway":{}})";
  constexpr std::string_view kOpenai =
      R"({"env":{"GEMINI_API_KEY":"k","GOOGLE_GEMINI_BASE_URL":"https://gw.example.com/v1"},"gateway":{"wireProtocol":"openai"}})";
  struct Case {
    std::string name;
    AppType app;
    std::optional<models::Provider> current;
    std::vector<models::Provider> queue;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"antigravity: same protocol, with a key and no own CA",
       AppType::Agy,
       card("g1", kGenai),
       {card("g2", kGenai), card("o1", kOpenai), card("nokey", R"({"gateway":{}})"),
        card("ca", R"({"env":{"GEMINI_API_KEY":"k"},"gateway":{"caCertPath":"/ca.pem"}})"),
        card("official", kGenai, "official")},
       {"g2"}},
      {"antigravity: an openai current keeps openai gateways",
       AppType::Agy,
       card("o1", kOpenai),
       {card("g2", kGenai), card("o2", kOpenai)},
       {"o2"}},
      {"antigravity: a current without a key is used alone",
       AppType::Agy,
       card("nokey", R"({"gateway":{}})"),
       {card("g2", kGenai)},
       {"nokey"}},
      {"codex: the official sign-in is never routed",
       AppType::Codex,
       std::nullopt,
       {card("login", R"({"auth":{"tokens":{}},"config":""})", "official"),
        card("key", R"({"auth":{"OPENAI_API_KEY":"sk"},"config":"model = \"x\""})")},
       {"key"}},
  };
  ProviderRouter builtin(*db_);
  for (const auto& c : cases) {
    auto got = builtin.select_providers(c.app, c.current, c.queue, true);
    ASSERT_TRUE(got) << c.name << ": " << got.error().display();
    EXPECT_EQ(ids(*got), c.expected) << c.name;
  }
}

TEST_F(ProviderRouterTest, EmptySelectionsTellOpenBreakersFromMissingProviders) {
  open_breaker(AppType::Claude, "x");
  open_breaker(AppType::Claude, "y");
  auto all_open = router_->select_providers(AppType::Claude, std::nullopt,
                                            {provider("x"), provider("y")}, true);
  ASSERT_FALSE(all_open);
  EXPECT_EQ(all_open.error().kind, ErrorKind::AllProvidersCircuitOpen);

  const std::vector<std::pair<std::optional<models::Provider>, std::vector<models::Provider>>>
      none = {{std::nullopt, {}}, {provider("a"), {provider("direct-2")}}};
  for (const auto& [current, queue] : none) {
    auto r = router_->select_providers(AppType::Claude, current, queue, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::NoProvidersConfigured);
  }
  auto off = router_->select_providers(AppType::Claude, std::nullopt, {provider("a")}, false);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().kind, ErrorKind::NoProvidersConfigured);
}

TEST_F(ProviderRouterTest, ExpiredOpenBreakerIsAdmittedAtExactlyItsTimeOut) {
  open_breaker(AppType::Claude, "a");
  const auto timeout = std::chrono::seconds(
      router_->get_or_create_circuit_breaker(AppType::Claude, "a")->config().timeout_seconds);
  now_ += timeout - 1s;
  auto early = router_->select_providers(AppType::Claude, std::nullopt,
                                         {provider("a"), provider("b")}, true);
  EXPECT_EQ(ids(*early), std::vector<std::string>{"b"});
  now_ += 1s;
  auto due = router_->select_providers(AppType::Claude, std::nullopt,
                                       {provider("a"), provider("b")}, true);
  EXPECT_EQ(ids(*due), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(router_->get_or_create_circuit_breaker(AppType::Claude, "a")->state(),
            CircuitState::HalfOpen);
}

TEST_F(ProviderRouterTest, ResetsAndConfigUpdatesTouchOnlyTheToolsOwnKeys) {
  for (auto [app, id] : {std::pair{AppType::Claude, "a"},
                         {AppType::Claude, "b"},
                         {AppType::ClaudeDesktop, "a"},
                         {AppType::Codex, "a"}}) {
    router_->get_or_create_circuit_breaker(app, id);
  }
  models::AppProxyConfig saved = database::dao::generic_app_proxy_config(AppType::Claude);
  saved.circuit_failure_threshold = 1;
  router_->update_app_breaker_configs(AppType::Claude, saved);
  EXPECT_EQ(
      router_->get_or_create_circuit_breaker(AppType::Claude, "b")->config().failure_threshold, 1u);
  EXPECT_NE(router_->get_or_create_circuit_breaker(AppType::ClaudeDesktop, "a")
                ->config()
                .failure_threshold,
            1u);

  router_->remove_circuit_breakers(AppType::Claude, std::nullopt);
  EXPECT_EQ(router_->breaker_keys(), (std::vector<std::string>{"claude-desktop:a", "codex:a"}));
  router_->remove_circuit_breakers(AppType::Codex, "a");
  EXPECT_EQ(router_->breaker_keys(), std::vector<std::string>{"claude-desktop:a"});
}

TEST_F(ProviderRouterTest, RecordingCountsInTheBreakerAndWritesTheHealthRow) {
  ASSERT_TRUE(database::dao::save_provider(*db_, AppType::Claude, provider("p1")));
  auto recorded = router_->record_result_blocking("p1", AppType::Claude, false, "boom");
  ASSERT_TRUE(recorded) << recorded.error().display();
  auto b = router_->get_or_create_circuit_breaker(AppType::Claude, "p1");
  EXPECT_EQ(b->failed_requests(), 1u);
  auto health = database::dao::get_provider_health(*db_, "p1", AppType::Claude);
  ASSERT_TRUE(health);
  EXPECT_EQ(health->consecutive_failures, 1u);
  EXPECT_EQ(health->last_error, std::optional<std::string>("boom"));

  // Successes while a health write is pending: each counts in the breaker at once, one write
  // serves them, and once it has run the next success claims a write of its own.
  auto b2 = router_->get_or_create_circuit_breaker(AppType::Claude, "p1");
  const auto before = b2->total_requests();
  ASSERT_TRUE(router_->claim_success_write(AppType::Claude, "p1"));
  EXPECT_FALSE(router_->claim_success_write(AppType::Claude, "p1"));
  EXPECT_FALSE(router_->claim_success_write(AppType::Claude, "p1"));
  EXPECT_TRUE(router_->claim_success_write(AppType::Codex, "p1"));  // another tool's row
  EXPECT_EQ(b2->total_requests(), before + 3);
  ASSERT_TRUE(router_->write_pending_success_blocking(AppType::Claude, "p1"));
  EXPECT_EQ(database::dao::get_provider_health(*db_, "p1", AppType::Claude)->consecutive_failures,
            0u);
  EXPECT_TRUE(router_->claim_success_write(AppType::Claude, "p1"));
}

// The stored fields of a health row, its times reduced to whether they are set.
struct HealthShape {
  bool is_healthy = true;
  std::uint32_t consecutive_failures = 0;
  bool has_success = false;
  bool has_failure = false;
  std::optional<std::string> last_error;
  bool operator==(const HealthShape&) const = default;
};

HealthShape shape_of(const database::Database& db, std::string_view id) {
  auto h = database::dao::get_provider_health(db, id, AppType::Claude);
  EXPECT_TRUE(h);
  return HealthShape{h->is_healthy, h->consecutive_failures, h->last_success_at.has_value(),
                     h->last_failure_at.has_value(), h->last_error};
}

// Gathered success writes against one write per outcome: after every step of a sequence of
// successes (s), failures (f) and runs of the pending write (w), the row a reader sees once the
// pending write has run is the same, and the breaker counts the same.
TEST_F(ProviderRouterTest, GatheredSuccessWritesStoreWhatOneWritePerOutcomeStores) {
  const std::vector<std::string> sequences = {
      "s",    "ss",      "sf",        "fs",       "sfs",       "ffs",       "ssf",
      "sswf", "fwsswff", "ffffffsff", "sffwsfsw", "swswswfff", "fsfsfsfsf", "ffffffffs",
  };
  for (const std::string& seq : sequences) {
    SCOPED_TRACE(seq);
    auto ref_db = database::Database::open_in_memory();
    ASSERT_TRUE(ref_db);
    ASSERT_TRUE(database::dao::init_proxy_config_rows(*ref_db));
    ASSERT_TRUE(database::dao::save_provider(*ref_db, AppType::Claude, provider("p")));
    ProviderRouter reference(*ref_db);
    auto db = database::Database::open_in_memory();
    ASSERT_TRUE(db);
    ASSERT_TRUE(database::dao::init_proxy_config_rows(*db));
    ASSERT_TRUE(database::dao::save_provider(*db, AppType::Claude, provider("p")));
    ProviderRouter gathered(*db);
    for (char step : seq) {
      if (step == 'w') {
        ASSERT_TRUE(gathered.write_pending_success_blocking(AppType::Claude, "p"));
        continue;
      }
      const bool ok = step == 's';
      const std::optional<std::string_view> error =
          ok ? std::nullopt : std::optional<std::string_view>("boom");
      ASSERT_TRUE(reference.record_result_blocking("p", AppType::Claude, ok, error));
      if (ok) {
        gathered.claim_success_write(AppType::Claude, "p");
      } else {
        ASSERT_TRUE(gathered.record_result_blocking("p", AppType::Claude, false, error));
        // A failure writes at once, after any success that waited.
        EXPECT_EQ(shape_of(*db, "p"), shape_of(*ref_db, "p"));
      }
      auto want = reference.get_or_create_circuit_breaker(AppType::Claude, "p");
      auto got = gathered.get_or_create_circuit_breaker(AppType::Claude, "p");
      EXPECT_EQ(got->state(), want->state());
      EXPECT_EQ(got->total_requests(), want->total_requests());
      EXPECT_EQ(got->failed_requests(), want->failed_requests());
    }
    gathered.flush_pending_health_blocking();
    EXPECT_EQ(shape_of(*db, "p"), shape_of(*ref_db, "p"));
    // Nothing is left pending: a later write finds nothing to do.
    ASSERT_TRUE(gathered.write_pending_success_blocking(AppType::Claude, "p"));
    EXPECT_EQ(shape_of(*db, "p"), shape_of(*ref_db, "p"));
  }
}

}  // namespace
}  // namespace tallowby::proxy
