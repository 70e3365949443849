#include "platform/secret_store.hpp"

#include <fmt/format.h>
#include <libsecret/secret.h>

#include <cstdlib>
#include <string>

#include "core/log.hpp"
#include "core/unicode.hpp"

namespace tallowby::platform {

namespace {

constexpr std::string_view kTarget = "tallowby_lib::platform::secret_store";

const SecretSchema* schema() {
  static const SecretSchema s = {"quillmark.tallowby.Credential",
                                 SECRET_SCHEMA_NONE,
                                 {
                                     {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                 },
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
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

}  // namespace

std::unique_ptr<SecretServiceCredentialStore> SecretServiceCredentialStore::connect() {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (bus == nullptr || *bus == '\0') {
    return nullptr;
  }
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (service == nullptr) {
    TLOG_INFO(kTarget, "no Secret Service on the session bus: {}",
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

std::shared_ptr<CredentialStore> open_credential_store(const std::filesystem::path& fallback_file) {
  if (auto service = SecretServiceCredentialStore::connect()) {
    return service;
  }
  return std::make_shared<FileCredentialStore>(fallback_file);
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
  if (auto* service = dynamic_cast<SecretServiceCredentialStore*>(&store)) {
    return service->set_with_user(target, user, secret);
  }
  return store.set(target, secret);
}

Status delete_credential(CredentialStore& store, std::string_view target) {
  return store.remove(target);
}

}  // namespace tallowby::platform
