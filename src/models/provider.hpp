#pragma once
// Catalogue providers: one provider of one app, the providers of an app with its current one
// (legacy multi-app file), and one item of a sort-order update.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/value_members.hpp"
#include "models/provider_meta.hpp"
#include "models/record.hpp"

namespace tallowby::models {

struct Provider {
  std::string id;
  std::string name;
  json::Value settings_config;  // the tool's own configuration; any value, null included
  std::optional<std::string> website_url;
  std::optional<std::string> category;
  std::optional<std::int64_t> created_at;
  std::optional<Usize> sort_index;
  std::optional<std::string> notes;
  // Absent or null: no metadata at all, which differs from an empty object.
  std::optional<ProviderMeta> meta;
  std::optional<std::string> icon;
  std::optional<std::string> icon_color;
  bool in_failover_queue = false;

  // Copy, move and destruction: defined once, in provider.cpp (core/value_members.hpp).
  TALLOWBY_VALUE_MEMBERS(Provider);

  friend bool operator==(const Provider&, const Provider&) = default;
};

struct ProviderManager {
  OrderedMap<Provider> providers;  // keeps the order in which the keys were read
  std::string current;

  friend bool operator==(const ProviderManager&, const ProviderManager&) = default;
};

struct ProviderSortUpdate {
  std::string id;
  Usize sort_index;

  friend bool operator==(const ProviderSortUpdate&, const ProviderSortUpdate&) = default;
};

// The account the provider is bound to for that sign-in kind ("codex_oauth", "github_copilot",
// "xai_oauth", ...), trimmed; none when the provider has no metadata or the id is blank.
std::optional<std::string> trimmed_bound_account_id(const Provider& provider,
                                                    std::string_view auth_provider_id);

const RecordDesc<Provider>& record_desc(Tag<Provider>);
const RecordDesc<ProviderManager>& record_desc(Tag<ProviderManager>);
const RecordDesc<ProviderSortUpdate>& record_desc(Tag<ProviderSortUpdate>);

}  // namespace tallowby::models

TALLOWBY_RECORD_EXTERN(::tallowby::models::Provider);
TALLOWBY_RECORD_EXTERN(::tallowby::models::ProviderManager);
TALLOWBY_RECORD_EXTERN(::tallowby::models::ProviderSortUpdate);
