#include "platform/secret_store.hpp"

#include <fmt/format.h>
#include <libsecret/secret.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "core/log.hpp"
#include "core/unicode.hpp"

namespace tallowby::platform {

namespace {

constexpr std::string_view kTarget = "tallowby_lib::platform::secret_store";

// A schema of two text attributes.
SecretSchema two_attribute_schema(const char* name, SecretSchemaFlags flags, const char* first,
                                  const char* second) {
  SecretSchema s{};
  s.name = name;
  s.flags = flags;
  s.attributes[0] = {first, SECRET_SCHEMA_ATTRIBUTE_STRING};
  s.attributes[1] = {second, SECRET_SCHEMA_ATTRIBUTE_STRING};
  s.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
  return s;
}

const SecretSchema* schema() {
  static const SecretSchema s =
      two_attribute_schema("quillmark.tallowby.Credential", SECRET_SCHEMA_NONE, "target", "user");
  return &s;
}

AppError secret_error(std::string_view what, GError* error) {
  std::string text = fmt::format("Secret Service {} failed: {}", what,
                                 error != nullptr ? error->message : "unknown error");
  if (error != nullptr) {
    g_error_free(error);
  }
  return AppError::message(std::move(text));
}

// A lookup's answer: its error, no item, or the secret's bytes (the value is released).
Result<std::optional<std::string>> lookup_answer(SecretValue* value, GError* error) {
  if (error != nullptr) {
    return fail(secret_error("lookup", error));
  }
  if (value == nullptr) {
    return std::optional<std::string>{};
  }
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  std::string secret(bytes != nullptr ? bytes : "", bytes != nullptr ? length : 0);
  secret_value_unref(value);
  return std::optional<std::string>(std::move(secret));
}

}  // namespace

std::unique_ptr<SecretServiceCredentialStore> SecretServiceCredentialStore::connect() {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (bus == nullptr || *bus == '\0') {
    return nullptr;
  }
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (service == nullptr) {
    TLOG_DEBUG(kTarget, "no Secret Service on the session bus: {}",
               error != nullptr ? error->message : "unknown error");
    if (error != nullptr) {
      g_error_free(error);
    }
    return nullptr;
  }
  g_object_unref(service);
  return std::unique_ptr<SecretServiceCredentialStore>(new SecretServiceCredentialStore());
}

Result<std::optional<std::string>> SecretServiceCredentialStore::get(std::string_view name) {
  const std::string target(name);
  GError* error = nullptr;
  SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &error, "target",
                                                          target.c_str(), nullptr);
  return lookup_answer(value, error);
}

Status SecretServiceCredentialStore::set(std::string_view name, std::string_view secret) {
  return set_with_user(name, "", secret);
}

Status SecretServiceCredentialStore::set_with_user(std::string_view name, std::string_view user,
                                                   std::string_view secret) {
  // One item per name: an earlier item under another user name goes first.
  TRY_VOID(remove(name));
  const std::string target(name);
  const std::string owner(user);
  const std::string label = fmt::format("Tallowby: {}", target);
  SecretValue* value =
      secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
  GError* error = nullptr;
  const gboolean ok = secret_password_store_binary_sync(
      schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr, &error, "target",
      target.c_str(), "user", owner.c_str(), nullptr);
  secret_value_unref(value);
  if (!ok) {
    return fail(secret_error("store", error));
  }
  return {};
}

Status SecretServiceCredentialStore::remove(std::string_view name) {
  const std::string target(name);
  GError* error = nullptr;
  // Clearing reports false without an error when nothing matched: success too.
  (void)secret_password_clear_sync(schema(), nullptr, &error, "target", target.c_str(), nullptr);
  if (error != nullptr) {
    return fail(secret_error("clear", error));
  }
  return {};
}

KeyringCredentialStore::KeyringCredentialStore(
    std::unique_ptr<SecretServiceCredentialStore> service, std::filesystem::path earlier_file)
    : service_(std::move(service)), earlier_(std::move(earlier_file)) {}

