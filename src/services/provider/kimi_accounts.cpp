#include "services/provider/kimi_accounts.hpp"

#include "core/fs.hpp"
#include "core/json.hpp"
#include "services/accounts/kimi/store.hpp"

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
