#include <gtest/gtest.h>
#include <unistd.h>

#include "agy_fixture.hpp"
#include "eventually.hpp"
#include "fake_agy.hpp"
#include "platform/spawn.hpp"
#include "private_keyring.hpp"
#include "services/accounts/agy/flows.hpp"
#include "services/accounts/agy/switch.hpp"

namespace tallowby::services::accounts::agy_account::testing {
namespace {

using tallowby::testing::ScopedEnv;

constexpr const char* kChildVar = "TALLOWBY_AGY_KEYRING_CHILD";

// secret-tool, as agy's own keyring client would store and read the item.
void agy_stores(const std::string& text) {
  const std::string script =
      "printf '%s' \"$1\" | secret-tool store --label=agy service gemini username antigravity";
  auto out = platform::run_captured(
      {.program = "/bin/sh", .args = {"-c", script, "sh", text}, .timeout = std::chrono::seconds(20)});
  ASSERT_TRUE(out) << out.error().display();
  ASSERT_EQ(out->status, 0) << out->stderr_text;
}

std::string agy_reads() {
  auto out = platform::run_captured({.program = "/usr/bin/secret-tool",
                                     .args = {"lookup", "service", "gemini", "username",
                                              "antigravity"},
                                     .timeout = std::chrono::seconds(20)});
  return out && out->status == 0 ? out->stdout_text : std::string();
}

class AgyRealKeyring : public AgyStateTest {
 public:
  using AgyStateTest::run;

 protected:
  void use_the_secret_service() {
    real_items_ = platform::open_secret_items();
    rebuild();
  }
};

void real_keyring_cases(AgyRealKeyring& t, std::shared_ptr<AgyAccountState>& state,
                        const std::filesystem::path& dir) {
  auto items = platform::open_secret_items();
  const json::Value a = signin("a", "a@example.com", "rt-a");
  {
    SCOPED_TRACE("plain and go-keyring-base64 texts");
    agy_stores(json::dump_compact(a));
    EXPECT_EQ(*read_agy_credential(*items), json::dump_compact(a));
    agy_stores("go-keyring-base64:" + models::base64_encode(json::dump_compact(a)));
    auto login = classify_agy_login(StoreFile{}, *read_agy_credential(*items));
    EXPECT_EQ(login.state, AgyLogin::State::Identified);
    EXPECT_EQ(login.identity.sub, "a");
  }
  {
    SCOPED_TRACE("the 2560-byte limit");
    EXPECT_TRUE(write_agy_credential(*items, std::string(2560, 'x')));
    EXPECT_FALSE(write_agy_credential(*items, std::string(2561, 'y')));
    EXPECT_EQ(agy_reads(), std::string(2560, 'x'));
  }
  {
    SCOPED_TRACE("the id_token drop");
    json::Value big = a;
    big["id_token"] = unsigned_id_token("a", "a@example.com", std::string(300, 'n'));
    big["padding"] = std::string(2300, 'p');
    auto keychain = make_agy_keychain(items, dir / "no-fallback");
    ASSERT_TRUE(keychain.write_account_credential(big));
    auto stored = json::parse(agy_reads());
    ASSERT_TRUE(stored);
    EXPECT_FALSE(stored->contains("id_token"));
    EXPECT_EQ((*stored)["id_token_email"], "a@example.com");
  }
  {
    SCOPED_TRACE("deleting, twice");
    EXPECT_TRUE(delete_agy_credential(*items));
    EXPECT_TRUE(delete_agy_credential(*items));
    EXPECT_EQ(*read_agy_credential(*items), std::nullopt);
  }
  {
    SCOPED_TRACE("the held account writes nothing");
    AccountData stored;
    stored.sub = "a";
    stored.email = "a@example.com";
    stored.credential = Sealed<json::Value>(a);
    stored.authenticated_at = 1;
    state->store.accounts["a"] = stored;
    const std::string agy_form =
        "go-keyring-base64:" + models::base64_encode(json::dump_compact(a));
    agy_stores(agy_form);
    ASSERT_TRUE(t.run(switch_agy_account(*state, "a")));
    EXPECT_EQ(agy_reads(), agy_form);
  }
  {
    SCOPED_TRACE("a target without a refresh token cannot be verified");
    AccountData nort;
    nort.sub = "nort";
    nort.credential = Sealed<json::Value>(signin("nort", "n@example.com", ""));
    nort.authenticated_at = 2;
    state->store.accounts["nort"] = nort;
    auto r = t.run(switch_agy_account(*state, "nort"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().key, "agy.account.write_verify_failed");
  }
  {
    SCOPED_TRACE("a switch back restores account a's refresh token");
    ASSERT_TRUE(t.run(switch_agy_account(*state, "a")));
    EXPECT_NE(agy_reads().find("rt-a"), std::string::npos);
  }
  {
    SCOPED_TRACE("agy's own sign-in stores a new account");
    const auto agy = write_fake_agy(dir);
    const json::Value fresh = signin("new", "new@example.com", "rt-new");
    ScopedEnv link("FAKE_AGY_LINK",
                   "https://accounts.google.com/o/oauth2/auth?response_type=code&redirect_uri="
                   "https%3A%2F%2Fantigravity.google%2Foauth-callback&state=s1");
    ScopedEnv store("FAKE_AGY_STORE",
                    "printf '%s' '" + json::dump_compact(fresh) +
                        "' | secret-tool store --label=agy service gemini username antigravity");
    AcpLoginSetup setup;
    setup.agy = agy;
    setup.home = dir;
    setup.google_host = "accounts.google.com";
    setup.callback = "https://antigravity.google/oauth-callback";
    auto started = t.run(begin_agy_acp_flow(*state, setup));
    ASSERT_TRUE(started) << started.error().display();
    ASSERT_TRUE(t.run(submit_agy_paste(*state, started->flow_id, "code-1")));
    auto handle = state->flows.at(started->flow_id).acp;
    ASSERT_TRUE(tallowby::testing::eventually([&] { return handle->outcome().has_value(); }));
    EXPECT_TRUE(handle->outcome()->success) << handle->outcome()->message;
    auto login = classify_agy_login(state->store, *read_agy_credential(*items));
    EXPECT_EQ(login.state, AgyLogin::State::Identified);
    EXPECT_EQ(login.identity.sub, "new");
  }
}

// Runs again inside a private session bus with a keyring of its own; there the cases run on
// the Secret Service.
TEST_F(AgyRealKeyring, InAPrivateSession) {
  if (::getenv(kChildVar) != nullptr) {
    use_the_secret_service();
    real_keyring_cases(*this, state_, dir_.path());
    return;
  }
  tallowby::testing::expect_passes_in_private_keyring("AgyRealKeyring.InAPrivateSession", kChildVar,
                                                     std::chrono::seconds(180));
}

TEST(AgyKeychainNoBus, EveryOperationFailsWithTheLayersTextAndNothingIsWritten) {
  ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  tallowby::testing::TempDir dir;
  auto keychain = make_agy_keychain(platform::open_secret_items(), dir.path() / "fallback");
  const std::string layer = platform::secret_service_unavailable_text();
  auto read = keychain.read_login();
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().display().find(layer), std::string::npos) << read.error().display();
  auto written = keychain.write_account_credential(signin("a", "a@x", "r"));
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().display().find(layer), std::string::npos);
  EXPECT_FALSE(keychain.delete_login());
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace tallowby::services::accounts::agy_account::testing