bool KeyringCredentialStore::has_earlier_file() const {
  std::error_code ec;
  return std::filesystem::exists(earlier_.path(), ec);
}

Result<std::optional<std::string>> KeyringCredentialStore::get(std::string_view name) {
  auto secret = TRY(read_credential(*service_, name));
  if (secret || !has_earlier_file()) {
    return secret;
  }
  auto earlier = TRY(read_credential(earlier_, name));
  if (!earlier) {
    return earlier;
  }
  if (auto moved = write_credential(*service_, name, "", *earlier); !moved) {
    TLOG_WARN(kTarget, "could not move the secret {} into the Secret Service: {}", name,
              moved.error().display());
    return earlier;
  }
  if (auto removed = delete_credential(earlier_, name); !removed) {
    TLOG_WARN(kTarget, "the secret {} was moved into the Secret Service but stays in {}: {}", name,
              earlier_.path().string(), removed.error().display());
  }
  return earlier;
}

Status KeyringCredentialStore::set(std::string_view name, std::string_view secret) {
  return set_with_user(name, "", secret);
}

Status KeyringCredentialStore::set_with_user(std::string_view name, std::string_view user,
                                             std::string_view secret) {
  TRY_VOID(write_credential(*service_, name, user, secret));
  if (has_earlier_file()) {
    if (auto removed = delete_credential(earlier_, name); !removed) {
      TLOG_WARN(kTarget, "an earlier copy of the secret {} stays in {}: {}", name,
                earlier_.path().string(), removed.error().display());
    }
  }
  return {};
}

Status KeyringCredentialStore::remove(std::string_view name) {
  TRY_VOID(delete_credential(*service_, name));
  if (has_earlier_file()) {
    // A copy left in the file would be answered again.
    TRY_VOID(delete_credential(earlier_, name));
  }
  return {};
}

std::shared_ptr<CredentialStore> open_credential_store(const std::filesystem::path& fallback_file) {
  if (auto service = SecretServiceCredentialStore::connect()) {
    return std::make_shared<KeyringCredentialStore>(std::move(service), fallback_file);
  }
  static std::once_flag logged;
  std::call_once(logged, [&] {
    TLOG_WARN(kTarget, "no Secret Service answers on the session bus; secrets are kept in {}",
              fallback_file.string());
  });
  return std::make_shared<FileCredentialStore>(fallback_file);
}

bool uses_secret_service(const CredentialStore& store) {
  return dynamic_cast<const KeyringCredentialStore*>(&store) != nullptr ||
         dynamic_cast<const SecretServiceCredentialStore*>(&store) != nullptr;
}

Result<std::optional<std::string>> read_credential(CredentialStore& store,
                                                   std::string_view target) {
  auto secret = TRY(store.get(target));
  if (!secret || secret->empty()) {
    return std::optional<std::string>{};
  }
  if (const auto bad = core::first_invalid_utf8(*secret); bad != std::string_view::npos) {
    return fail(
        AppError::message(fmt::format("invalid utf-8 sequence of 1 bytes from index {}", bad)));
  }
  return secret;
}

Status write_credential(CredentialStore& store, std::string_view target, std::string_view user,
                        std::string_view secret) {
  return store.set_with_user(target, user, secret);
}

Status delete_credential(CredentialStore& store, std::string_view target) {
  return store.remove(target);
}

}  // namespace tallowby::platform

// ---- Items of other programs --------------------------------------------------------------

namespace tallowby::platform {

namespace {

const SecretSchema* item_schema() {
  static const SecretSchema s = two_attribute_schema(
      "org.freedesktop.Secret.Generic", SECRET_SCHEMA_DONT_MATCH_NAME, "service", "username");
  return &s;
}

class SecretServiceItems final : public SecretItems {
 public:
  Result<std::optional<std::string>> lookup(const SecretItemKey& key) override {
    GError* error = nullptr;
    SecretValue* value =
        secret_password_lookup_binary_sync(item_schema(), nullptr, &error, "service",
                                           key.service.c_str(), "username", key.username.c_str(),
                                           nullptr);
    return lookup_answer(value, error);
  }

