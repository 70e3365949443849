#pragma once
// The built-in model prices: the seed rows inserted without overwriting stored rows, the repairs
// that correct rows still holding a known earlier built-in value, and the price corrections of
// the migration to version 8. Run at every start, after a restore and before prices are listed.

#include <span>
#include <string_view>

#include "core/result.hpp"
#include "database/sqlite.hpp"

namespace tallowby::database {

class Database;

// Prices are decimal text per million tokens, stored exactly as written here.
struct ModelPriceSeed {
  std::string_view model_id;
  std::string_view display_name;
  std::string_view input;
  std::string_view output;
  std::string_view cache_read;
  std::string_view cache_creation;
};

// Sets the name and prices of `model_id` only while its four stored prices equal `expected_*`.
struct ModelPriceRepair {
  std::string_view model_id;
  std::string_view display_name;
  std::string_view input;
  std::string_view output;
  std::string_view cache_read;
  std::string_view cache_creation;
  std::string_view expected_input;
  std::string_view expected_output;
  std::string_view expected_cache_read;
  std::string_view expected_cache_creation;
};

struct ModelPriceCorrection {
  std::string_view model_id;
  std::string_view input;
  std::string_view output;
  std::string_view cache_read;
  std::string_view cache_creation;
};

std::span<const ModelPriceSeed> model_pricing_seed_table();  // 245 rows

// The case-insensitive model id index, the seed rows and the repairs in the savepoint
// "seed_model_pricing": all of a run is kept or none.
Status seed_model_pricing(Connection& conn);

// INSERT OR IGNORE of every seed row (one prepared statement).
Status model_pricing_seed_rows(Connection& conn);

// Unconditional price corrections of the migration to version 8.
Status apply_model_pricing_corrections_v8(Connection& conn);

// Takes the connection lock and runs `seed_model_pricing`. Not for holders of the lock.
Status ensure_model_pricing_seeded(const Database& db);

}  // namespace tallowby::database
