#pragma once
// Reading a provider's metadata where the data-access layer meets it: the meta column's text
// and an already parsed JSON value. Both go through the one ProviderMeta reader of the models
// module; this only puts its failure into the text the callers report.

#include <expected>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "models/provider_meta.hpp"

namespace tallowby::database::dao {

// The whole column text (white space may surround the value). The failure is the reader's
// message followed by " at line {} column {}".
std::expected<models::ProviderMeta, std::string> read_meta_column(std::string_view text);
// A parsed value, by the same rules (no position in the failure).
std::expected<models::ProviderMeta, std::string> read_meta_value(const json::Value& value);

}  // namespace tallowby::database::dao
