#pragma once
// A Copilot account manager over a temporary home whose GitHub API and Copilot API are one
// loopback mock (the public GitHub domain kept as "github.com"; Enterprise domains are the
// mock's own host and port over http).

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/json.hpp"
#include "services/accounts/copilot/manager.hpp"
#include "services/subscription/vendor_mock.hpp"

namespace tallowby::services::accounts::copilot::testing {

using tallowby::testing::http_answer;
using tallowby::testing::MockAnswer;

inline std::string json_answer(int status, std::string_view reason, const json::Value& body,
                               std::string_view headers = "Content-Type: application/json\r\n") {
  return http_answer(status, reason, json::dump_compact(body), headers);
}

inline json::Value quota(std::int64_t entitlement, std::int64_t remaining) {
  return {{"entitlement", entitlement},
          {"remaining", remaining},
          {"percent_remaining", 50},
          {"unlimited", false}};
}

inline json::Value user_record(std::optional<std::string> api = std::nullopt) {
  json::Value v{{"copilot_plan", "individual"},
                {"quota_reset_date", "2026-02-01"},
                {"quota_snapshots",
                 {{"chat", quota(0, 0)},
                  {"completions", quota(0, 0)},
                  {"premium_interactions", quota(300, 120)}}}};
  if (api) {
    v["endpoints"] = {{"api", *api}};
  }
  return v;
}

class CopilotTest : public tallowby::testing::VendorTest {
 protected:
  std::filesystem::path app_dir() const { return home_ / "app"; }
  std::filesystem::path store_file() const { return app_dir() / kStoreFileName; }
  // The mock's host and port, used as an Enterprise domain.
  std::string mock_host() const { return mock_.origin().substr(std::string("http://").size()); }

  CopilotHosts hosts() const {
    return CopilotHosts{.github_domain = "github.com",
                        .github_api = mock_.origin(),
                        .copilot_api = mock_.origin(),
                        .copilot_api_label = "copilot-api",
                        .enterprise_scheme = "http"};
  }
  CopilotAuthEnv copilot_env() {
    auto client = client_;
    return CopilotAuthEnv{.app_dir = app_dir(),
                          .hosts = hosts(),
                          .global_client = [client] { return client; },
                          .client_for_url = [client](std::string_view) { return client; },
                          .now = [this] { return now_.load(); }};
  }
  std::shared_ptr<CopilotAuthManager> make() { return CopilotAuthManager::create(copilot_env()); }

  static GitHubAccountData account(std::uint64_t id, std::string login, std::int64_t at = 100,
                                   std::string domain = "github.com") {
    return GitHubAccountData{.github_token = "gho_" + login,
                             .user = {login, id, std::nullopt},
                             .authenticated_at = at,
                             .github_domain = std::move(domain)};
  }
  void write_store(const CopilotAccounts& accounts, std::optional<std::string> def = std::nullopt) {
    write(store_file(), serialize_copilot_auth_store(accounts, def));
  }
  std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  int seen(std::string_view path) const {
    int n = 0;
    for (const auto& r : mock_.seen()) {
      n += r.path == path ? 1 : 0;
    }
    return n;
  }
  // Routes for a public account: the user, a token valid for an hour and a user record.
  void route_public(std::uint64_t id, std::string login) {
    mock_.route("/user",
                json_answer(200, "OK", {{"login", login}, {"id", id}, {"avatar_url", nullptr}}));
    mock_.route("/copilot_internal/v2/token",
                json_answer(200, "OK", {{"token", "cop-1"}, {"expires_at", now_.load() + 3600}}));
  }

  std::atomic<std::int64_t> now_{1'700'000'000};
};

}  // namespace tallowby::services::accounts::copilot::testing
