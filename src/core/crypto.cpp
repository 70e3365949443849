/*
 * Wraps OpenSSL for hashing, keyed hashing, key derivation, random bytes and AES-256-GCM, with
 * small hexadecimal helpers beside them. Failure shows in three ways: the hash set-up, HMAC and
 * key derivation throw std::bad_alloc, random_bytes gives an empty optional, and the cipher
 * functions return an error text. Sealing and opening share one path, gcm_context, then feed_aad,
 * then run_cipher, and differ in how they treat the tag at the end.
 */
#include "core/crypto.hpp"

#include "core/hex.hpp"

#include <openssl/evp.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <climits>

#include <algorithm>
#include <memory>
#include <new>
#include <utility>

namespace tallowby::core::crypto {

namespace {

// The SHA-256 implementation, looked up in the providers once: an implicit lookup on every
// digest costs more than hashing a short text.
const EVP_MD* sha256_md() {
  // Initialised once, even with several threads arriving together, and kept for the life of the
  // process. If the fetch fails, the built-in handle serves instead.
  static const EVP_MD* md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  return md;
}

}  // namespace

// The braces select the initializer_list overload, so this does not call itself.
Sha256Digest sha256(std::string_view bytes) { return sha256({bytes}); }

// No separator goes between the parts: {"ab", "c"} and {"a", "bc"} both give the digest of "abc".
// A caller for whom the boundaries matter must feed them in as well.
Sha256Digest sha256(std::initializer_list<std::string_view> parts) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // With a context, SHA-256 cannot fail short of running out of memory.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), sha256_md(), nullptr) != 1) {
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

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr ||
      EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), sha256_md(), nullptr) != 1) {
    // The destructor does not run when a constructor throws, so the context is freed here; freeing
    // null does nothing.
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
    throw std::bad_alloc();
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

// The source is left with a null context, which its destructor accepts; it must not be fed or
// finished afterwards.
Sha256::Sha256(Sha256&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

void Sha256::update(std::string_view bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len);
  return out;
}

std::vector<std::uint8_t> hmac_sha256(std::span<const std::uint8_t> key, std::string_view message) {
  std::vector<std::uint8_t> out(32);
  unsigned int len = 0;
  // An empty view or span may hold a null pointer, so the address of a real byte is passed with
  // length 0 in its place.
  static const std::uint8_t kEmpty = 0;
  const std::uint8_t* data =
      message.empty() ? &kEmpty : reinterpret_cast<const std::uint8_t*>(message.data());
  if (HMAC(EVP_sha256(), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()), data,
           message.size(), out.data(), &len) == nullptr) {
    throw std::bad_alloc();
  }
  out.resize(len);
  return out;
}

std::vector<std::uint8_t> hmac_sha256(std::string_view key, std::string_view message) {
  return hmac_sha256(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()),
      message);
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // High half first: 0xAF gives 10 and 15, hence "af".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

// Empty text is valid and gives an empty vector, which callers must tell apart from no value. For
// "4f" the digits 4 and 15 combine to 4 << 4 | 15 = 79.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_digit_value(text[i]);
    const int lo = hex_digit_value(text[i + 1]);
    if (hi < 0 || lo < 0) {
      return std::nullopt;
    }
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::vector<std::uint8_t> pbkdf2_hmac_sha256(std::string_view password,
                                             std::span<const std::uint8_t> salt,
                                             std::uint32_t iterations, std::size_t length) {
  std::vector<std::uint8_t> out(length);
  static const std::uint8_t kEmpty = 0;
  if (PKCS5_PBKDF2_HMAC(password.empty() ? "" : password.data(),
                        static_cast<int>(password.size()), salt.empty() ? &kEmpty : salt.data(),
                        static_cast<int>(salt.size()),
                        static_cast<int>(std::min<std::uint32_t>(iterations, INT_MAX)),
                        EVP_sha256(), static_cast<int>(length), out.data()) != 1) {
    throw std::bad_alloc();
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> random_bytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
    return std::nullopt;
  }
  return out;
}

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // Only the contents are compared in constant time; different lengths return at once.
  return a.size() == b.size() && (a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0);
}

namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Takes the oldest error in this thread's queue and discards the rest, so that they cannot appear
// as the reason for a later failure.
std::string openssl_error_text(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) {
    return std::string(fallback);
  }
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

