#pragma once
// Model price lookup for the usage statistics: the normalisation of model names into pricing
// candidates, the in-memory price index a statistics run loads once, the database lookup used to
// complete missing request costs, and the exact cost text. Called by the request-log query
// builders and the usage queries of this module.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/decimal.hpp"
#include "core/result.hpp"

namespace tallowby::database {

class Connection;
struct RequestLogDetail;

// The four price texts of one `model_pricing` row: input, output, cache read, cache creation
// (US dollars per million tokens).
using PriceTexts = std::array<std::string, 4>;

struct PriceEntry {
  std::string model_id;  // as stored
  PriceTexts prices;
};

struct ModelPrices {
  core::Decimal input;
  core::Decimal output;
  core::Decimal cache_read;
  core::Decimal cache_creation;
};

// A model's price as the read-through cache holds it (DatabaseCaches::model_pricing).
struct ModelPricing {
  ModelPrices prices;
};

struct PricingCandidate {
  std::string id;  // lower case
  bool prefix_allowed = true;
};

// Exact map keyed by the lower-cased model id; prefix map keyed by every leading part of a
// lower-cased id that ends just before one of its "-".
struct PricingIndex {
  std::map<std::string, PriceEntry, std::less<>> exact;
  std::map<std::string, PriceEntry, std::less<>> prefix;
};

// The index of one statistics run: empty until first needed, then filled once.
using PricingSlot = std::optional<PricingIndex>;

std::string normalize_pricing_model_id(std::string_view model);
bool is_unknown_model_name(std::string_view model);
// The "claude-" tail (found after the first character) or the id without a cloud vendor prefix.
std::optional<std::string> pricing_model_id_variant(std::string_view id);
// "gemini-" + dotted digit groups + "-flash-tiered" (lower-cased input).
bool is_gemini_flash_tiered(std::string_view id);
// The text without `suffix` when it ends with it (ASCII case ignored) and is longer.
std::optional<std::string_view> strip_suffix_ignore_ascii_case(std::string_view text,
                                                               std::string_view suffix);

std::vector<PricingCandidate> pricing_lookup_candidates(std::string_view model);
bool allows_prefix_pricing(std::string_view candidate);
// The ids tried for a model family's base name: the normalised name and its vendor, code-name,
// version, dotted and date variants, breadth first (no effort, tier or thinking rewrites).
std::vector<std::string> pricing_base_ids(std::string_view normalized);

// Fills an empty slot from `model_pricing`; a filled slot is left alone.
Status load_pricing_table_once(PricingSlot& slot, Connection& conn);
// The entry the model resolves to in the index (exact pass, then prefix pass), or none.
const PriceEntry* lookup_pricing_index(const PricingIndex& index, std::string_view model);
// The model id of the entry the model resolves to, or the model itself.
std::string match_pricing_model(const PricingIndex& index, std::string_view model);

// The database lookup of one model's price texts (both passes through the statement cache).
Result<std::optional<PriceTexts>> find_model_pricing_row(Connection& conn, std::string_view model);

// The same lookup under the name the cost back-fill knows it by.
inline Result<std::optional<PriceTexts>> lookup_model_price_texts(Connection& conn,
                                                                  std::string_view model) {
  return find_model_pricing_row(conn, model);
}

// All four texts as decimals; none when one is not a decimal number.
std::optional<ModelPrices> parse_model_prices(const PriceTexts& texts);

// The prices the session-usage importers charge with: none when the model has no row, when a
// stored price is not a number or when the lookup fails (the importers then store zero costs
// and the cost back-fill completes the row later).
std::optional<ModelPrices> find_model_pricing(Connection& conn, std::string_view model);

// Whether a price change of the model with these candidates touches the row: a candidate of its
// model, request model or pricing model equals one of them, or a prefix-eligible candidate of
// the row's is a leading part of one of them followed by "-".
bool usage_row_matches_pricing_candidates(const RequestLogDetail& row,
                                          const std::vector<PricingCandidate>& changed);

// Trailing zeros dropped; fewer than six fraction digits are padded to six, more kept in full.
std::string format_cost_usd(const core::Decimal& v);

}  // namespace tallowby::database
