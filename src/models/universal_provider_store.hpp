#pragma once
// The stored form of all universal providers: one JSON object from provider id to record,
// kept as the `universal_providers` setting. The data-access layer hands the text here.

#include <string>
#include <string_view>
#include <unordered_map>

#include "models/record.hpp"
#include "models/universal_provider.hpp"

namespace tallowby::models {

using UniversalProviderMap = std::unordered_map<std::string, UniversalProvider>;

// Reads the whole collection; one bad record fails it all (no partial map). A member name
// given twice keeps the later record; the name is not compared with the record's `id`.
ReadResult<UniversalProviderMap> read_universal_providers(std::string_view text);

}  // namespace tallowby::models
