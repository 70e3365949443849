#include "services/provider/kimi_accounts.hpp"

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "services/accounts/kimi/accounts.hpp"
#include "services/accounts/kimi/store.hpp"
#include "core/unicode.hpp"
#include "live/predicates.hpp"
#include "settings/settings_store.hpp"
#include "tools/kimi/credentials.hpp"
#include "tools/kimi/kimi_config.hpp"

namespace tallowby::services::provider {

namespace fs = std::filesystem;

std::map<std::string, std::string> kimi_account_nicknames(const fs::path& app_dir) {
  std::map<std::string, std::string> out;
  const auto loaded =
      accounts::kimi::load_kimi_accounts_store(app_dir / std::string(kKimiAccountsFile));
  for (const auto& [id, identity] : loaded.store.accounts) {
    if (identity.nickname) {
      out.emplace(id, *identity.nickname);
    }
  }
  return out;
}

fs::path current_kimi_code_home() {
  return tools::kimi::kimi_code_home(core::fs::get_home_dir(),
                                     settings::config_dir_override(models::AppType::Kimi));
}

Status ensure_kimi_account_signed_in(const json::Value& settings, const fs::path& kimi_home) {
  if (!accounts::kimi::is_kimi_oauth_provider(settings)) {
    return {};
  }
  const json::Value* oauth = json::find_member(settings["provider"], "oauth");
  auto path = tools::kimi::kimi_credentials_file_path(kimi_home, oauth);
  if (path && std::holds_alternative<json::Value>(tools::kimi::read_kimi_credentials(*path))) {
    return {};
  }
  return fail(AppError::localized(
      "kimi.account.not_signed_in", "这个 Kimi 账号没有在本机登录，请到授权中心登录后再切换",
      "This Kimi account is not signed in on this computer; sign in from the Authorization Center "
      "first"));
}

std::optional<std::string> cleanup_kimi_card_credentials(const std::string& id,
                                                         const json::Value& settings,
                                                         const fs::path& kimi_home,
                                                         const fs::path& store_path) {
  if (!accounts::kimi::is_kimi_oauth_provider(settings)) {
    return std::nullopt;
  }
  const json::Value* oauth = json::find_member(settings["provider"], "oauth");
  auto path = tools::kimi::kimi_credentials_file_path(kimi_home, oauth);
  if (!path) {
    return path.error();
  }
  if (tools::kimi::credential_file_stem(*path).starts_with(tools::kimi::kOwnCredentialPrefix)) {
    std::error_code ec;
    fs::remove(*path, ec);
    if (ec) {
      return fmt::format("Cannot remove Kimi Code credentials: {}", ec.message());
    }
  }
  if (auto forgot = accounts::kimi::forget_kimi_account(store_path, id); !forgot) {
    return forgot.error().display();
  }
  return std::nullopt;
}

void normalise_kimi_provider_card(models::Provider& provider,
                                  const std::optional<std::string>& nickname,
                                  std::string_view global_api_host) {
  if (!accounts::kimi::is_kimi_oauth_provider(provider.settings_config)) {
    if (provider.category == "official") {
      provider.category.reset();
    }
    return;
  }
  provider.category = "official";
  const auto trimmed = core::trim_white_space(provider.name);
  if (trimmed.empty() || trimmed == provider.id || trimmed.starts_with("Kimi Official")) {
    provider.name = accounts::kimi::kimi_account_display_name(provider.id, nickname);
  }
  if (!provider.icon || provider.icon->empty()) {
    provider.icon = "kimi";
  }
  const auto& site = provider.website_url;
  const bool keep = site && !core::trim_white_space(*site).empty() && *site != kKimiWebsite &&
                    *site != kKimiGlobalWebsite;
  if (!keep) {
    const std::string* base = json::find_string(provider.settings_config["provider"], "base_url");
    const std::vector<std::string> global{std::string(global_api_host)};
    provider.website_url = std::string(
        base && live::host_matches_domain(*base, global) ? kKimiGlobalWebsite : kKimiWebsite);
  }
}

std::string_view kimi_region_text(KimiRegion region) {
  return region == KimiRegion::MainlandCn ? "mainland-cn" : "global";
}

std::optional<KimiRegion> parse_kimi_region(std::string_view text) {
  if (text == "mainland-cn") {
    return KimiRegion::MainlandCn;
  }
  if (text == "global") {
    return KimiRegion::Global;
  }
  return std::nullopt;
}

bool path_inside_kimi_home(const fs::path& path, const fs::path& kimi_home) {
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) {
    return false;
  }
  const fs::path home = fs::weakly_canonical(fs::absolute(kimi_home, ec), ec);
  if (ec || home.empty()) {
    return false;
  }
  auto h = home.begin();
  auto p = resolved.begin();
  for (; h != home.end(); ++h, ++p) {
    if (h->empty()) {
      continue;  // the empty element of a trailing separator
    }
    if (p == resolved.end() || *p != *h) {
      return false;
    }
  }
  // Strictly below: at least one non-empty element left.
  for (; p != resolved.end(); ++p) {
    if (!p->empty()) {
      return true;
    }
  }
  return false;
}

Result<ToolCliOutput> restart_codex_app_server(const fs::path& codex_dir,
                                               std::chrono::nanoseconds timeout,
                                               const ToolCliRunner& run) {
  return run(ToolCliRequest{
      .tool = "codex",
      .args = {"app-server", "daemon", "restart"},
      .timeout = timeout,
      .env = {{"CODEX_HOME", codex_dir.string()}},
      .working_dir = codex_dir,
  });
}

}  // namespace tallowby::services::provider
