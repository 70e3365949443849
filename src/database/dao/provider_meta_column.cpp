#include "database/dao/provider_meta_column.hpp"

namespace tallowby::database::dao {

std::expected<models::ProviderMeta, std::string> read_meta_column(std::string_view text) {
  auto meta = models::read_provider_meta(text);
  if (!meta) {
    return std::unexpected(meta.error().display());
  }
  return std::move(*meta);
}

std::expected<models::ProviderMeta, std::string> read_meta_value(const json::Value& value) {
  auto meta = models::read_provider_meta(value);
  if (!meta) {
    return std::unexpected(meta.error().display());
  }
  return std::move(*meta);
}

}  // namespace tallowby::database::dao
