#pragma once
// What the Qoder cards read of Qoder's sign-in: the live login in an edition's `.auth` folder,
// the program's saved Qoder accounts (`qoder_accounts.json`, grouped by installation scope), and
// which saved account the live login is. Failures are plain message texts (Message errors).

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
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

// The edition's configuration folder made absolute.
std::filesystem::path qoder_live_config_dir(bool cn_edition);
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

// ---- the catalogue and the live-login transactions ----------------------------------------------

// <app dir>/qoder_accounts.json.
std::filesystem::path qoder_catalog_path();
// The whole catalogue ({"scopes": {}} when there is no file); an invalid file is never repaired.
Result<json::Value> load_qoder_account_catalog(const std::filesystem::path& path);
// Two-space JSON, keys of `scopes` and `active` in byte order, an empty `active` left out; the
// file holds login blobs and machine identities, so it is written owner-only (0600).
Status save_qoder_account_catalog(const std::filesystem::path& path, const json::Value& catalog);

// The `.auth/.credential-transaction.lock` folder of a configuration folder; busy at once when
// it exists (no waiting). Removed when the guard goes.
class QoderCredentialLock {
 public:
  explicit QoderCredentialLock(std::filesystem::path dir) : dir_(std::move(dir)) {}
  QoderCredentialLock(QoderCredentialLock&& other) noexcept : dir_(std::move(other.dir_)) {
    other.dir_.clear();
  }
  QoderCredentialLock& operator=(QoderCredentialLock&&) = delete;
  ~QoderCredentialLock();

 private:
  std::filesystem::path dir_;
};
Result<QoderCredentialLock> lock_qoder_credentials(const std::filesystem::path& config_dir);
// `.auth/machine_id` written from the credential when missing (true: created); refused when it
// holds another identity.
Result<bool> check_qoder_machine_identity(const std::filesystem::path& config_dir,
                                          const QoderCredential& credential);
// Under the lock: the live login must still be `expected`; then `next` is written (its machine
// identity checked first; a machine id this step made is removed again when the user file
// cannot be written) or, when `next` is none, the user file is deleted.
Status swap_qoder_live_credential(const std::filesystem::path& config_dir, bool cn_edition,
                                  const std::optional<QoderCredential>& expected,
                                  const std::optional<QoderCredential>& next);

// The live login under the credential lock; none (and no lock taken) without a `.auth` folder.
Result<std::optional<QoderCredential>> with_qoder_credential_lock(
    const std::filesystem::path& config_dir, bool cn_edition);

// ---- catalogue edits (in memory; the caller saves)
// ------------------------------------------------

// Who the CLI says a login is; every field optional.
struct QoderProfile {
  std::optional<std::string> username;
  std::optional<std::string> email;
  std::optional<std::string> plan;
  std::optional<std::string> organization_id;
};
// username, email and organizationId equal (plan ignored).
bool same_qoder_identity(const QoderProfile& a, const QoderProfile& b);
// A non-blank email, or a non-blank username with a non-blank organization.
bool qoder_profile_has_identity(const QoderProfile& profile);

// "Qoder account no longer exists. Refresh the account list" for an id not in the scope.
Result<QoderCredential> find_qoder_account_credential(const json::Value& catalog,
                                                      const std::string& scope,
                                                      const std::string& id);
void set_active_qoder_account(json::Value& catalog, const std::string& scope,
                              const std::string& id);
Status remove_qoder_account(json::Value& catalog, const std::string& scope, const std::string& id);
// The saved account a live login belongs to (the rules in order; all but the first also store
// the login and profile into the entry found).
std::optional<std::string> match_qoder_account(json::Value& catalog, const std::string& scope,
                                               const QoderCredential& credential,
                                               const QoderProfile& profile,
                                               const std::optional<QoderCredential>& previous);
// The matched id, else a new saved account appended to the scope.
std::string upsert_qoder_account(json::Value& catalog, const std::string& scope,
                                 const QoderCredential& credential, const QoderProfile& profile,
                                 const std::optional<QoderCredential>& previous);
// A re-sign-in's new login for the target, refused when the target changed meanwhile or the
// login is saved under another account.
Status replace_qoder_account_login(json::Value& catalog, const std::string& scope,
                                   const std::string& target, const QoderCredential& expected,
                                   const QoderCredential& next, const QoderProfile& profile);
// Writes the re-signed-in login live when the target is live, then saves the catalogue; a
// failed save puts the live login back.
Status commit_qoder_relogin(const std::filesystem::path& catalog_path, const json::Value& catalog,
                            const std::filesystem::path& config_dir, bool cn_edition,
                            const QoderCredential& expected, const QoderCredential& next,
                            bool was_live);

}  // namespace tallowby::tools::qoder
