#include "services/accounts/account_protection.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <mutex>

#include "models/base64_text.hpp"
#include "platform/secret_store.hpp"

namespace tallowby::services::accounts {

namespace {

constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;

// Serialises the key's first creation, so two first seals cannot store two keys.
std::mutex g_key_mutex;

std::string to_hex(const unsigned char* p, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 0x0f]);
  }
  return out;
}

bool from_hex(std::string_view s, unsigned char* out, std::size_t n) {
  auto d = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  if (s.size() != n * 2) {
    return false;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const int hi = d(s[2 * i]);
    const int lo = d(s[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      return false;
    }
    out[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return true;
}

// The key, read from the store or (when `create`) made and stored.
Result<std::optional<std::array<unsigned char, kKeyBytes>>> read_key(
    platform::CredentialStore& store, bool create) {
  std::lock_guard lock(g_key_mutex);
  auto stored = TRY(platform::read_credential(store, kAccountSealKeyName));
  std::array<unsigned char, kKeyBytes> key{};
  if (stored) {
    if (!from_hex(*stored, key.data(), key.size())) {
      return fail(AppError::config("account store seal key is damaged"));
    }
    return key;
  }
  if (!create) {
    return std::optional<std::array<unsigned char, kKeyBytes>>{};
  }
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    return fail(AppError::message("Failed to generate the account store seal key"));
  }
  std::string hex = to_hex(key.data(), key.size());
  auto saved = platform::write_credential(store, kAccountSealKeyName, "", hex);
  OPENSSL_cleanse(hex.data(), hex.size());
  if (!saved) {
    OPENSSL_cleanse(key.data(), key.size());
    return fail(std::move(saved.error()));
  }
  return key;
}

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

}  // namespace

bool is_sealed_text(std::string_view text) { return text.starts_with(kSealedPrefix); }

Status adopt_legacy_seal_key(platform::CredentialStore& keys, const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) {
    return {};
  }
  std::lock_guard lock(g_key_mutex);
  if (TRY(platform::read_credential(keys, kAccountSealKeyName))) {
    return {};
  }
  platform::FileCredentialStore legacy(file);
  auto old = TRY(platform::read_credential(legacy, kAccountSealKeyName));
  if (!old) {
    return {};
  }
  std::array<unsigned char, kKeyBytes> probe{};
  const bool valid = from_hex(*old, probe.data(), probe.size());
  OPENSSL_cleanse(probe.data(), probe.size());
  if (!valid) {
    OPENSSL_cleanse(old->data(), old->size());
    return fail(AppError::config("account store seal key is damaged"));
  }
  auto saved = platform::write_credential(keys, kAccountSealKeyName, "", *old);
  OPENSSL_cleanse(old->data(), old->size());
  TRY_VOID(std::move(saved));
  std::filesystem::remove(file, ec);
  return {};
}

Result<std::string> seal_text(platform::CredentialStore& keys, std::string_view plain) {
  std::array<unsigned char, kKeyBytes> key{};
  {
    auto k = TRY(read_key(keys, true));
    key = *k;
    OPENSSL_cleanse(k->data(), k->size());
  }
  std::string blob(kNonceBytes + plain.size() + kTagBytes, '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(blob.data());
  auto* body = nonce + kNonceBytes;
  if (RAND_bytes(nonce, static_cast<int>(kNonceBytes)) != 1) {
    OPENSSL_cleanse(key.data(), key.size());
    return fail(AppError::message("Failed to seal an account secret"));
  }
  CipherCtx c;
  int len = 0;
  int total = 0;
  bool ok =
      c.ctx != nullptr &&
      EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
      EVP_EncryptUpdate(c.ctx, body, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) == 1;
  total = len;
  ok = ok && EVP_EncryptFinal_ex(c.ctx, body + total, &len) == 1;
  total += len;
  ok = ok && EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                                 body + total) == 1;
  OPENSSL_cleanse(key.data(), key.size());
  if (!ok) {
    return fail(AppError::message("Failed to seal an account secret"));
  }
  return std::string(kSealedPrefix) + models::base64_encode(blob);
}

Result<std::string> unseal_text(platform::CredentialStore& keys, std::string_view sealed) {
  if (!is_sealed_text(sealed)) {
    return fail(AppError::message("not a sealed value"));
  }
  auto blob = models::base64_decode(sealed.substr(kSealedPrefix.size()));
  if (!blob || blob->size() < kNonceBytes + kTagBytes) {
    return fail(AppError::message("sealed value is damaged"));
  }
  std::array<unsigned char, kKeyBytes> key{};
  {
    auto k = TRY(read_key(keys, false));
    if (!k) {
      return fail(AppError::message("account store seal key is missing"));
    }
    key = *k;
    OPENSSL_cleanse(k->data(), k->size());
  }
  const auto* nonce = reinterpret_cast<const unsigned char*>(blob->data());
  const auto* body = nonce + kNonceBytes;
  const std::size_t body_len = blob->size() - kNonceBytes - kTagBytes;
  std::string plain(body_len, '\0');
  CipherCtx c;
  int len = 0;
  bool ok = c.ctx != nullptr &&
            EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
            EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(plain.data()), &len, body,
                              static_cast<int>(body_len)) == 1;
  std::array<unsigned char, kTagBytes> tag{};
  std::copy(body + body_len, body + body_len + kTagBytes, tag.begin());
  ok = ok && EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes),
                                 tag.data()) == 1;
  int fin = 0;
  ok = ok &&
       EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(plain.data()) + len, &fin) == 1;
  OPENSSL_cleanse(key.data(), key.size());
  if (!ok) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return fail(AppError::message("sealed value cannot be opened with this user's key"));
  }
  return plain;
}

}  // namespace tallowby::services::accounts
