#include "services/updates/manifest.hpp"

#include <openssl/evp.h>

#include <charconv>
#include <memory>

#include "core/crypto.hpp"
#include "core/unicode.hpp"
#include "models/base64_text.hpp"
#include "models/record_impl.hpp"
#include "update_public_key.hpp"  // generated from the TALLOWBY_UPDATE_PUBLIC_KEY setting

namespace tallowby::services::updates {

// Every key is required, a key given twice fails, other keys are skipped; an integer outside its
// field's range fails.
const models::RecordDesc<Package>& record_desc(models::Tag<Package>) {
  static const auto d = models::record<Package>("Package")
                            .field("bytes", &Package::bytes)
                            .field("sha256", &Package::sha256);
  return d;
}

const models::RecordDesc<Packages>& record_desc(models::Tag<Packages>) {
  static const auto d = models::record<Packages>("Packages")
                            .field("msi", &Packages::msi)
                            .field("portable", &Packages::portable);
  return d;
}

const models::RecordDesc<Release>& record_desc(models::Tag<Release>) {
  static const auto d = models::record<Release>("Release")
                            .field("schema", &Release::schema)
                            .field("product", &Release::product)
                            .field("version", &Release::version)
                            .field("packages", &Release::packages);
  return d;
}

namespace {

// The running build's release metadata, exactly as published beside the manifests.
constexpr std::string_view kCurrentReleaseJson =
    "{\n"
    "  \"version\": \"4.0.50-qm1\",\n"
    "  \"build\": \"2026.12.08.1\"\n"
    "}\n";

constexpr std::string_view kKeyText = TALLOWBY_UPDATE_PUBLIC_KEY "\n";

// The manifest file around the signed payload.
struct Envelope {
  std::string payload;    // standard base64 of the payload bytes
  std::string signature;  // standard base64 of the Ed25519 signature over those bytes
};

const models::RecordDesc<Envelope>& record_desc(models::Tag<Envelope>) {
  static const auto d = models::record<Envelope>("Envelope")
                            .field("payload", &Envelope::payload)
                            .field("signature", &Envelope::signature);
  return d;
}

// The running build's metadata as the update logic reads it; `build` is read on its own.
struct Local {
  std::string version;
};

const models::RecordDesc<Local>& record_desc(models::Tag<Local>) {
  static const auto d = models::record<Local>("Local").field("version", &Local::version);
  return d;
}

struct LocalBuild {
  std::string build;
};

const models::RecordDesc<LocalBuild>& record_desc(models::Tag<LocalBuild>) {
  static const auto d = models::record<LocalBuild>("LocalBuild").field("build", &LocalBuild::build);
  return d;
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
  // The text is part of the build; a failure here is a build fault.
  auto local = models::from_text<Local>(kCurrentReleaseJson);
  auto build = models::from_text<LocalBuild>(kCurrentReleaseJson);
  if (!local || !build) {
    return {};
  }
  return {std::move(local->version), std::move(build->build)};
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

std::expected<Release, ManifestFailure> check_manifest(std::string_view manifest,
                                                       std::string_view key_text) {
  auto failure = [](std::string_view text, std::string reason = {}) {
    return std::unexpected(ManifestFailure{std::string(text), std::move(reason)});
  };
  auto envelope = models::from_text<Envelope>(manifest);
  if (!envelope) {
    return failure("更新清单格式错误", envelope.error().display());
  }
  auto payload = models::base64_decode(envelope->payload);
  if (!payload) {
    return failure("更新清单编码错误");
  }
  auto signature = models::base64_decode(envelope->signature);
  if (!signature) {
    return failure("更新签名编码错误");
  }
  auto key = models::base64_decode(core::trim_ascii_space(key_text));
  if (!key) {
    return failure("本机更新公钥无效");
  }
  // Only a payload whose signature verified is read at all.
  if (!ed25519_verifies(*key, *signature, *payload)) {
    return failure("更新清单签名验证失败");
  }
  auto release = models::from_text<Release>(*payload);
  if (!release) {
    return failure("更新清单内容错误", release.error().display());
  }
  if (release->schema != 1 || release->product != kProductId ||
      !parse_edition_version(release->version)) {
    return failure("更新清单与此定制版不匹配");
  }
  if (!package_in_rule(release->packages.msi) || !package_in_rule(release->packages.portable)) {
    return failure("更新包信息错误");
  }
  return std::move(*release);
}

Result<Release> verify_manifest(std::string_view manifest, std::string_view key_text) {
  auto release = check_manifest(manifest, key_text);
  if (!release) {
    return fail(AppError::message(std::move(release.error().text)));
  }
  return std::move(*release);
}

}  // namespace tallowby::services::updates