std::expected<CipherCtx, std::string> gcm_context(std::span<const std::uint8_t> key,
                                                  std::span<const std::uint8_t> nonce,
                                                  bool encrypt) {
  // OpenSSL receives bare pointers below and reads 32 and 12 bytes without knowing the real sizes,
  // so both are checked first. Twelve bytes is also GCM's default nonce length, which is why no
  // call sets it.
  if (key.size() != 32) {
    return std::unexpected("key must be 32 bytes");
  }
  if (nonce.size() != kGcmNonceBytes) {
    return std::unexpected("nonce must be 12 bytes");
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data(),
                                encrypt ? 1 : 0) != 1) {
    return std::unexpected(openssl_error_text("cipher set-up failed"));
  }
  return ctx;
}

// A null output pointer marks the input as additional authenticated data. It must all be fed
// before the first byte of text; empty data is skipped.
bool feed_aad(EVP_CIPHER_CTX* ctx, std::string_view aad) {
  int len = 0;
  return aad.empty() ||
         EVP_CipherUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                          static_cast<int>(aad.size())) == 1;
}

// Runs the cipher over `in` in pieces that fit an int, appending to `out`.
bool run_cipher(EVP_CIPHER_CTX* ctx, std::string_view in, std::string& out) {
  // 1 GiB, which fits the int length OpenSSL takes: 2.5 GiB of input runs as pieces of 1, 1 and
  // 0.5 GiB.
  constexpr std::size_t kPiece = 1 << 30;
  std::size_t done = 0;
  const std::size_t start = out.size();
  // GCM output is as long as its input, so the whole space can be made at once.
  out.resize(start + in.size());
  while (done < in.size()) {
    const std::size_t n = std::min(kPiece, in.size() - done);
    int len = 0;
    if (EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data() + start + done), &len,
                         reinterpret_cast<const unsigned char*>(in.data() + done),
                         static_cast<int>(n)) != 1) {
      return false;
    }
    done += static_cast<std::size_t>(len);
  }
  return true;
}

}  // namespace

// The caller must never use a nonce twice with the same key, since GCM then loses both secrecy and
// authenticity. Five bytes of text give 21 bytes: 5 of ciphertext and 16 of tag.
std::expected<std::string, std::string> aes256_gcm_seal(std::span<const std::uint8_t> key,
                                                        std::span<const std::uint8_t> nonce,
                                                        std::string_view aad,
                                                        std::string_view plain) {
  auto ctx = gcm_context(key, nonce, true);
  if (!ctx) {
    return std::unexpected(ctx.error());
  }
  std::string out;
  out.reserve(plain.size() + kGcmTagBytes);
  int len = 0;
  unsigned char tail[16];
  if (!feed_aad(ctx->get(), aad) || !run_cipher(ctx->get(), plain, out) ||
      EVP_EncryptFinal_ex(ctx->get(), tail, &len) != 1) {
    return std::unexpected(openssl_error_text("encryption failed"));
  }
  unsigned char tag[kGcmTagBytes];
  if (EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_GET_TAG, kGcmTagBytes, tag) != 1) {
    return std::unexpected(openssl_error_text("tag not available"));
  }
  out.append(reinterpret_cast<const char*>(tag), kGcmTagBytes);
  return out;
}

std::expected<std::string, std::string> aes256_gcm_open(std::span<const std::uint8_t> key,
                                                        std::span<const std::uint8_t> nonce,
                                                        std::string_view aad,
                                                        std::string_view sealed) {
  // Exactly 16 bytes is allowed: a tag over empty text.
  if (sealed.size() < kGcmTagBytes) {
    return std::unexpected("sealed data shorter than the tag");
  }
  auto ctx = gcm_context(key, nonce, false);
  if (!ctx) {
    return std::unexpected(ctx.error());
  }
  const std::string_view cipher = sealed.substr(0, sealed.size() - kGcmTagBytes);
  // Copied because the control call takes a non-const pointer.
  std::string tag(sealed.substr(cipher.size()));
  std::string out;
  out.reserve(cipher.size());
  if (!feed_aad(ctx->get(), aad) || !run_cipher(ctx->get(), cipher, out)) {
    return std::unexpected(openssl_error_text("decryption failed"));
  }
  int len = 0;
  unsigned char tail[16];
  // The expected tag must be set before the final step, which does the comparison. Until that
  // succeeds, `out` holds unverified text.
  if (EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_TAG, kGcmTagBytes, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx->get(), tail, &len) != 1) {
    // Unverified text is wiped and never returned, and the caller gets one fixed message.
    OPENSSL_cleanse(out.data(), out.size());
    ERR_clear_error();
    return std::unexpected("authentication tag mismatch");
  }
  return out;
}

}  // namespace tallowby::core::crypto
