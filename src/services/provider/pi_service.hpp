#pragma once
// Pi's and Oh My Pi's cards: one card per provider key of the tool's models file, kept in step
// with it. Adding, updating, switching, deleting and removing a card change the file's entry and
// the card row together; when the row cannot be written the file is put back. Each operation
// holds the tool's switch lock; the synchronisations leave that to their callers.

#include <cstddef>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "database/database.hpp"
#include "models/app_type.hpp"
#include "models/provider.hpp"
#include "models/usage_script.hpp"
#include "tools/tool_writers.hpp"

namespace tallowby::services {
struct AppContext;
}

namespace tallowby::services::provider {

// Not in the failover queue; `meta` keeps only the usage script and the partner fields.
void clear_unsupported_meta(models::Provider& provider);

// Saves a card for every entry of `entries` (Pi's providers object) that has none, or whose name
// or settings differ from the row; answers the number of rows written. Cards whose key left the
// file are kept.
Result<std::size_t> sync_pi_providers(const database::Database& db, const json::Value& entries);

// Pi's branches of the provider service.
tools::OwnService make_pi_service(AppContext& context);

// A Pi or Oh My Pi card's usage script; the tool's file is not touched.
Result<bool> pi_update_usage_meta(AppContext& context, models::AppType app, const std::string& id,
                                  const models::UsageScript& script);

}  // namespace tallowby::services::provider
