#pragma once
// Records nested in a sync snapshot's manifest: the encryption metadata that lets a device
// check its passphrase against a remote snapshot before touching it, and one artifact's
// size and digest. The key check itself is services/sync/crypto's.

#include <cstdint>
#include <string>

#include "models/record.hpp"

namespace tallowby::models {

inline constexpr std::uint32_t kSyncEncryptionVersion = 2;

struct SyncEncryptionMeta {
  std::uint32_t version = kSyncEncryptionVersion;
  std::string salt;       // 16 random bytes, lowercase hex
  std::string key_check;  // 32-byte tag, lowercase hex
  friend bool operator==(const SyncEncryptionMeta&, const SyncEncryptionMeta&) = default;
};
const RecordDesc<SyncEncryptionMeta>& record_desc(Tag<SyncEncryptionMeta>);

struct ArtifactMeta {
  std::string sha256;  // digest of the plain content, lowercase hex
  std::uint64_t size = 0;
  friend bool operator==(const ArtifactMeta&, const ArtifactMeta&) = default;
};
const RecordDesc<ArtifactMeta>& record_desc(Tag<ArtifactMeta>);

}  // namespace tallowby::models

TALLOWBY_RECORD_EXTERN(::tallowby::models::SyncEncryptionMeta);
TALLOWBY_RECORD_EXTERN(::tallowby::models::ArtifactMeta);
