#include "tools/qoder/qoder_accounts.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <set>
#include <string_view>

#include "core/fs.hpp"
#include "core/guarded_write.hpp"
#include "core/json.hpp"
#include "core/jsonc.hpp"
#include "core/unicode.hpp"
#include "platform/private_temp.hpp"
#include "settings/app_paths.hpp"
#include "tools/qoder/qoder_settings.hpp"
#include "tools/tool_files.hpp"

namespace tallowby::tools::qoder {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUnreadable =
    "Cannot read Qoder credentials; check the config directory permissions";
constexpr std::string_view kInvalidCatalog =
    "Qoder account catalog is invalid; the existing file was preserved";

AppError message(std::string_view text) { return AppError::message(std::string(text)); }

// The file's text; none when missing.
Result<std::optional<std::string>> read_credentials(const fs::path& path) {
  auto snapshot = core::fs::read_file_snapshot(path);
  if (!snapshot) {
    return fail(message(kUnreadable));
  }
  return *snapshot;
}

fs::path live_config_dir(bool cn_edition) {
  fs::path dir = qoder_config_dir(cn_edition);
  std::error_code ec;
  return dir.is_relative() ? fs::absolute(dir, ec) : dir;
}

std::optional<std::string> optional_text(const json::Value& profile, std::string_view key) {
  const std::string* text = json::find_string(profile, key);
  return text != nullptr ? std::optional(*text) : std::nullopt;
}

// The accounts of one scope of the catalogue, and its signed-in id.
Result<std::vector<QoderAccount>> scope_accounts(const json::Value& store,
                                                 const std::string& scope) {
  const json::Value* scopes = json::find_member(store, "scopes");
  if (scopes == nullptr || !scopes->is_object()) {
    return fail(message(kInvalidCatalog));
  }
  std::vector<QoderAccount> out;
  const json::Value* list = json::find_member(*scopes, scope);
  if (list == nullptr) {
    return out;
  }
  if (!list->is_array()) {
    return fail(message(kInvalidCatalog));
  }
  for (const auto& saved : *list) {
    const std::string* id = json::find_string(saved, "id");
    const json::Value* profile = json::find_member(saved, "profile");
    const json::Value* credential = json::find_member(saved, "credential");
    const std::string* machine =
        credential != nullptr ? json::find_string(*credential, "machineId") : nullptr;
    const std::string* user =
        credential != nullptr ? json::find_string(*credential, "encryptedUser") : nullptr;
    if (id == nullptr || profile == nullptr || !profile->is_object() || machine == nullptr ||
        user == nullptr) {
      return fail(message(kInvalidCatalog));
    }
    out.push_back(QoderAccount{.id = *id,
                               .username = optional_text(*profile, "username"),
                               .email = optional_text(*profile, "email"),
                               .plan = optional_text(*profile, "plan"),
                               .organization_id = optional_text(*profile, "organizationId"),
                               .credential = {*machine, *user}});
  }
  return out;
}

// Whether some object of the text names a member twice (a plain read would keep the last).
bool has_repeated_key(const jsonc::Node& node) {
  std::set<std::string> seen;
  for (const auto& member : node.members) {
    if (!seen.insert(jsonc::decode_key(member.key).value_or(member.key.text)).second ||
        has_repeated_key(member.value)) {
      return true;
    }
  }
  for (const auto& element : node.elements) {
    if (has_repeated_key(element.value)) {
      return true;
    }
  }
  return false;
}

// The catalogue: `scopes` (scope key -> saved accounts) required, `active` optional, every
// account of every scope whole, no key given twice.
Result<json::Value> parse_catalog(std::string_view text) {
  auto doc = jsonc::read(text);
  auto store = json::parse(text);
  if (!doc || !store || has_repeated_key(doc->root) || !store->is_object()) {
    return fail(message(kInvalidCatalog));
  }
  const json::Value* scopes = json::find_member(*store, "scopes");
  const json::Value* active = json::find_member(*store, "active");
  if (scopes == nullptr || !scopes->is_object() ||
      (active != nullptr && !active->is_null() && !active->is_object())) {
    return fail(message(kInvalidCatalog));
  }
  for (const auto& [scope, list] : scopes->items()) {
    TRY(scope_accounts(*store, scope));
  }
  return std::move(*store);
}

}  // namespace

