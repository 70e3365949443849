#pragma once
// The repository operations against loopback hosts: a runtime, a temporary home and private
// temporary folder, outbound clients that ignore the machine's proxy, a token store over the
// fake credential store, and the skill service state with short limits. Two HTTPS hosts share
// an authority made at test time and added to the process-wide root set; the first also stands
// for the public GitHub host.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/scoped_temp_home.hpp"
#include "core/unicode.hpp"
#include "database/database.hpp"
#include "fake_git_host.hpp"
#include "platform/credential_store.hpp"
#include "proxy/outbound_clients.hpp"
#include "proxy/proxy_fixture.hpp"
#include "proxy/raw_client/raw_client.hpp"
#include "services/skills/download.hpp"
#include "services/skills/repo_tokens.hpp"
#include "services/skills/service_state.hpp"
#include "test_pki.hpp"

namespace tallowby::services::skills::testing {

// The authority of every loopback host of these tests, trusted once by the shared root set.
inline const tallowby::testing::Pki& repo_test_pki() {
  static const tallowby::testing::Pki pki = [] {
    auto p = tallowby::testing::make_pki();
    proxy::raw_client::TlsRoots::shared().add_authority(p.ca_pem);
    return p;
  }();
  return pki;
}

class RepoTest : public proxy::testing::RuntimeTest {
 protected:
  RepoTest() {
    auto opened = database::Database::open_in_memory();
    EXPECT_TRUE(opened);
    if (opened) {
      db_.emplace(std::move(*opened));
    }
    state_->limits.probe_timeout = std::chrono::seconds(5);
    state_->limits.stall_timeout = std::chrono::seconds(5);
    state_->limits.repo_timeout = std::chrono::seconds(15);
  }

  RepoFetchEnv env() {
    return {state_.get(), outbound_.get(), GitHubOrigins{host_.origin(), host_.origin()}};
  }

  models::SkillRepo repo(std::string host, std::string owner, std::string name,
                         std::string branch) {
    models::SkillRepo r;
    r.host = std::move(host);
    r.owner = std::move(owner);
    r.name = std::move(name);
    r.branch = std::move(branch);
    r.enabled = true;
    return r;
  }

  void give_token(const std::string& host, const std::string& token) {
    ASSERT_TRUE(tokens_->set(host, token));
  }

  std::optional<database::Database> db_;  // in memory
  tallowby::testing::TempDir home_;
  tallowby::testing::ScopedEnv home_env_{"TALLOWBY_TEST_HOME", home_.path().string()};
  tallowby::testing::ScopedEnv runtime_env_{"XDG_RUNTIME_DIR", home_.path().string()};
  const tallowby::testing::Pki& pki_ = repo_test_pki();
  FakeGitHost host_{rt_, &pki_};
  FakeGitHost other_{rt_, &pki_};
  std::shared_ptr<proxy::OutboundClients> outbound_ = proxy::OutboundClients::create(
      rt_, [](std::string_view) -> std::optional<std::string> { return std::nullopt; });
  std::shared_ptr<platform::FakeCredentialStore> creds_ =
      std::make_shared<platform::FakeCredentialStore>();
  std::shared_ptr<RepoTokenStore> tokens_ =
      std::make_shared<RepoTokenStore>(home_.path() / "tokens.json", creds_, false);
  std::shared_ptr<SkillServiceState> state_ =
      std::make_shared<SkillServiceState>(home_.path() / "cache.json", tokens_);
};

// The skill error text the downloads give.
inline std::string skill_error_text(std::string_view code,
                                    const std::vector<std::pair<std::string, std::string>>& ctx,
                                    std::optional<std::string> suggestion) {
  return format_error_json(code, ctx, suggestion ? &*suggestion : nullptr);
}

}  // namespace tallowby::services::skills::testing
