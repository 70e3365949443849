#pragma once
// An Ed25519 signing key made at test time, and manifests signed with it.

#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/crypto.hpp"
#include "models/base64_text.hpp"

namespace tallowby::services::updates::testing {

class SigningKey {
 public:
  SigningKey() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key_);
    EVP_PKEY_CTX_free(ctx);
  }
  ~SigningKey() { EVP_PKEY_free(key_); }
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  // The public key as the program carries it: base64 and a line break.
  std::string public_text() const {
    unsigned char raw[32];
    std::size_t n = sizeof raw;
    EVP_PKEY_get_raw_public_key(key_, raw, &n);
    return models::base64_encode(std::string_view(reinterpret_cast<char*>(raw), n)) + "\n";
  }

  std::string sign(std::string_view message) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    unsigned char sig[64];
    std::size_t n = sizeof sig;
    EVP_DigestSign(ctx, sig, &n, reinterpret_cast<const unsigned char*>(message.data()),
                   message.size());
    EVP_MD_CTX_free(ctx);
    return std::string(reinterpret_cast<char*>(sig), n);
  }

  // {"payload": base64(payload), "signature": base64(sign(payload))}.
  std::string envelope(std::string_view payload) const {
    return R"({"payload":")" + models::base64_encode(payload) + R"(","signature":")" +
           models::base64_encode(sign(payload)) + R"("})";
  }

 private:
  EVP_PKEY* key_ = nullptr;
};

inline std::string digest_of(std::string_view bytes) {
  return core::crypto::hex_lower(core::crypto::sha256(bytes));
}

// A release payload for `version` whose two packages are `msi` and `portable`.
inline std::string release_payload(std::string_view version, std::string_view msi,
                                   std::string_view portable) {
  return std::string(R"({"schema":1,"product":"com.quillmark.tallowby","version":")") +
         std::string(version) + R"(","packages":{"msi":{"sha256":")" + digest_of(msi) +
         R"(","bytes":)" + std::to_string(msi.size()) + R"(},"portable":{"sha256":")" +
         digest_of(portable) + R"(","bytes":)" + std::to_string(portable.size()) + "}}}";
}

}  // namespace tallowby::services::updates::testing
