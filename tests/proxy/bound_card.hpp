#pragma once
// A card's metadata binding it to a signed-in account of `auth_provider` ("codex_oauth",
// "github_copilot", "xai_oauth"), with that kind as its provider type unless told otherwise.

#include <optional>
#include <string>

#include "models/provider_meta.hpp"

namespace tallowby::proxy::testing {

inline models::ProviderMeta bound_meta(std::string auth_provider, std::string account,
                                       bool with_provider_type = true) {
  models::ProviderMeta meta;
  if (with_provider_type) {
    meta.provider_type = auth_provider;
  }
  models::AuthBinding binding;
  binding.source = models::AuthBindingSource::ManagedAccount;
  binding.auth_provider = std::move(auth_provider);
  binding.account_id = std::move(account);
  meta.auth_binding = binding;
  return meta;
}

}  // namespace tallowby::proxy::testing
