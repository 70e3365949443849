#pragma once
// The harness's providers: the `providers` mapping of the llm-pi-ai item of every profile,
// with their keys in the credentials store. Reading them into provider settings, building a
// profile node from a card (the key goes to the store under TALLOWBY_DSH_<ID>, never into a
// profile), the checks that keep the program from overwriting what the user changed in the
// harness, the one provider write over every profile, and the first fill of new profiles.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "tools/dsh/files.hpp"

namespace tallowby::tools::dsh {

// false stays false; an object keeps its null/string entries of the known levels ("false"
// becomes "off" unless "off" is there); anything else, or nothing left, is none.
std::optional<json::Value> normalize_dsh_reasoning_efforts(const json::Value& value);

// "TALLOWBY_DSH_" and the id upper-cased with "-" written as "_".
std::string dsh_credential_ref_name(std::string_view provider_id);

// InvalidInput when the id or settings cannot become a harness provider.
Status validate_dsh_provider(std::string_view id, const json::Value& settings);

// Every profile's providers as settings (id -> settings, the first profile in list order wins).
// A primary profile that does not parse fails the read; another is skipped with a warning.
Result<json::Value> read_dsh_live_providers(const fs::path& home);

// The profile node of a card and the credentials text after storing its key (the given text
// when nothing changes).
struct DshProviderEntry {
  std::string credentials_text;
  json::Value node;
};
Result<DshProviderEntry> build_dsh_provider_entry(std::string_view id, const json::Value& settings,
                                                  std::string_view credentials_text);

// ---- checks on the profiles' texts ------------------------------------------------------------

// Localized dsh.provider_key_taken for the first profile that holds `id`.
Status check_dsh_provider_key_free(const std::vector<fs::path>& paths,
                                   const std::vector<std::string>& texts, std::string_view id);
// Localized dsh.provider_diverged when a profile's copy differs from the preferred one's.
Status check_dsh_provider_divergence(const std::vector<fs::path>& paths, std::size_t preferred,
                                     const std::vector<std::string>& texts, std::string_view id);
// Localized dsh.providers_shadowed_by_home when the home-level patch's llm-pi-ai item has a
// `config` that is present and not null.
Status check_dsh_home_patch_shadowing(const fs::path& home_patch);
// In the headless profile, adds {id: credentials, disabled: false} when the entry's key comes
// from the store and no root item has the id "credentials".
Result<std::string> ensure_dsh_credentials_plugin(const fs::path& profile, std::string_view text,
                                                  const json::Value& entry,
                                                  std::string_view credentials_text);

// ---- operations -------------------------------------------------------------------------------

// Writes (settings given) or removes the provider in the credentials store and every profile as
// one write plan; `database_step` runs under the locks after the writes, and its failure puts
// the files back. A removal with no profile file runs the step alone.
Status write_dsh_provider(const fs::path& home, std::string_view id,
                          const std::optional<json::Value>& settings, bool require_new,
                          const FollowUp& database_step = {});

// Whether any surface profile (web, desktop, headless, acp) lists the provider.
Result<bool> dsh_live_has_provider(const fs::path& home, std::string_view id);

// Fills the profiles not yet in the receipt with the managed providers (id -> settings) and the
// enabled MCP servers (id -> connection), once each, and records them in the receipt. Both
// empty: touches nothing.
Status init_dsh_profiles(const fs::path& home, const json::Value& managed_providers,
                         const json::Value& enabled_mcp_servers);

}  // namespace tallowby::tools::dsh
