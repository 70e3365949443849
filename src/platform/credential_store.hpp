#pragma once
// Per-user secret storage (the stand-in for the platform credential manager). The settings
// store keeps the secret members of the sync targets here instead of in settings.json.
// The file layer is a JSON file readable by the user alone (0600 in a 0700 folder); the Secret
// Service layer is in platform/secret_store.hpp. Tests use the fake.

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tallowby::platform {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // The secret stored under `name`, or nothing when there is no such entry.
  virtual Result<std::optional<std::string>> get(std::string_view name) = 0;
  // Stores `secret` under `name`, replacing an earlier value.
  virtual Status set(std::string_view name, std::string_view secret) = 0;
  // Removes the entry; a missing entry is success.
  virtual Status remove(std::string_view name) = 0;
  // Stores with the user name the secret belongs to, where the backend keeps one.
  virtual Status set_with_user(std::string_view name, std::string_view user,
                               std::string_view secret) {
    (void)user;
    return set(name, secret);
  }
};

// Entries kept as one JSON object {name: secret} in `file`. The file is written atomically
// with mode 0600; a file that cannot be parsed is never overwritten (every call fails until
// it is repaired or removed), so one damaged entry cannot wipe the others.
class FileCredentialStore final : public CredentialStore {
 public:
  explicit FileCredentialStore(std::filesystem::path file);

  Result<std::optional<std::string>> get(std::string_view name) override;
  Status set(std::string_view name, std::string_view secret) override;
  Status remove(std::string_view name) override;

  const std::filesystem::path& path() const { return file_; }

 private:
  Result<std::map<std::string, std::string>> load() const;
  Status store(const std::map<std::string, std::string>& entries) const;

  std::filesystem::path file_;
  std::mutex mutex_;  // serialises read-modify-write of file_ within the process
};

// In-memory fake with switchable failures.
class FakeCredentialStore final : public CredentialStore {
 public:
  Result<std::optional<std::string>> get(std::string_view name) override;
  Status set(std::string_view name, std::string_view secret) override;
  Status remove(std::string_view name) override;

  // Test controls and inspection.
  void fail_reads(bool on);
  void fail_writes(bool on);
  std::map<std::string, std::string> entries() const;
  void put(std::string name, std::string secret);

 private:
  mutable std::mutex mutex_;  // guards everything below
  std::map<std::string, std::string> entries_;
  bool fail_reads_ = false;
  bool fail_writes_ = false;
};

}  // namespace tallowby::platform
