#include "services/updates/manifest.hpp"

#include <openssl/evp.h>

#include <charconv>
#include <memory>

#include "core/crypto.hpp"
#include "core/json_reader.hpp"
#include "core/unicode.hpp"
#include "models/base64_text.hpp"
#include "update_public_key.hpp"  // generated from the TALLOWBY_UPDATE_PUBLIC_KEY setting

namespace tallowby::services::updates {

namespace {

// The running build's release metadata, exactly as published beside the manifests.
constexpr std::string_view kCurrentReleaseJson =
    "{\n"
    "  \"version\": \"4.0.50-qm1\",\n"
    "  \"build\": \"2026.12.08.1\"\n"
    "}\n";

constexpr std::string_view kKeyText = TALLOWBY_UPDATE_PUBLIC_KEY "\n";

AppError manifest_text(std::string_view t) { return AppError::message(std::string(t)); }

// Reads one object member by member; every listed key must come exactly once, other keys are
// skipped. `field(key)` reads the member's value and answers false on a malformed value.
template <class Field>
bool read_record(json::Reader& r, std::initializer_list<std::string_view> required, Field&& field) {
  std::uint32_t seen = 0;
  const bool ok = json::read_object(r, [&](std::string& key) {
    std::uint32_t bit = 1;
    for (std::string_view name : required) {
      if (key == name) {
        if ((seen & bit) != 0) {
          return false;  // a key given twice
        }
        seen |= bit;
        return field(key);
      }
      bit <<= 1;
    }
    return r.skip_value();
  });
  return ok && seen == (1u << required.size()) - 1;
}

bool read_unsigned(json::Reader& r, std::uint64_t max, std::uint64_t& out) {
  if (r.peek() != json::Next::Number) {
    return false;
  }
  json::Number n;
  if (!r.read_number(n) || n.kind != json::NumberKind::Unsigned || n.u > max) {
    return false;
  }
  out = n.u;
  return true;
}

bool read_text(json::Reader& r, std::string& out) {
  return r.peek() == json::Next::String && r.read_string(out);
}

bool read_package(json::Reader& r, Package& p) {
  return read_record(r, {"sha256", "bytes"}, [&](const std::string& key) {
    if (key == "sha256") {
      return read_text(r, p.sha256);
    }
    return read_unsigned(r, UINT64_MAX, p.bytes);
  });
}

bool read_release(std::string_view bytes, Release& out) {
  json::Reader r(bytes);
  const bool ok =
      read_record(r, {"schema", "product", "version", "packages"}, [&](const std::string& key) {
        if (key == "schema") {
          std::uint64_t v = 0;
          if (!read_unsigned(r, 255, v)) {
            return false;
          }
          out.schema = static_cast<std::uint8_t>(v);
          return true;
        }
        if (key == "product") {
          return read_text(r, out.product);
        }
        if (key == "version") {
          return read_text(r, out.version);
        }
        return read_record(r, {"msi", "portable"}, [&](const std::string& which) {
          return read_package(r, which == "msi" ? out.packages.msi : out.packages.portable);
        });
      });
  return ok && r.peek() == json::Next::End;
}

struct Envelope {
  std::string payload;
  std::string signature;
};

bool read_envelope(std::string_view bytes, Envelope& out) {
  json::Reader r(bytes);
  const bool ok = read_record(r, {"payload", "signature"}, [&](const std::string& key) {
    return read_text(r, key == "payload" ? out.payload : out.signature);
  });
  return ok && r.peek() == json::Next::End;
}

bool ed25519_verifies(std::string_view key, std::string_view signature, std::string_view message) {
  if (key.size() != 32 || signature.size() != 64) {
    return false;
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(key.data()), key.size()),
      EVP_PKEY_free);
  if (!pkey) {
    return false;
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return false;
  }
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

bool is_lower_hex_digest(std::string_view s) {
  if (s.size() != 64) {
    return false;
  }
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

bool package_in_rule(const Package& p) {
  return p.bytes >= 1 && p.bytes <= kMaxPackageBytes && is_lower_hex_digest(p.sha256);
}

// A numeric identifier of semantic versioning: digits, no leading zero.
std::optional<std::uint64_t> numeric_part(std::string_view s) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) {
    return std::nullopt;
  }
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) {
    return std::nullopt;
  }
  return v;
}

}  // namespace

bool Package::matches(std::string_view body) const {
  return body.size() == bytes && core::crypto::hex_lower(core::crypto::sha256(body)) == sha256;
}

CurrentRelease current_release() {
  CurrentRelease out;
  json::Reader r(kCurrentReleaseJson);
  // The text is part of the build; a failure here is a build fault.
  const bool ok = read_record(r, {"version", "build"}, [&](const std::string& key) {
    return read_text(r, key == "version" ? out.version : out.build);
  });
  if (!ok) {
    out = {};
  }
  return out;
}

std::string_view builtin_update_public_key() { return kKeyText; }

std::optional<EditionVersion> parse_edition_version(std::string_view manifest_text) {
  const auto marker = manifest_text.find("-qm");
  if (marker == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view semver = manifest_text.substr(0, marker);
  const std::string_view number = manifest_text.substr(marker + 3);
  // A pre-release or build part would be a semantic version but is refused here, so only the
  // plain core form is accepted.
  EditionVersion v;
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  std::size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    const auto dot = semver.find('.', start);
    const bool last = i == 2;
    if (last != (dot == std::string_view::npos)) {
      return std::nullopt;
    }
    const auto piece = semver.substr(start, last ? std::string_view::npos : dot - start);
    auto n = numeric_part(piece);
    if (!n) {
      return std::nullopt;
    }
    *parts[i] = *n;
    start = dot + 1;
  }
  auto edition = numeric_part(number);
  if (!edition || *edition == 0 || *edition > UINT32_MAX) {
    return std::nullopt;
  }
  v.edition = static_cast<std::uint32_t>(*edition);
  return v;
}

bool is_newer(const EditionVersion& candidate, const EditionVersion& current) {
  auto key = [](const EditionVersion& v) {
    return std::tuple(v.major, v.minor, v.patch, v.edition);
  };
  return key(candidate) > key(current);
}

Result<Release> verify_manifest(std::string_view manifest, std::string_view key_text) {
  Envelope envelope;
  if (!read_envelope(manifest, envelope)) {
    return fail(manifest_text("更新清单格式错误"));
  }
  auto payload = models::base64_decode(envelope.payload);
  if (!payload) {
    return fail(manifest_text("更新清单编码错误"));
  }
  auto signature = models::base64_decode(envelope.signature);
  if (!signature) {
    return fail(manifest_text("更新签名编码错误"));
  }
  auto key = models::base64_decode(core::trim_ascii_space(key_text));
  if (!key) {
    return fail(manifest_text("本机更新公钥无效"));
  }
  if (!ed25519_verifies(*key, *signature, *payload)) {
    return fail(manifest_text("更新清单签名验证失败"));
  }
  Release release;
  if (!read_release(*payload, release)) {
    return fail(manifest_text("更新清单内容错误"));
  }
  if (release.schema != 1 || release.product != kProductId ||
      !parse_edition_version(release.version)) {
    return fail(manifest_text("更新清单与此定制版不匹配"));
  }
  if (!package_in_rule(release.packages.msi) || !package_in_rule(release.packages.portable)) {
    return fail(manifest_text("更新包信息错误"));
  }
  return release;
}

}  // namespace tallowby::services::updates
