#pragma once
// Named secrets of the current user: the Secret Service (through libsecret) when a session bus
// offers one, else a JSON file readable by the user alone. The access tokens of private skill
// repositories, the sync targets' secrets and the account stores' seal key are kept here; the three
// operations give the callers one meaning whatever the backend: an empty secret is no secret,
// deleting a missing entry succeeds, a secret that is not UTF-8 is an error.

#include <filesystem>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.hpp"
#include "platform/credential_store.hpp"

namespace tallowby::platform {

// The Secret Service's items of this program, one per name (attribute "target").
class SecretServiceCredentialStore final : public CredentialStore {
 public:
  // None when no session bus is set or no Secret Service answers on it.
  static std::unique_ptr<SecretServiceCredentialStore> connect();

  Result<std::optional<std::string>> get(std::string_view name) override;
  Status set(std::string_view name, std::string_view secret) override;
  Status remove(std::string_view name) override;
  // Stores with the user name kept beside the secret.
  Status set_with_user(std::string_view name, std::string_view user,
                       std::string_view secret) override;

 private:
  SecretServiceCredentialStore() = default;
};

// The Secret Service, with the secrets that an earlier run kept in the 0600 file still read from
// there: an entry found only in the file is moved into the Secret Service when it is read, and
// writing or removing an entry also removes its copy from the file, so an old value never comes
// back. An entry that cannot be moved stays in the file and is still answered.
class KeyringCredentialStore final : public CredentialStore {
 public:
  KeyringCredentialStore(std::unique_ptr<SecretServiceCredentialStore> service,
                         std::filesystem::path earlier_file);

  Result<std::optional<std::string>> get(std::string_view name) override;
  Status set(std::string_view name, std::string_view secret) override;
  Status remove(std::string_view name) override;
  Status set_with_user(std::string_view name, std::string_view user,
                       std::string_view secret) override;

 private:
  bool has_earlier_file() const;

  std::unique_ptr<SecretServiceCredentialStore> service_;
  FileCredentialStore earlier_;
};

// The Secret Service when one answers (over the entries left in `fallback_file`), else the 0600
// file `fallback_file` itself; the fallback is logged once per process.
std::shared_ptr<CredentialStore> open_credential_store(const std::filesystem::path& fallback_file);
// Whether `store` keeps its secrets in the Secret Service.
bool uses_secret_service(const CredentialStore& store);

// The secret under `target`: none when missing or empty; an error when it is not UTF-8.
Result<std::optional<std::string>> read_credential(CredentialStore& store, std::string_view target);
// Replaces the secret under `target` (the user name is kept where the backend can).
Status write_credential(CredentialStore& store, std::string_view target, std::string_view user,
                        std::string_view secret);
// Removes it; a missing entry is success.
Status delete_credential(CredentialStore& store, std::string_view target);

// ---- Items of other programs --------------------------------------------------------------
//
// The Secret Service item another program keeps its own secret in, named by the two attributes
// the common keyring clients use ("service" and "username"); any schema name matches, so items
// that program wrote itself are found. Secrets are handed over as stored (bytes).
struct SecretItemKey {
  std::string service;
  std::string username;
};

class SecretItems {
 public:
  virtual ~SecretItems() = default;
  // The secret, or none when no item matches.
  virtual Result<std::optional<std::string>> lookup(const SecretItemKey& key) = 0;
  // Replaces the item's secret (one item per key).
  virtual Status store(const SecretItemKey& key, std::string_view label,
                       std::string_view secret) = 0;
  // Removes the item; a missing item is success.
  virtual Status clear(const SecretItemKey& key) = 0;
};

// The Secret Service on the session bus; without one every operation fails with
// `secret_service_unavailable_text()` and nothing is written anywhere else.
std::shared_ptr<SecretItems> open_secret_items();
std::string secret_service_unavailable_text();

// In-memory items for tests, with switchable failures and a count of the reads.
class FakeSecretItems final : public SecretItems {
 public:
  Result<std::optional<std::string>> lookup(const SecretItemKey& key) override;
  Status store(const SecretItemKey& key, std::string_view label, std::string_view secret) override;
  Status clear(const SecretItemKey& key) override;

  void fail_reads(std::optional<std::string> text);
  void fail_writes(std::optional<std::string> text);
  void put(const SecretItemKey& key, std::string secret);
  std::optional<std::string> peek(const SecretItemKey& key) const;
  int reads() const;
  int writes() const;

 private:
  mutable std::mutex mutex_;  // guards everything below
  std::map<std::pair<std::string, std::string>, std::string> items_;
  std::optional<std::string> fail_reads_, fail_writes_;
  int reads_ = 0;
  int writes_ = 0;
};

}  // namespace tallowby::platform
