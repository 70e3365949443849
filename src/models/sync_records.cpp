/*
 * Ties the JSON keys of the sync manifest's nested records to their members, in tables built on
 * first use and shared by later callers.
 */
#include "models/sync_records.hpp"

#include "models/record_impl.hpp"

namespace tallowby::models {

const RecordDesc<SyncEncryptionMeta>& record_desc(Tag<SyncEncryptionMeta>) {
  // The strings are the stored format: "keyCheck" differs from the member name, so renaming the
  // member must leave the key alone.
  static const auto d = record<SyncEncryptionMeta>("SyncEncryptionMeta")
                            .field("version", &SyncEncryptionMeta::version)
                            .field("salt", &SyncEncryptionMeta::salt)
                            .field("keyCheck", &SyncEncryptionMeta::key_check);
  return d;
}

const RecordDesc<ArtifactMeta>& record_desc(Tag<ArtifactMeta>) {
  static const auto d = record<ArtifactMeta>("ArtifactMeta")
                            .field("sha256", &ArtifactMeta::sha256)
                            .field("size", &ArtifactMeta::size);
  return d;
}

}  // namespace tallowby::models

TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::SyncEncryptionMeta);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::ArtifactMeta);
