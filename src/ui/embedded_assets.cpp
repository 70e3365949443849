#include "ui/embedded_assets.hpp"

#include <algorithm>

#include "shell/assets.hpp"
#include "ui/asset_pack.hpp"

namespace tallowby::ui {

std::optional<std::string_view> stored_stream(const EmbeddedAssetSet& set, std::string_view key) {
  auto it = std::lower_bound(set.entries.begin(), set.entries.end(), key,
                             [](const EmbeddedEntry& e, std::string_view k) { return e.key < k; });
  if (it == set.entries.end() || it->key != key) {
    return std::nullopt;
  }
  if (std::size_t{it->offset} + it->size > set.blob.size()) {
    return std::nullopt;
  }
  return set.blob.substr(it->offset, it->size);
}

std::optional<std::string> get_asset(const EmbeddedAssetSet& set, std::string_view key) {
  auto stream = stored_stream(set, key);
  if (!stream) {
    return std::nullopt;
  }
  return pack::brotli_decompress(*stream);
}

std::vector<std::string> hash_sources(const EmbeddedAssetSet& set, std::string_view page_key) {
  std::vector<std::string> out(set.global_hashes.begin(), set.global_hashes.end());
  for (const auto& p : set.page_hashes) {
    if (p.page == page_key) {
      out.insert(out.end(), p.sources.begin(), p.sources.end());
    }
  }
  return out;
}

std::shared_ptr<const shell::assets::AssetProvider> asset_provider(const EmbeddedAssetSet& set) {
  auto p = std::make_shared<shell::assets::AssetProvider>();
  const EmbeddedAssetSet* s = &set;
  p->get = [s](std::string_view key) { return get_asset(*s, key); };
  p->get_brotli = [s](std::string_view key) { return stored_stream(*s, key); };
  p->for_each = [s](const std::function<void(std::string_view, std::string_view)>& fn) {
    for (const auto& e : s->entries) {
      if (auto bytes = get_asset(*s, e.key)) {
        fn(e.key, *bytes);
      }
    }
  };
  p->hash_sources = [s](std::string_view page) { return hash_sources(*s, page); };
  return p;
}

}  // namespace tallowby::ui
