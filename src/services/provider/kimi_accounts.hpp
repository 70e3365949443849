#pragma once
// Per-tool pieces the provider service shares with its neighbours: the nicknames of the
// signed-in Kimi accounts (shown in Kimi's provider list), the JSON form of a Kimi account's
// region, whether a path lies inside Kimi Code's home (the delete's credentials clean-up), and
// the restart of Codex's background app server.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "models/provider.hpp"
#include "services/provider/tool_cli.hpp"

namespace tallowby::services::provider {

inline constexpr std::string_view kKimiAccountsFile = "kimi_accounts.json";

// Account id → nickname, for the accounts of `kimi_accounts.json` in `app_dir` that have one,
// read through the Kimi account store's loader. A missing or unreadable store gives an empty map.
std::map<std::string, std::string> kimi_account_nicknames(const std::filesystem::path& app_dir);

enum class KimiRegion : std::uint8_t { MainlandCn, Global };
std::string_view kimi_region_text(KimiRegion region);  // "mainland-cn", "global"
std::optional<KimiRegion> parse_kimi_region(std::string_view text);

// `path` resolves (links followed) to a place strictly below the resolved `kimi_home`. Deep-link
// cards can name any file; only one inside Kimi Code's home may be removed.
bool path_inside_kimi_home(const std::filesystem::path& path,
                           const std::filesystem::path& kimi_home);

// ---- Kimi OAuth cards ---------------------------------------------------------------------------

// Kimi Code's home as the user's folder settings give it now.
std::filesystem::path current_kimi_code_home();
// Switching to a Kimi OAuth card needs its credentials on this computer: "kimi.account.not_signed_in"
// otherwise (the reason is not shown). Other cards pass.
Status ensure_kimi_account_signed_in(const json::Value& settings,
                                     const std::filesystem::path& kimi_home);
// After a Kimi OAuth card was deleted: the program's own credentials file goes, and the card's
// identity leaves the account store. The failure text, if any.
std::optional<std::string> cleanup_kimi_card_credentials(const std::string& id,
                                                         const json::Value& settings,
                                                         const std::filesystem::path& kimi_home,
                                                         const std::filesystem::path& store_path);
// The Kimi web addresses a card may carry.
inline constexpr std::string_view kKimiWebsite = "https://www.kimi.com";
inline constexpr std::string_view kKimiGlobalWebsite = "https://www.kimi.ai";
// A listed Kimi card: OAuth cards are official, named after their account, with Kimi's icon and
// web address; other cards lose an "official" category.
void normalise_kimi_provider_card(models::Provider& provider,
                                  const std::optional<std::string>& nickname,
                                  std::string_view global_api_host);

// "codex app-server daemon restart" run in `codex_dir` with CODEX_HOME set to it.
Result<ToolCliOutput> restart_codex_app_server(const std::filesystem::path& codex_dir,
                                               std::chrono::nanoseconds timeout,
                                               const ToolCliRunner& run = run_tool_cli);

}  // namespace tallowby::services::provider
