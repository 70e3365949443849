#pragma once
// The interface files compiled into the program: one blob of brotli streams and a sorted
// index generated at build time (embed_tool), with the SHA-256 hash sources the content
// policy needs. Lookup is by exact key. `embedded_assets()` is defined by the generated
// source of the tallowby_ui_embedded library; everything else reads any set.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tallowby::shell::assets {
struct AssetProvider;
}

namespace tallowby::ui {

struct EmbeddedEntry {
  std::string_view key;
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
  std::uint32_t raw_size = 0;
};

struct EmbeddedPageHashes {
  std::string_view page;
  std::span<const std::string_view> sources;
};

struct EmbeddedAssetSet {
  std::span<const EmbeddedEntry> entries;  // sorted by key bytes
  std::string_view blob;
  std::span<const std::string_view> global_hashes;
  std::span<const EmbeddedPageHashes> page_hashes;
};

// The set linked into this program (empty when built without the web step).
const EmbeddedAssetSet& embedded_assets();

// The stored stream of a key; none when absent.
std::optional<std::string_view> stored_stream(const EmbeddedAssetSet& set, std::string_view key);
// The key's bytes; none when absent or when its stream does not decompress.
std::optional<std::string> get_asset(const EmbeddedAssetSet& set, std::string_view key);
// The global hash list followed by the page's own sources (none for other keys).
std::vector<std::string> hash_sources(const EmbeddedAssetSet& set, std::string_view page_key);

// The shell's view of the set; the set must outlive it.
std::shared_ptr<const shell::assets::AssetProvider> asset_provider(const EmbeddedAssetSet& set);

}  // namespace tallowby::ui
