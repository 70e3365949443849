#include "models/provider_auth.hpp"

#include "models/value_readers.hpp"

#include <algorithm>

namespace tallowby::models {
namespace {


}  // namespace

ProviderAuthKind provider_auth_kind(const Provider& provider) {
  if (!provider.meta || !provider.meta->provider_type) {
    return ProviderAuthKind::None;
  }
  const std::string& type = *provider.meta->provider_type;
  if (type == kAuthGithubCopilot) {
    return ProviderAuthKind::GithubCopilot;
  }
  if (type == kAuthCodexOauth) {
    return ProviderAuthKind::CodexOauth;
  }
  if (type == kAuthXaiOauth) {
    return ProviderAuthKind::XaiOauth;
  }
  return ProviderAuthKind::None;
}

ProviderAuthKind provider_auth_kind_with_copilot_url(const Provider& provider) {
  const json::Value& settings = provider.settings_config;
  if (settings.is_object()) {
    auto env = settings.find("env");
    if (env != settings.end() && env->is_object()) {
      auto url = env->find("ANTHROPIC_BASE_URL");
      if (url != env->end() && url->is_string() &&
          url->get_ref<const std::string&>().find(kGithubCopilotApiDomain) != std::string::npos) {
        return ProviderAuthKind::GithubCopilot;
      }
    }
  }
  return provider_auth_kind(provider);
}

std::expected<core::Decimal, std::string> parse_billing_multiplier(std::string_view text) {
  const auto bad = [] { return std::unexpected(std::string(kBillingMultiplierError)); };
  const std::string_view t = trim_ascii_space(text);
  if (t.empty() ||
      !std::all_of(t.begin(), t.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; })) {
    return bad();
  }
  auto value = core::Decimal::parse(t);
  if (!value || value->is_negative() || *value > core::Decimal::from_u64(1000)) {
    return bad();
  }
  return *value;
}

core::Decimal cost_multiplier(const Provider& provider) {
  if (provider.meta && provider.meta->billing_multiplier) {
    if (auto m = parse_billing_multiplier(*provider.meta->billing_multiplier)) {
      return *m;
    }
  }
  return core::Decimal::from_u64(1);
}

}  // namespace tallowby::models
