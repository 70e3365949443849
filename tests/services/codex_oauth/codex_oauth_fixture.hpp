/*
 * Makes the inputs of the account and sign-in tests and reads back what the manager did with them.
 * b64, jwt and id_token build on one another, and token_answer puts tokens into an HTTP answer for
 * the mock to serve. The fixture derives its paths from home_; a test that needs stored accounts
 * writes the store before make(), so that the manager loads it, and afterwards compares the files
 * and the grants the mock saw.
 */
#pragma once
// A ChatGPT account manager over a temporary home, its token endpoint and ChatGPT backend at a
// loopback mock, and JWTs made at test time.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/json.hpp"
#include "models/base64_text.hpp"
#include "services/accounts/codex_oauth/manager.hpp"
#include "services/subscription/vendor_mock.hpp"
#include "tools/codex/auth.hpp"

namespace tallowby::services::accounts::codex_oauth::testing {

// The segments of a JWT carry no base64 padding, so any is cut off.
inline std::string b64(std::string_view text) {
  std::string s = models::base64url_encode(text);
  while (!s.empty() && s.back() == '=') {
    s.pop_back();
  }
  return s;
}

// header.payload.signature with the given payload object.
inline std::string jwt(const json::Value& payload, std::string_view header = R"({"alg":"RS256"})") {
  // The signature is a fixed text, so these tokens suit only code that reads the claims without
  // verifying them.
  return b64(header) + "." + b64(json::dump_compact(payload)) + ".sig";
}

// An id token of subject `sub` in workspace `workspace` (in the OpenAI auth claim).
inline std::string id_token(std::string_view sub, std::string_view workspace) {
  return jwt({{"sub", sub},
              {"email", std::string(sub) + "@example.com"},
              {"https://api.openai.com/auth", {{"chatgpt_account_id", workspace}}}});
}

// An absent optional leaves its member out, while an empty string is sent as it is, so a test can
// tell a missing token from a blank one.
inline std::string token_answer(std::string_view access, std::optional<std::string> refresh,
                                std::optional<std::string> id = std::nullopt,
                                std::optional<std::int64_t> expires_in = 3600) {
  json::Value v{{"access_token", access}};
  if (refresh) {
    v["refresh_token"] = *refresh;
  }
  if (id) {
    v["id_token"] = *id;
  }
  if (expires_in) {
    v["expires_in"] = *expires_in;
  }
  return tallowby::testing::http_answer(200, "OK", json::dump_compact(v));
}

class CodexOAuthTest : public tallowby::testing::VendorTest {
 protected:
  std::filesystem::path app_dir() const { return home_ / "app"; }
  std::filesystem::path codex_dir() const { return home_ / ".codex"; }
  std::filesystem::path store_file() const { return app_dir() / kStoreFileName; }
  tools::codex::LiveAuthFiles files() const { return {codex_dir(), app_dir()}; }

  CodexOAuthEnv oauth_env() {
    // The lambdas hold copies instead of this, so the manager can call them without reaching back
    // into the fixture.
    auto client = client_;
    auto f = files();
    return CodexOAuthEnv{.app_dir = app_dir(),
                         .live_files = [f] { return f; },
                         .token_endpoint = {.client = [client] { return client; },
                                            .auth_origin = mock_.origin()},
                         .now_ms = {}};
  }
  std::shared_ptr<CodexOAuthManager> make() { return CodexOAuthManager::create(oauth_env()); }

  // The other identity fields follow from the id: a1 gets workspace ws-a1 and user user-a1, and
  // the id token names the same two.
  static models::CodexAccountData account(std::string id, std::string refresh,
                                          std::int64_t updated_ms = 1'000) {
    models::CodexAccountData a;
    a.account_id = id;
    a.chatgpt_account_id = "ws-" + id;
    a.email = id + "@example.com";
    a.refresh_token = std::move(refresh);
    a.authenticated_at = 1'700'000'000;
    a.id_token = id_token("user-" + id, "ws-" + id);
    a.token_updated_at_ms = updated_ms;
    return a;
  }
  // The store file holding these accounts (0600, as the program writes it).
  void write_store(const std::vector<models::CodexAccountData>& accounts,
                   std::optional<std::string> default_id = std::nullopt) {
    CodexOAuthManager::Accounts map;
    for (const auto& a : accounts) {
      map[a.account_id] = a;
    }
    write(store_file(), serialize_codex_oauth_store(map, default_id));
  }
  models::CodexOAuthStore read_store() {
    std::ifstream in(store_file(), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // value() throws if the text is no valid store, which fails the test.
    return models::from_text<models::CodexOAuthStore>(text).value();
  }
  // The Codex CLI's managed login of `a` with a version-3 marker.
  void write_managed_live(const models::CodexAccountData& a, std::string refresh,
                          std::string last_refresh = "2026-01-01T00:00:00Z") {
    // Needs an account with a workspace id. The marker is then recorded from the same JSON that
    // was written, so that the two agree.
    const json::Value auth = tools::codex::build_codex_chatgpt_auth_json(
        *a.chatgpt_account_id, "live-access", a.id_token, refresh, last_refresh);
    write(codex_dir() / "auth.json", json::dump_pretty(auth));
    ASSERT_TRUE(record_codex_managed_login_owner(files(), auth, a.account_id));
  }
  json::Value read_live() {
    std::ifstream in(codex_dir() / "auth.json", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    return json::parse(text).value();
  }
  // Other paths are left out, so the size of the result counts token requests alone.
  std::vector<tallowby::testing::SeenRequest> grants() const {
    std::vector<tallowby::testing::SeenRequest> out;
    for (auto& r : mock_.seen()) {
      if (r.path == "/oauth/token") {
        out.push_back(r);
      }
    }
    return out;
  }
};

}  // namespace tallowby::services::accounts::codex_oauth::testing
