/*
 * Reads the stored provider map through the generic from_text reader, adding no checks.
 */
#include "models/universal_provider_store.hpp"

#include "models/record_impl.hpp"

namespace tallowby::models {

ReadResult<UniversalProviderMap> read_universal_providers(std::string_view text) {
  return from_text<UniversalProviderMap>(text);
}

}  // namespace tallowby::models
