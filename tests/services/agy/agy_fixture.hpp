#pragma once
// An Antigravity account state over in-memory keyring items and temp folders, with helpers that
// make agy sign-ins (unsigned ID tokens, refresh tokens) and read what agy holds.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/json.hpp"
#include "core/scoped_temp_home.hpp"
#include "models/base64_text.hpp"
#include "platform/credential_store.hpp"
#include "platform/secret_store.hpp"
#include "proxy/proxy_fixture.hpp"
#include "services/accounts/agy/current_login.hpp"
#include "services/accounts/agy/state.hpp"

namespace tallowby::services::accounts::agy_account::testing {

inline std::string unsigned_id_token(const std::string& sub, const std::string& email,
                                     const std::string& name = "") {
  json::Value claims{{"sub", sub}, {"email", email}};
  if (!name.empty()) {
    claims["name"] = name;
  }
  return "eyJhbGciOiJub25lIn0." + models::base64url_encode(json::dump_compact(claims)) + ".";
}

// agy's sign-in JSON for an account.
inline json::Value signin(const std::string& sub, const std::string& email,
                          const std::string& refresh) {
  json::Value token{{"access_token", "at-" + sub}, {"token_type", "Bearer"}};
  if (!refresh.empty()) {
    token["refresh_token"] = refresh;
  }
  return json::Value{{"token", token}, {"id_token", unsigned_id_token(sub, email)}};
}

inline platform::SecretItemKey agy_item() { return {"gemini", "antigravity"}; }

class AgyStateTest : public proxy::testing::RuntimeTest {
 protected:
  AgyStateTest() { rebuild(); }

  // A fresh state over the same folders and items, as after a restart.
  void rebuild() {
    auto fresh = std::make_shared<AgyAccountState>();
    fresh->app_dir = dir_.path() / "app";
    std::filesystem::create_directories(fresh->app_dir);
    fresh->desktop_dir = dir_.path() / "desktop";
    std::filesystem::create_directories(*fresh->desktop_dir);
    fresh->keychain = make_agy_keychain(
        real_items_ ? real_items_ : std::shared_ptr<platform::SecretItems>(items_), fallback_file());
    fresh->sealing_keys = keys_;
    fresh->runtime = &rt_;
    fresh->quota_env = quota_env_;
    state_ = load_agy_account_state(std::move(fresh));
  }

  std::filesystem::path fallback_file() const { return dir_.path() / "gemini" / "fallback"; }
  std::filesystem::path scope_file() const { return dir_.path() / "desktop" / "credential-user-scope"; }

  void agy_holds(const json::Value& v) { items_->put(agy_item(), json::dump_compact(v)); }
  std::optional<json::Value> agy_credential() const {
    auto raw = items_->peek(agy_item());
    if (!raw) {
      return std::nullopt;
    }
    auto v = decode_agy_keyring_value(*raw);
    return v ? std::optional<json::Value>(*v) : std::nullopt;
  }

  // Stores an account directly (as an earlier import would have).
  void store_account(const std::string& sub, const json::Value& credential,
                     std::int64_t added = 100) {
    AccountData a;
    a.sub = sub;
    a.email = sub + "@example.com";
    a.credential = Sealed<json::Value>(credential);
    a.authenticated_at = added;
    state_->store.accounts[sub] = a;
    ASSERT_TRUE(save_agy_accounts(*state_));
  }

  std::string store_text() const {
    std::ifstream in(dir_.path() / "app" / "agy_accounts.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  tallowby::testing::TempDir dir_;
  std::shared_ptr<platform::FakeSecretItems> items_ = std::make_shared<platform::FakeSecretItems>();
  std::shared_ptr<platform::FakeCredentialStore> keys_ =
      std::make_shared<platform::FakeCredentialStore>();
  // When set, the state works on these items (the Secret Service) instead of `items_`.
  std::shared_ptr<platform::SecretItems> real_items_;
  AgyQuotaEnv quota_env_;
  std::shared_ptr<AgyAccountState> state_;
};

}  // namespace tallowby::services::accounts::agy_account::testing
