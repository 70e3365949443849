#pragma once
// A small read cache in front of frequent database look-ups: text key -> value stamped with
// the generation it was loaded in. The database advances a cache's generation whenever a table
// the cache depends on changes, which invalidates every entry at once without touching the map.
// Used by the database handle (current provider per tool, provider by tool and id, ...).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "core/result.hpp"

namespace tallowby::core {

template <class V>
class GenerationCache {
 public:
  // Reaching this many live entries makes the next insertion start over from an empty map.
  static constexpr std::size_t kMaxEntries = 512;

  GenerationCache() = default;
  GenerationCache(const GenerationCache&) = delete;
  GenerationCache& operator=(const GenerationCache&) = delete;

  // The value cached for `key` in the current generation, or nothing. Never loads.
  std::optional<V> lookup(std::string_view key) const {
    const std::uint64_t gen = generation_.load(std::memory_order_acquire);
    std::shared_lock lock(mu_);
    if (failed_) {
      return std::nullopt;
    }
    auto it = map_.find(key);
    if (it == map_.end() || it->second.generation != gen) {
      return std::nullopt;
    }
    return it->second.value;
  }

  // The cached value, else `loader()` (a callable returning Result<V>). The loaded value is
  // stored only when no change landed while the loader ran. The loader runs with no cache lock
  // held, so it may take the database's own lock. Loader errors are returned unchanged.
  template <class Loader>
  Result<V> get_or_load(std::string_view key, Loader&& loader) {
    if (auto hit = lookup(key)) {
      return std::move(*hit);
    }
    const std::uint64_t gen = generation_.load(std::memory_order_acquire);
    Result<V> loaded = std::forward<Loader>(loader)();
    if (!loaded) {
      return loaded;
    }
    if (generation_.load(std::memory_order_acquire) == gen) {
      store(key, gen, *loaded);
    }
    return loaded;
  }

  // Invalidates every entry; called by the database after a change in a dependent table.
  void advance() { generation_.fetch_add(1, std::memory_order_acq_rel); }
  std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

  // Entries held in the map, stale ones included.
  std::size_t entry_count() const {
    std::shared_lock lock(mu_);
    return map_.size();
  }
  // Set once an insertion failed; from then on the cache answers every lookup with a miss.
  bool failed() const {
    std::shared_lock lock(mu_);
    return failed_;
  }

 private:
  struct Entry {
    std::uint64_t generation;
    V value;
  };
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  void store(std::string_view key, std::uint64_t gen, const V& value) {
    std::unique_lock lock(mu_);
    if (failed_) {
      return;
    }
    try {
      std::erase_if(map_, [gen](const auto& kv) { return kv.second.generation != gen; });
      if (map_.size() >= kMaxEntries) {
        map_.clear();
      }
      auto it = map_.find(key);
      if (it != map_.end()) {
        it->second = Entry{gen, value};
      } else {
        map_.emplace(std::string(key), Entry{gen, value});
      }
    } catch (...) {
      // The map may be half-changed; stop trusting it. Callers keep getting loaded values.
      failed_ = true;
    }
  }

  mutable std::shared_mutex mu_;  // guards map_ and failed_
  std::unordered_map<std::string, Entry, KeyHash, std::equal_to<>> map_;
  bool failed_ = false;
  std::atomic<std::uint64_t> generation_{0};
};

}  // namespace tallowby::core
