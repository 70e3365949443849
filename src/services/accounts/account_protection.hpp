#pragma once
// Sign-in material inside the account-store files is kept sealed at rest: AES-256-GCM under a
// per-user key held in the credential store (the stand-in for the platform's per-user data
// protection). A sealed member is the text "tallowby-protected:v1:" + base64(nonce, cipher
// text, tag). Values in plain form (files of earlier versions) read as they stand and are
// sealed at the next save; a value that cannot be unsealed is kept sealed and written back
// unchanged, so it is never lost.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "models/record.hpp"
#include "platform/credential_store.hpp"

namespace tallowby::services::accounts {

inline constexpr std::string_view kSealedPrefix = "tallowby-protected:v1:";
// The credential-store entry holding the key (64 hex digits).
inline constexpr std::string_view kAccountSealKeyName = "account-store-seal-key";

// The key lives in `keys`, the application's credential store (the caller passes it in). One
// key per user: where it lives (the keyring, or the 0600 credentials file when no keyring
// answered) is recorded in that file under `kAccountSealKeyHomeName`. While the recorded place
// does not answer or has lost the key, no new key is made as long as an account file holds a
// record that no key at hand opens: sealing then fails with a localised "accounts are locked"
// error that says what to do, and the records are left as they are. A key found elsewhere (a
// home of an earlier version that made a second key) still opens what was sealed under it.
inline constexpr std::string_view kAccountSealKeyHomeName = "account-store-seal-key-home";
inline constexpr std::string_view kSealKeyInKeyring = "keyring";
inline constexpr std::string_view kSealKeyInFile = "file";

// Earlier versions kept the key alone in "account_store_key.json" in the application folder.
inline constexpr std::string_view kLegacySealKeyFile = "account_store_key.json";

// Moves a key kept in the earlier key file into `keys` when `keys` has none, so sign-ins sealed
// by earlier versions stay readable; the old file is removed once the key is stored. A store
// that already holds a key keeps it (the old file is left alone). A missing old file is success.
Status adopt_legacy_seal_key(platform::CredentialStore& keys, const std::filesystem::path& file);

bool is_sealed_text(std::string_view text);
// Seals `plain`; creates the key in `keys` on first use. Fails when the key store fails.
Result<std::string> seal_text(platform::CredentialStore& keys, std::string_view plain);
// Unseals a sealed text with whichever of the user's keys opens it; fails when none does
// (with the "accounts are locked" error when the one key is out of reach).
Result<std::string> unseal_text(platform::CredentialStore& keys, std::string_view sealed);
// The "accounts are locked" error while the one key is out of reach and an account record
// needs it; none otherwise.
Result<std::optional<AppError>> seal_key_lock(platform::CredentialStore& keys);
// Whether `e` is the "accounts are locked" error.
inline bool is_accounts_locked_error(const AppError& e) {
  return e.kind == ErrorKind::Localized && e.key.starts_with("accounts.sealKey.");
}
// Reseals, in the files beside the credentials file, every record sealed under another key of
// the user under the one key, and removes the other key once nothing needs it. The number of
// records resealed.
Result<std::size_t> reseal_under_one_key(platform::CredentialStore& keys);

// A member kept sealed at rest. In memory `plain` holds the usable value; `sealed` holds the
// text as stored when it could not (yet) be unsealed.
template <class T>
struct Sealed {
  std::optional<T> plain;
  std::string sealed;

  Sealed() = default;
  Sealed(T value) : plain(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  bool usable() const { return plain.has_value(); }
  friend bool operator==(const Sealed&, const Sealed&) = default;
};

// Plain text of a value for sealing, and back.
template <class T>
std::string sealed_payload(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return v;
  } else {
    return json::dump_compact(models::to_value(v));
  }
}

template <class T>
Result<T> from_sealed_payload(const std::string& text) {
  if constexpr (std::is_same_v<T, std::string>) {
    return text;
  } else {
    auto v = models::from_text<T>(text);
    if (!v) {
      return fail(AppError::message(v.error().display()));
    }
    return std::move(*v);
  }
}

// Turns a sealed member into its plain value when it can; a member that cannot be unsealed
// stays sealed (the error says why).
template <class T>
Status unseal_member(platform::CredentialStore& keys, Sealed<T>& m) {
  if (m.plain || m.sealed.empty()) {
    return {};
  }
  auto text = TRY(unseal_text(keys, m.sealed));
  auto value = TRY(from_sealed_payload<T>(text));
  m.plain = std::move(value);
  m.sealed.clear();
  return {};
}

// Seals a member's plain value for writing (in a copy of the store).
template <class T>
Status seal_member(platform::CredentialStore& keys, Sealed<T>& m) {
  if (!m.plain) {
    return {};
  }
  auto text = TRY(seal_text(keys, sealed_payload(*m.plain)));
  m.sealed = std::move(text);
  m.plain.reset();
  return {};
}

}  // namespace tallowby::services::accounts

template <class T>
struct tallowby::models::Codec<tallowby::services::accounts::Sealed<T>> {
  using S = tallowby::services::accounts::Sealed<T>;
  static std::string expected() { return Codec<T>::expected(); }
  static bool read(json::Reader& rd, S& out) {
    out = S{};
    if (rd.peek() == json::Next::String) {
      std::string text;
      if (!rd.read_string(text)) {
        return false;
      }
      if (tallowby::services::accounts::is_sealed_text(text)) {
        out.sealed = std::move(text);
        return true;
      }
      json::Value v(std::move(text));
      ValueCtx c;
      T plain{};
      if (!Codec<T>::from(v, plain, c)) {
        return rd.fail(std::move(c.error));
      }
      out.plain = std::move(plain);
      return true;
    }
    T plain{};
    if (!Codec<T>::read(rd, plain)) {
      return false;
    }
    out.plain = std::move(plain);
    return true;
  }
  static bool from(const json::Value& v, S& out, ValueCtx& c) {
    out = S{};
    if (v.is_string() &&
        tallowby::services::accounts::is_sealed_text(v.get_ref<const std::string&>())) {
      out.sealed = v.get<std::string>();
      return true;
    }
    T plain{};
    if (!Codec<T>::from(v, plain, c)) {
      return false;
    }
    out.plain = std::move(plain);
    return true;
  }
  static json::Value write(const S& v) {
    if (v.plain) {
      return Codec<T>::write(*v.plain);
    }
    return v.sealed;
  }
};
