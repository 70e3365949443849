#pragma once
// Oh My Pi's cards: one card per provider key of its models file, kept in step with it. Adding,
// updating, switching, deleting and removing a card go through the models file's one guarded
// edit, whose row step puts the file back when it fails. Each operation holds Oh My Pi's switch
// lock; the synchronisation leaves that to its callers.

#include <cstddef>

#include "core/result.hpp"
#include "database/database.hpp"
#include "tools/tool_writers.hpp"

namespace tallowby::services {
struct AppContext;
}

namespace tallowby::services::provider {

// Saves a card for every provider of the models file that has none, or whose settings differ
// from the row's; answers the number of rows written. Cards whose key left the file are kept.
Result<std::size_t> sync_omp_providers(const database::Database& db);

// Oh My Pi's branches of the provider service.
tools::OwnService make_omp_service(AppContext& context);

}  // namespace tallowby::services::provider
