// Cards bound to signed-in accounts on the Claude Messages road: a Copilot card and a ChatGPT
// (Codex OAuth) card whose tokens come from the application's account managers, each against a
// card of the same wire format with a key of its own. The vendors (token endpoints included) are
// one mock in this process; the accounts' stores lie in a temporary home with no token cached,
// so the first requests, 32 at once, find the token expired: the mock must see one refresh per
// account. The Copilot account's model list (which picks the model's endpoint) is served too.
// Printed per case at 1 and 32 connections: req/s and p50/p99 of the keyed card and of the
// account's card, the added p50/p99, the token step's and the model-list step's time per request,
// and whether the added p50 stays within its target ("met"/"missed").
//
//   BENCH_ROAD=managed bench_proxy [scale]   (default 1: 2000 requests per case and count)

#include "managed_road.hpp"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "app/managed_accounts.hpp"
#include "common/accept.hpp"
#include "common/http_load.hpp"
#include "core/runtime.hpp"
#include "database/dao/providers.hpp"
#include "database/database.hpp"
#include "models/base64_text.hpp"
#include "platform/credential_store.hpp"
#include "proxy/bound_card.hpp"
#include "proxy/http_client.hpp"
#include "proxy/server.hpp"
#include "services/accounts/codex_oauth/manager.hpp"
#include "services/accounts/copilot/manager.hpp"
#include "settings/settings_store.hpp"