  Status store(const SecretItemKey& key, std::string_view label,
               std::string_view secret) override {
    // Items written by another client carry other attributes beside the two (or none of a
    // schema), so "replace" would not match them: earlier items go first.
    TRY_VOID(clear(key));
    const std::string text(label);
    SecretValue* value =
        secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    GError* error = nullptr;
    const gboolean ok = secret_password_store_binary_sync(
        item_schema(), SECRET_COLLECTION_DEFAULT, text.c_str(), value, nullptr, &error,
        "service", key.service.c_str(), "username", key.username.c_str(), nullptr);
    secret_value_unref(value);
    if (!ok) {
      return fail(secret_error("store", error));
    }
    return {};
  }

  Status clear(const SecretItemKey& key) override {
    GError* error = nullptr;
    (void)secret_password_clear_sync(item_schema(), nullptr, &error, "service",
                                     key.service.c_str(), "username", key.username.c_str(),
                                     nullptr);
    if (error != nullptr) {
      return fail(secret_error("clear", error));
    }
    return {};
  }
};

class UnavailableSecretItems final : public SecretItems {
 public:
  Result<std::optional<std::string>> lookup(const SecretItemKey&) override { return refuse(); }
  Status store(const SecretItemKey&, std::string_view, std::string_view) override {
    return refuse();
  }
  Status clear(const SecretItemKey&) override { return refuse(); }

 private:
  static std::unexpected<AppError> refuse() {
    return fail(AppError::message(secret_service_unavailable_text()));
  }
};

std::pair<std::string, std::string> item_id(const SecretItemKey& key) {
  return {key.service, key.username};
}

}  // namespace

std::string secret_service_unavailable_text() {
  return "Secret Service unavailable: no session bus or no keyring answers on it";
}

std::shared_ptr<SecretItems> open_secret_items() {
  if (SecretServiceCredentialStore::connect()) {
    return std::make_shared<SecretServiceItems>();
  }
  return std::make_shared<UnavailableSecretItems>();
}

Result<std::optional<std::string>> FakeSecretItems::lookup(const SecretItemKey& key) {
  std::lock_guard lock(mutex_);
  ++reads_;
  if (fail_reads_) {
    return fail(AppError::message(*fail_reads_));
  }
  auto it = items_.find(item_id(key));
  if (it == items_.end()) {
    return std::optional<std::string>{};
  }
  return std::optional<std::string>(it->second);
}

Status FakeSecretItems::store(const SecretItemKey& key, std::string_view,
                              std::string_view secret) {
  std::lock_guard lock(mutex_);
  if (fail_writes_) {
    return fail(AppError::message(*fail_writes_));
  }
  ++writes_;
  items_[item_id(key)] = std::string(secret);
  return {};
}

Status FakeSecretItems::clear(const SecretItemKey& key) {
  std::lock_guard lock(mutex_);
  items_.erase(item_id(key));
  return {};
}

void FakeSecretItems::fail_reads(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  fail_reads_ = std::move(text);
}
void FakeSecretItems::fail_writes(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  fail_writes_ = std::move(text);
}
void FakeSecretItems::put(const SecretItemKey& key, std::string secret) {
  std::lock_guard lock(mutex_);
  items_[item_id(key)] = std::move(secret);
}
std::optional<std::string> FakeSecretItems::peek(const SecretItemKey& key) const {
  std::lock_guard lock(mutex_);
  auto it = items_.find(item_id(key));
  return it == items_.end() ? std::nullopt : std::optional<std::string>(it->second);
}
int FakeSecretItems::reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}
int FakeSecretItems::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

}  // namespace tallowby::platform
