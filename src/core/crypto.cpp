#include "core/crypto.hpp"

#include <openssl/evp.h>

#include <memory>
#include <new>

namespace tallowby::core::crypto {

Sha256Digest sha256(std::string_view bytes) { return sha256({bytes}); }

Sha256Digest sha256(std::initializer_list<std::string_view> parts) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // With a context, SHA-256 cannot fail short of running out of memory.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    throw std::bad_alloc();
  }
  for (std::string_view part : parts) {
    EVP_DigestUpdate(ctx.get(), part.data(), part.size());
  }
  Sha256Digest out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), out.data(), &len);
  return out;
}

}  // namespace tallowby::core::crypto
