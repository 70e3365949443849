#pragma once
// The signed release manifest of the program's self-update: the envelope around the release
// record, its Ed25519 check against the update public key, the edition version scheme and its
// order, and the release metadata of the running build. Pure functions over bytes and text,
// used by the update check and download (update_service.hpp) and the install (install.hpp).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tallowby::services::updates {

inline constexpr std::string_view kProductId = "com.quillmark.tallowby";
inline constexpr std::uint64_t kMaxPackageBytes = 167'772'160;  // 160 MiB

struct Package {
  std::uint64_t bytes = 0;  // exact size of the package file
  std::string sha256;       // 64 lower-case hexadecimal digits
  // True when `body` has exactly `bytes` bytes and its SHA-256 is `sha256`.
  bool matches(std::string_view body) const;
};

struct Packages {
  Package msi;       // our installer package
  Package portable;  // the portable zip holding the executable
};

struct Release {
  std::uint8_t schema = 0;
  std::string product;
  std::string version;
  Packages packages;
};

struct EditionVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::uint32_t edition = 0;
  friend bool operator==(const EditionVersion&, const EditionVersion&) = default;
};

struct CurrentRelease {
  std::string version;
  std::string build;
};

// The compiled-in metadata of the running build.
CurrentRelease current_release();

// None for any text that is not "<major>.<minor>.<patch>-qm<N>" with N from 1 to 2^32-1 in
// canonical decimal and no pre-release or build part.
std::optional<EditionVersion> parse_edition_version(std::string_view text);

// Semantic order of (major, minor, patch), then the edition number; equal is not newer.
bool is_newer(const EditionVersion& candidate, const EditionVersion& current);

// A manifest that failed a check: one of the eight fixed texts, and, when the envelope or the
// signed release did not read, why (the reading error, naming the record and the place).
struct ManifestFailure {
  std::string text;
  std::string reason;
};

// The release the manifest carries, or the failure. Nothing of the payload is looked at before
// its signature verified.
std::expected<Release, ManifestFailure> check_manifest(std::string_view manifest,
                                                       std::string_view key_text);

// check_manifest with the failure as a Message error holding the fixed text alone.
Result<Release> verify_manifest(std::string_view manifest, std::string_view key_text);

// The update public key this build was made with (standard base64 of 32 bytes).
std::string_view builtin_update_public_key();

}  // namespace tallowby::services::updates
