#include "proxy/remote_access.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "core/unicode.hpp"
#include "models/base64_text.hpp"
#include "proxy/ip_text.hpp"

namespace tallowby::proxy {

bool same_text_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool is_loopback_listen_address(std::string_view listen_address) {
  // The addresses a proxy listens on nearly always, asked of every request, settled first.
  if (listen_address == "127.0.0.1" || listen_address == "localhost" || listen_address == "::1") {
    return true;
  }
  std::string_view t = core::trim_white_space(listen_address);
  if (t.size() >= 2 && t.front() == '[' && t.back() == ']') {
    t = t.substr(1, t.size() - 2);
  }
  if (core::ascii_lower(t) == "localhost") {
    return true;
  }
  return is_loopback_ip(t);
}

Result<std::string> load_or_create_access_token(const core::fs::Path& file) {
  if (auto existing = core::fs::read_file_limited(file, 4096); existing && *existing) {
    std::string token(core::trim_white_space(**existing));
    if (!token.empty()) {
      return token;
    }
  }
  std::string bytes(32, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), 32) != 1) {
    return fail(AppError::message("failed to generate random bytes"));
  }
  std::string token = models::base64url_encode(bytes);
  TRY(core::fs::write_file_atomic(file, token, {.secret = true}));
  return token;
}

bool is_local_connection(const ConnectionInfo& conn) {
  if (is_loopback_ip(conn.peer_address)) {
    return true;
  }
  if (!conn.local_address) {
    return false;
  }
  auto peer = canonical_ip(conn.peer_address);
  return peer && peer == canonical_ip(*conn.local_address);
}

std::optional<std::string_view> check_remote_access(std::string_view listen_address,
                                                    const ConnectionInfo& conn,
                                                    const HeaderList& headers,
                                                    std::string_view token) {
  if (is_loopback_listen_address(listen_address) || is_local_connection(conn)) {
    return std::nullopt;
  }
  if (token.empty()) {
    return kRemoteTokenRequired;
  }
  if (auto auth = header_value(headers, "authorization")) {
    std::string_view v = core::trim_white_space(*auth);
    if (v.size() > 7 && core::ascii_lower(v.substr(0, 7)) == "bearer " &&
        same_text_constant_time(core::trim_white_space(v.substr(7)), token)) {
      return std::nullopt;
    }
  }
  if (auto key = header_value(headers, "x-api-key")) {
    if (same_text_constant_time(core::trim_white_space(*key), token)) {
      return std::nullopt;
    }
  }
  return kRemoteTokenRequired;
}

}  // namespace tallowby::proxy
