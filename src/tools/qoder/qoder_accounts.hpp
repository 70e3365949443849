#pragma once
// What the Qoder cards read of Qoder's sign-in: the live login in an edition's `.auth` folder,
// the program's saved Qoder accounts (`qoder_accounts.json`, grouped by installation scope), and
// which saved account the live login is. Failures are plain message texts (Message errors).

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace tallowby::tools::qoder {

struct QoderCredential {
  std::string machine_id;
  std::string encrypted_user;
  friend bool operator==(const QoderCredential&, const QoderCredential&) = default;
};

struct QoderAccount {
  std::string id;
  std::optional<std::string> username;
  std::optional<std::string> email;
  std::optional<std::string> plan;
  std::optional<std::string> organization_id;
  QoderCredential credential;
};

struct QoderAccountState {
  std::vector<QoderAccount> accounts;    // the edition's saved accounts, in stored order
  std::optional<std::string> signed_in;  // the saved account Qoder is signed in to
};

// QODERCN_ENV (CN) or QODER_ENV when set and not empty; else QODER_ENV when set; else "prod".
std::string qoder_env_scope(bool cn_edition);
// ".auth/user", or "user.test" / "user.daily" for those environments.
std::filesystem::path qoder_user_file_path(const std::filesystem::path& config_dir,
                                           bool cn_edition);
// SHA-256 hex of "<edition>\0<canonical dir>\0<environment>".
std::string qoder_scope_key(bool cn_edition, const std::filesystem::path& config_dir);
// The live login; none without a user file.
Result<std::optional<QoderCredential>> read_qoder_live_credential(
    const std::filesystem::path& config_dir, bool cn_edition);
// The saved accounts of the edition's installation and the one signed in now.
Result<QoderAccountState> read_qoder_account_state(bool cn_edition);

// A fresh folder for a new sign-in, holding copies of the edition's `settings.json` (API keys;
// a settings file with usage statistics off when there is none) and `.auth/machine_id`. Made
// with mkdtemp (0700) under the program's private temporary folder (platform/private_temp),
// never in a shared folder under a guessable name; the copies are 0600. Removed again when a copy fails.
Result<std::filesystem::path> qoder_prepare_account_dir(const std::filesystem::path& config_dir);

}  // namespace tallowby::tools::qoder
