#pragma once
// The one key the program takes from Codex's own model cache: the client version that
// wrote it. The rest of the cache is never interpreted.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "models/record.hpp"

namespace tallowby::models {

struct Head {
  std::optional<std::string> client_version;
  friend bool operator==(const Head&, const Head&) = default;
};
const RecordDesc<Head>& record_desc(Tag<Head>);

// The cache text's `client_version`; nothing when absent or when the text does not read.
std::optional<std::string> client_version_from_models_cache(std::string_view text);

// Reads `models_cache.json` in the Codex configuration folder; a missing or unreadable
// file contributes nothing.
std::optional<std::string> codex_models_cache_client_version(
    const std::filesystem::path& codex_config_dir);

}  // namespace tallowby::models

TALLOWBY_RECORD_EXTERN(::tallowby::models::Head);