namespace tallowby::bench {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Added p50 of an account's card over the keyed card of the same format, at one connection.
constexpr double kAddedP50TargetMs = 0.1;

constexpr std::string_view kMessages =
    R"({"id":"msg_1","type":"message","role":"assistant","model":"m","content":[{"type":"text","text":"hello there"}],"stop_reason":"end_turn","usage":{"input_tokens":100,"output_tokens":20}})";
constexpr std::string_view kCopilotCatalogue =
    R"({"data":[{"id":"claude-bench","name":"Claude Bench","vendor":"Anthropic","model_picker_enabled":true,"supported_endpoints":["/v1/messages","/chat/completions"]}]})";
constexpr std::string_view kResponses =
    R"({"id":"resp_1","object":"response","model":"m","status":"completed","output":[{"type":"message","role":"assistant","content":[{"type":"output_text","text":"hello there"}]}],"usage":{"input_tokens":100,"output_tokens":20,"total_tokens":120}})";

std::atomic<int> g_codex_grants{0};
std::atomic<int> g_copilot_exchanges{0};
std::atomic<int> g_copilot_catalogues{0};
std::atomic<int> g_copilot_user_records{0};

const std::string kIdToken =
    models::base64url_encode(R"({"alg":"RS256"})") + "." +
    models::base64url_encode(
        R"({"sub":"bench","https://api.openai.com/auth":{"chatgpt_account_id":"ws-bench"}})") +
    ".sig";

asio::awaitable<void> serve(tcp::socket sock) {
  beast::flat_buffer buf;
  for (;;) {
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(sock, buf, req, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      co_return;
    }
    http::response<http::string_body> res{http::status::ok, 11};
    res.set(http::field::content_type, "application/json");
    const std::string_view target = req.target();
    if (target == "/oauth/token") {
      ++g_codex_grants;
      asio::steady_timer t(sock.get_executor(), std::chrono::milliseconds(100));
      co_await t.async_wait(asio::use_awaitable);
      res.body() = fmt::format(
          R"({{"access_token":"bench-access","refresh_token":"bench-refresh-2","id_token":"{}","expires_in":3600}})",
          kIdToken);
    } else if (target == "/copilot_internal/v2/token") {
      ++g_copilot_exchanges;
      asio::steady_timer t(sock.get_executor(), std::chrono::milliseconds(100));
      co_await t.async_wait(asio::use_awaitable);
      res.body() = R"({"token":"bench-copilot","expires_at":4102444800})";
    } else if (target == "/copilot_internal/user") {
      // The account's record, naming this mock as its API endpoint.
      ++g_copilot_user_records;
      res.body() = fmt::format(
          R"({{"copilot_plan":"individual","quota_reset_date":"2026-02-01","quota_snapshots":{{"chat":{q},"completions":{q},"premium_interactions":{q}}},"endpoints":{{"api":"http://{host}"}}}})",
          fmt::arg("q", R"({"entitlement":300,"remaining":120,"percent_remaining":40,"unlimited":false})"),
          fmt::arg("host", std::string_view(req[http::field::host])));
    } else if (target == "/models") {
      // The account's catalogue: the bench model is Anthropic's, served at /v1/messages.
      ++g_copilot_catalogues;
      res.body() = kCopilotCatalogue;
    } else if (target.ends_with("/responses")) {
      res.body() = kResponses;
    } else {
      res.body() = kMessages;
    }
    res.keep_alive(true);
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(sock, res, asio::as_tuple(asio::use_awaitable));
    if (wec) {
      co_return;
    }
  }
}

// The token functions timed: the time a request spends waiting for its account's token.
struct TokenClock {
  std::atomic<std::int64_t> ns{0};
  std::atomic<std::int64_t> calls{0};
  double us_per_call() {
    const auto c = calls.exchange(0);
    const auto t = ns.exchange(0);
    return c > 0 ? static_cast<double>(t) / 1000.0 / static_cast<double>(c) : 0;
  }
};

// `inner` with its time added to `clock`.
template <class R, class... Args>
awaitable<R> timed(std::function<awaitable<R>(Args...)> inner, std::shared_ptr<TokenClock> clock,
                   Args... args) {
  const auto start = Clock::now();
  R out = co_await inner(std::move(args)...);
  clock->ns += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
  ++clock->calls;
  co_return out;
}

models::Provider card(std::string id, json::Value settings, std::optional<std::string> kind,
                      std::string account = {}) {
  models::Provider p;
  p.id = std::move(id);
  p.name = p.id;
  p.settings_config = std::move(settings);
  if (kind) {
    p.meta = proxy::testing::bound_meta(*kind, std::move(account));
  }
  return p;
}

}  // namespace

int managed_road_main(int scale) {
  const auto home =
      std::filesystem::temp_directory_path() / fmt::format("bench-managed-{}", getpid());
  std::filesystem::create_directories(home / "app");
  ::setenv("TALLOWBY_TEST_HOME", home.c_str(), 1);
  runtime::Runtime rt(0);
  runtime::Runtime::set_global(&rt);
  auto store =
      std::make_shared<settings::SettingsStore>(std::make_shared<platform::FakeCredentialStore>());
  runtime::Runtime mock_rt(2, 2);
  tcp::acceptor acc(mock_rt.io(), {asio::ip::make_address_v4("127.0.0.1"), 0});
  accept_forever(acc, [](tcp::socket s) { return serve(std::move(s)); });
  const std::string origin = fmt::format("http://127.0.0.1:{}", acc.local_endpoint().port());

  core::ServiceEndpoints endpoints;
  endpoints.chatgpt_backend = origin;
  endpoints.openai_auth = origin;
  endpoints.copilot_api = origin;
  endpoints.github_api = origin;
  auto client = std::make_shared<proxy::HttpClient>(rt);

  // The accounts, signed in earlier: refresh tokens stored, no access token in memory.
  namespace codex = services::accounts::codex_oauth;
  namespace cp = services::accounts::copilot;
  models::CodexAccountData account;
  account.account_id = "a1";
  account.chatgpt_account_id = "ws-bench";
  account.refresh_token = "bench-refresh";
  account.authenticated_at = 1'700'000'000;
  account.id_token = kIdToken;
  std::ofstream(home / "app" / codex::kStoreFileName)
      << codex::serialize_codex_oauth_store({{"a1", account}}, std::string("a1"));
  cp::CopilotAccounts github;
  github["7"] = cp::GitHubAccountData{.github_token = "gho_bench",
                                      .user = {"bench", 7, std::nullopt},
                                      .authenticated_at = 100,
                                      .github_domain = "github.com"};
  std::ofstream(home / "app" / cp::kStoreFileName)
      << cp::serialize_copilot_auth_store(github, std::string("7"));
  const tools::codex::LiveAuthFiles files{home / ".codex", home / "app"};
  auto codex_manager = codex::CodexOAuthManager::create(
      {.app_dir = home / "app",
       .live_files = [files] { return files; },
       .token_endpoint = {.client = [client] { return client; }, .auth_origin = origin},
       .now_ms = {}});
  auto copilot = std::make_shared<cp::CopilotAuthState>();
  copilot->manager = cp::CopilotAuthManager::create(
      {.app_dir = home / "app",
       .hosts = cp::CopilotHosts::from(endpoints),
       .global_client = [client] { return client; },
       .client_for_url = [client](std::string_view) { return client; },
       .now = {}});
  auto made = app::make_managed_accounts({.codex = codex_manager,
                                          .copilot = copilot,
                                          .xai = nullptr,
                                          .client = [client] { return client; },
                                          .endpoints = endpoints});
  auto accounts = std::make_shared<proxy::ManagedAccounts>(*made);
  auto codex_clock = std::make_shared<TokenClock>();
  auto copilot_clock = std::make_shared<TokenClock>();
  accounts->codex_access_token = [inner = made->codex_access_token, codex_clock](std::string id) {
    return timed(inner, codex_clock, std::move(id));
  };
  accounts->copilot_token = [inner = made->copilot_token,
                             copilot_clock](std::optional<std::string> bound) {
    return timed(inner, copilot_clock, std::move(bound));
  };
  auto catalogue_clock = std::make_shared<TokenClock>();
  accounts->copilot_models = [inner = made->copilot_models, catalogue_clock](
                                 std::string id, std::string version) {
    return timed(inner, catalogue_clock, std::move(id), std::move(version));
  };

  // One proxy per card, each over its own database.
  struct Served {
    std::string name;
    std::optional<database::Database> db;
    std::unique_ptr<proxy::ProxyServer> server;
    std::uint16_t port = 0;
  };
  const json::Value keyed_messages{
      {"env", json::Value{{"ANTHROPIC_BASE_URL", origin}, {"ANTHROPIC_API_KEY", "sk-bench-0123"}}}};
  const json::Value keyed_responses{{"env", json::Value{{"ANTHROPIC_BASE_URL", origin + "/v1"},
                                                        {"ANTHROPIC_API_KEY", "sk-bench-0123"}}},
                                    {"api_format", "openai_responses"}};
  const models::Provider cards[] = {
      card("keyed-messages", keyed_messages, std::nullopt),
      card("copilot", json::Value{{"env", json::Value{{"ANTHROPIC_BASE_URL", origin}}}},
           "github_copilot", "7"),
      card("keyed-responses", keyed_responses, std::nullopt),
      card("chatgpt", json::Value::object(), "codex_oauth", "a1"),
  };
  std::vector<Served> served;
  for (const auto& c : cards) {
    Served s;
    s.name = c.id;
    auto db = database::Database::open_in_memory();
    if (!db || !database::dao::save_provider(*db, models::AppType::Claude, c) ||
        !database::dao::set_current_provider_row(*db, models::AppType::Claude, c.id)) {
      fmt::print(stderr, "could not store the bench card {}\n", c.id);
      return 1;
    }
    s.db.emplace(*db);
    proxy::ProxyServerOptions opts;
    opts.home = home;
    opts.vendor_bases = proxy::providers::vendor_bases_from(endpoints);
    opts.managed_accounts = accounts;
    s.server = std::make_unique<proxy::ProxyServer>(proxy::ProxyServerConfig{"127.0.0.1", 0, true},
                                                    *s.db, rt, std::move(opts));
    auto info = s.server->start();
    if (!info) {
      fmt::print(stderr, "start: {}\n", info.error().display());
      return 1;
    }
    s.port = info->port;
    served.push_back(std::move(s));
  }

  const std::string body =
      R"({"model":"claude-bench","max_tokens":256,"messages":[{"role":"user","content":")" +
      std::string(900, 'q') + R"("}]})";
  const std::vector<std::pair<std::string, std::string>> headers = {{"x-api-key", "PROXY_MANAGED"}};

  // The expired tokens: 32 requests at once on each account's card.
  for (std::size_t i : {std::size_t{1}, std::size_t{3}}) {
    const Figures f = load(served[i].port, "/v1/messages", body, 32, 32, headers);
    if (f.failures > 0) {
      fmt::print("{}: {} of the first 32 requests failed\n", served[i].name, f.failures);
    }
  }
  const bool one_grant = g_codex_grants.load() == 1;
  const bool one_exchange = g_copilot_exchanges.load() == 1;
  fmt::print(
      "32 connections on expired tokens: ChatGPT grants {} ({}), Copilot exchanges {} ({})\n",
      g_codex_grants.load(), one_grant ? "met" : "missed", g_copilot_exchanges.load(),
      one_exchange ? "met" : "missed");
  (void)codex_clock->us_per_call();
  (void)copilot_clock->us_per_call();
  (void)catalogue_clock->us_per_call();
  fmt::print("Copilot on the first 32: catalogue reads {}, user-record reads {}\n",
             g_copilot_catalogues.load(), g_copilot_user_records.load());

  fmt::print(
      "{:<10} {:>5} | {:>9} {:>8} {:>8} | {:>9} {:>8} {:>8} | {:>9} {:>9} | {:>12} | {:>12} | "
      "{}\n",
      "card", "conns", "keyed/s", "p50 ms", "p99 ms", "account/s", "p50 ms", "p99 ms", "+p50 ms",
      "+p99 ms", "token us/req", "models us/req", "target +p50");
  bool met = one_grant && one_exchange;
  const struct {
    const char* name;
    std::size_t keyed;
    std::size_t account;
    std::shared_ptr<TokenClock> clock;
    std::shared_ptr<TokenClock> catalogue;  // the account's model list, Copilot only
  } pairs[] = {{"Copilot", 0, 1, copilot_clock, catalogue_clock},
               {"ChatGPT", 2, 3, codex_clock, nullptr}};
  for (const auto& pair : pairs) {
    for (int conns : {1, 32}) {
      const int total = 2000 * scale;
      const LoadTarget targets[] = {{served[pair.keyed].port, "/v1/messages", body},
                                    {served[pair.account].port, "/v1/messages", body}};
      load_in_turns(targets, conns, total / 10, kLoadRounds, headers);  // warm-up
      (void)pair.clock->us_per_call();
      if (pair.catalogue) {
        (void)pair.catalogue->us_per_call();
      }
      const auto figures = load_in_turns(targets, conns, total, kLoadRounds, headers);
      const Figures& k = figures[0];
      const Figures& a = figures[1];
      const double added = a.p50_ms - k.p50_ms;
      const bool ok = conns != 1 || added <= kAddedP50TargetMs;
      met = met && ok;
      fmt::print(
          "{:<10} {:>5} | {:>9.0f} {:>8.3f} {:>8.3f} | {:>9.0f} {:>8.3f} {:>8.3f} | {:>9.3f} "
          "{:>9.3f} | {:>12.1f} | {:>12} | {}{}\n",
          pair.name, conns, k.rps, k.p50_ms, k.p99_ms, a.rps, a.p50_ms, a.p99_ms, added,
          a.p99_ms - k.p99_ms, pair.clock->us_per_call(),
          pair.catalogue ? fmt::format("{:.1f}", pair.catalogue->us_per_call()) : "-",
          conns == 1 ? (ok ? "met" : "missed") : "-",
          k.failures + a.failures ? fmt::format("  ({} failed)", k.failures + a.failures) : "");
      std::fflush(stdout);
    }
  }
  fmt::print("Copilot in all: catalogue reads {}, user-record reads {}\n",
             g_copilot_catalogues.load(), g_copilot_user_records.load());
  for (auto& s : served) {
    (void)s.server->stop();
  }
  mock_rt.stop();
  rt.stop();
  runtime::Runtime::set_global(nullptr);
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return met ? 0 : 2;
}

}  // namespace tallowby::bench