std::string qoder_env_scope(bool cn_edition) {
  const char* own = std::getenv(cn_edition ? "QODERCN_ENV" : "QODER_ENV");
  if (own != nullptr && *own != '\0') {
    return own;
  }
  if (const char* global = std::getenv("QODER_ENV")) {
    return global;
  }
  return "prod";
}

fs::path qoder_user_file_path(const fs::path& config_dir, bool cn_edition) {
  const std::string env = qoder_env_scope(cn_edition);
  const char* name = env == "test" ? "user.test" : env == "daily" ? "user.daily" : "user";
  return config_dir / ".auth" / name;
}

std::string qoder_scope_key(bool cn_edition, const fs::path& config_dir) {
  std::error_code ec;
  fs::path canonical = fs::canonical(config_dir, ec);
  if (ec) {
    canonical = config_dir;
  }
  std::string text(cn_edition ? "qoder-cn" : "qoder");
  text += '\0';
  text += canonical.string();
  text += '\0';
  text += qoder_env_scope(cn_edition);
  return core::fs::sha256_hex(text);
}

Result<std::optional<QoderCredential>> read_qoder_live_credential(const fs::path& config_dir,
                                                                  bool cn_edition) {
  auto user = TRY(read_credentials(qoder_user_file_path(config_dir, cn_edition)));
  if (!user) {
    return std::optional<QoderCredential>();
  }
  auto machine = TRY(read_credentials(config_dir / ".auth" / "machine_id"));
  if (!machine || core::trim_white_space(*machine).empty()) {
    return fail(message("Qoder's machine identity is missing. Sign in again"));
  }
  return std::optional(QoderCredential{*machine, *user});
}

Result<QoderAccountState> read_qoder_account_state(bool cn_edition) {
  QoderAccountState state;
  auto text = TRY(read_credentials(settings::app_config_dir() / "qoder_accounts.json"));
  if (!text) {
    return state;
  }
  const json::Value store = TRY(parse_catalog(*text));
  const fs::path dir = live_config_dir(cn_edition);
  state.accounts = TRY(scope_accounts(store, qoder_scope_key(cn_edition, dir)));
  if (auto live = TRY(read_qoder_live_credential(dir, cn_edition))) {
    for (const auto& account : state.accounts) {
      if (account.credential == *live) {
        state.signed_in = account.id;
        break;
      }
    }
  }
  return state;
}

Result<fs::path> qoder_prepare_account_dir(const fs::path& config_dir) {
  auto made = platform::make_private_temp_subdir("tallowby-qoder-account-");
  if (!made) {
    return fail(AppError::message(made.error().display()));
  }
  const fs::path dir = *made;
  std::error_code ec;
  auto copy = [&]() -> Status {
    auto settings_text = TRY(read_credentials(config_dir / "settings.json"));
    TRY_VOID(core::fs::write_file_atomic(
        dir / "settings.json",
        settings_text.value_or(R"({"privacy":{"usageStatisticsEnabled":false}})"), secret_file()));
    if (auto machine = TRY(read_credentials(config_dir / ".auth" / "machine_id"))) {
      TRY_VOID(core::fs::write_file_atomic(dir / ".auth" / "machine_id", *machine, secret_file()));
    }
    return {};
  };
  if (auto copied = copy(); !copied) {
    fs::remove_all(dir, ec);
    return fail(AppError::message(copied.error().display()));
  }
  return dir;
}

}  // namespace tallowby::tools::qoder
