#include "models/provider_auth.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/json.hpp"

namespace tallowby::models {
namespace {

Provider provider_with(std::optional<std::string> provider_type, const char* settings = "{}") {
  Provider p;
  p.id = "p";
  p.name = "P";
  p.settings_config = *json::parse(settings);
  if (provider_type) {
    p.meta = ProviderMeta{};
    p.meta->provider_type = std::move(provider_type);
  }
  return p;
}

TEST(ProviderAuthKind, ProviderTypeIsComparedExactly) {
  struct Case {
    std::optional<std::string> type;
    ProviderAuthKind want;
  };
  const Case cases[] = {
      {std::nullopt, ProviderAuthKind::None},
      {"github_copilot", ProviderAuthKind::GithubCopilot},
      {"codex_oauth", ProviderAuthKind::CodexOauth},
      {"xai_oauth", ProviderAuthKind::XaiOauth},
      {"GitHub_Copilot", ProviderAuthKind::None},
      {" github_copilot", ProviderAuthKind::None},
      {"api_key", ProviderAuthKind::None},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(provider_auth_kind(provider_with(c.type)), c.want) << c.type.value_or("<none>");
  }
  Provider meta_without_type = provider_with(std::nullopt);
  meta_without_type.meta = ProviderMeta{};
  EXPECT_EQ(provider_auth_kind(meta_without_type), ProviderAuthKind::None);
}

TEST(ProviderAuthKind, CopilotBaseUrlWinsOverTheMeta) {
  struct Case {
    const char* settings;
    std::optional<std::string> type;
    ProviderAuthKind want;
  };
  const Case cases[] = {
      {R"({"env":{"ANTHROPIC_BASE_URL":"https://api.githubcopilot.com"}})", std::nullopt,
       ProviderAuthKind::GithubCopilot},
      {R"({"env":{"ANTHROPIC_BASE_URL":"https://api.githubcopilot.com/v1"}})", "codex_oauth",
       ProviderAuthKind::GithubCopilot},
      {R"({"env":{"ANTHROPIC_BASE_URL":"https://api.example.com"}})", "xai_oauth",
       ProviderAuthKind::XaiOauth},
      {R"({"env":{"ANTHROPIC_BASE_URL":5}})", std::nullopt, ProviderAuthKind::None},
      {R"({"env":{"ANTHROPIC_BASE_URL":{"url":"githubcopilot.com"}}})", std::nullopt,
       ProviderAuthKind::None},
      {R"({"env":"githubcopilot.com"})", std::nullopt, ProviderAuthKind::None},
      {"null", "github_copilot", ProviderAuthKind::GithubCopilot},
  };
  for (const auto& c : cases) {
    const Provider p = provider_with(c.type, c.settings);
    EXPECT_EQ(provider_auth_kind_with_copilot_url(p), c.want) << c.settings;
  }
  // The plain kind never looks at the URL.
  EXPECT_EQ(provider_auth_kind(provider_with(
                std::nullopt, R"({"env":{"ANTHROPIC_BASE_URL":"https://api.githubcopilot.com"}})")),
            ProviderAuthKind::None);
}

TEST(ProviderMetaBoundAccount, ManagedBindingDecidesElseTheOlderCopilotField) {
  auto binding = [](AuthBindingSource source, std::optional<std::string> provider,
                    std::optional<std::string> account) {
    return AuthBinding{source, std::move(provider), std::move(account)};
  };
  struct Case {
    const char* name;
    std::optional<AuthBinding> binding;
    std::optional<std::string> github_account;
    const char* asked;
    std::optional<std::string> want;
  };
  const auto managed = AuthBindingSource::ManagedAccount;
  const Case cases[] = {
      {"no binding, copilot field", std::nullopt, "gh", "github_copilot", "gh"},
      {"no binding, other sign-in", std::nullopt, "gh", "xai_oauth", std::nullopt},
      {"managed binding answers", binding(managed, "xai_oauth", "x1"), "gh", "xai_oauth", "x1"},
      {"config binding ignored for copilot",
       binding(AuthBindingSource::ProviderConfig, "github_copilot", "c1"), "gh", "github_copilot",
       "gh"},
      {"config binding ignored for xai",
       binding(AuthBindingSource::ProviderConfig, "xai_oauth", "x1"), std::nullopt, "xai_oauth",
       std::nullopt},
      {"binding for another sign-in falls back", binding(managed, "codex_oauth", "c1"), "gh",
       "github_copilot", "gh"},
      {"managed binding without account answers none",
       binding(managed, "github_copilot", std::nullopt), "gh", "github_copilot", std::nullopt},
      {"binding without provider id", binding(managed, std::nullopt, "a"), std::nullopt,
       "codex_oauth", std::nullopt},
  };
  for (const auto& c : cases) {
    ProviderMeta meta;
    meta.auth_binding = c.binding;
    meta.github_account_id = c.github_account;
    EXPECT_EQ(meta.bound_account_id(c.asked), c.want) << c.name;
  }
}

TEST(CostMultiplier, BillingMultiplierTextsAndTheirFallback) {
  struct Case {
    std::optional<std::string> text;
    const char* want;  // the multiplier's plain text
    bool parses;
  };
  const Case cases[] = {
      {std::nullopt, "1", false}, {" 2 ", "2", true},         {"0", "0", true},
      {"1000", "1000", true},     {"1000.0", "1000.0", true}, {"0.125", "0.125", true},
      {"1000.0001", "1", false},  {"-1", "1", false},         {"1e2", "1", false},
      {"", "1", false},           {"   ", "1", false},        {"two", "1", false},
      {"1.2.3", "1", false},      {".", "1", false},
  };
  for (const auto& c : cases) {
    Provider p;
    p.meta = ProviderMeta{};
    p.meta->billing_multiplier = c.text;
    p.meta->cost_multiplier = "7";  // never consulted
    EXPECT_EQ(cost_multiplier(p).to_string(), c.want) << c.text.value_or("<none>");
    if (c.text) {
      auto parsed = parse_billing_multiplier(*c.text);
      EXPECT_EQ(parsed.has_value(), c.parses) << *c.text;
      if (!parsed) {
        EXPECT_EQ(parsed.error(), "Billing multiplier must be a decimal from 0 to 1000.");
      }
    }
  }
  EXPECT_EQ(cost_multiplier(Provider{}).to_string(), "1");
}

}  // namespace
}  // namespace tallowby::models
