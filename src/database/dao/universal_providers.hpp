#pragma once
// Single-entry operations on the universal providers kept as one map under the settings key
// "universal_providers": get, put and remove one entry. Each one loads the whole map, changes
// it in memory and saves it back under one hold of the connection lock, so concurrent writers
// of the key never lose each other's entries.

#include <optional>
#include <string_view>

#include "core/result.hpp"
#include "models/universal_provider.hpp"

namespace tallowby::database {
class Database;
}

namespace tallowby::database::dao {

// A copy of the entry held under `id` (exact match), or none.
Result<std::optional<models::UniversalProvider>> get_universal_provider(const Database& db,
                                                                        std::string_view id);
// Puts the record under its own id, replacing an entry with that id.
Status put_universal_provider(const Database& db, const models::UniversalProvider& provider);
// True when an entry was removed; false (and nothing written) when there was none.
Result<bool> remove_universal_provider(const Database& db, std::string_view id);

}  // namespace tallowby::database::dao
