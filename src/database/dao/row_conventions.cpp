#include "database/dao/row_conventions.hpp"

#include <fmt/format.h>

#include "core/unicode.hpp"
#include "database/dao/provider_meta_column.hpp"
#include "models/record_impl.hpp"

namespace tallowby::database::dao {

namespace {

ColumnError bad_index(int i) {
  return ColumnError::other(fmt::format("Invalid column index: {}", i));
}

ColumnError type_error(const Row& row, int i) {
  return ColumnError::other(fmt::format("Invalid column type {} at index: {}, name: {}",
                                        storage_class_name(row.type(i)), i, row.column_name(i)));
}

bool in_range(const Row& row, int i) { return i >= 0 && i < row.column_count(); }

std::string column_label(const Row& row, int i) {
  std::string_view name = row.column_name(i);
  return name.empty() ? std::string("?") : std::string(name);
}

ColumnError json_failure(const Row& row, int i, std::string_view label, std::string_view error) {
  return ColumnError{
      ColumnError::Kind::Conversion, i,
      fmt::format("{} 的 {} 无法解析，已保持原样未改动: {}", label, column_label(row, i), error)};
}

}  // namespace

std::string ColumnError::display() const {
  if (kind == Kind::Conversion) {
    return fmt::format("Conversion error from type Text at index: {}, {}", column, message);
  }
  return message;
}

AppError as_database_error(AppError e) {
  if (e.kind == ErrorKind::Database) {
    return e;
  }
  return AppError::database(e.display());
}

ColumnResult<std::string_view> read_required_text_view(const Row& row, int i) {
  if (!in_range(row, i)) {
    return std::unexpected(bad_index(i));
  }
  if (row.type(i) != StorageClass::Text) {
    return std::unexpected(type_error(row, i));
  }
  const std::string_view text = row.text(i);
  if (!core::is_valid_utf8(text)) {
    // The only way a TEXT value at a valid position fails is an ill-formed UTF-8 sequence.
    return std::unexpected(
        ColumnError{ColumnError::Kind::Conversion, i, "invalid utf-8 sequence in text"});
  }
  return text;
}

ColumnResult<std::string> read_required_text(const Row& row, int i) {
  auto text = read_required_text_view(row, i);
  if (!text) {
    return std::unexpected(std::move(text.error()));
  }
  return std::string(*text);
}

ColumnResult<std::optional<std::string>> read_optional_text(const Row& row, int i) {
  if (in_range(row, i) && row.type(i) == StorageClass::Null) {
    return std::optional<std::string>{};
  }
  auto text = read_required_text(row, i);
  if (!text) {
    return std::unexpected(std::move(text.error()));
  }
  return std::optional<std::string>(std::move(*text));
}

ColumnResult<std::optional<std::int64_t>> read_optional_i64(const Row& row, int i) {
  if (!in_range(row, i)) {
    return std::unexpected(bad_index(i));
  }
  switch (row.type(i)) {
    case StorageClass::Null:
      return std::optional<std::int64_t>{};
    case StorageClass::Integer:
      return std::optional<std::int64_t>(row.int64(i));
    default:
      return std::unexpected(type_error(row, i));
  }
}

ColumnResult<std::optional<std::uint64_t>> read_optional_count(const Row& row, int i) {
  auto v = read_optional_i64(row, i);
  if (!v) {
    return std::unexpected(std::move(v.error()));
  }
  if (!*v) {
    return std::optional<std::uint64_t>{};
  }
  if (**v < 0) {
    return std::unexpected(
        ColumnError::other(fmt::format("Integer {} out of range at index {}", **v, i)));
  }
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(**v));
}

ColumnResult<bool> read_flag(const Row& row, int i) {
  if (!in_range(row, i)) {
    return std::unexpected(bad_index(i));
  }
  if (row.type(i) != StorageClass::Integer) {
    return std::unexpected(type_error(row, i));
  }
  return row.int64(i) != 0;
}

ColumnResult<json::Value> parse_json_column_value(const Row& row, int i, std::string_view label) {
  auto text = read_required_text_view(row, i);
  if (!text) {
    return std::unexpected(std::move(text.error()));
  }
  auto parsed = json::parse(*text);
  if (!parsed) {
    return std::unexpected(json_failure(row, i, label, parsed.error().display()));
  }
  return std::move(*parsed);
}

ColumnResult<models::ProviderMeta> parse_json_column_meta(const Row& row, int i,
                                                          std::string_view label) {
  auto text = read_required_text(row, i);
  if (!text) {
    return std::unexpected(std::move(text.error()));
  }
  auto meta = read_meta_column(*text);
  if (!meta) {
    return std::unexpected(json_failure(row, i, label, meta.error()));
  }
  return std::move(*meta);
}

ColumnResult<std::vector<std::string>> parse_json_column_strings(const Row& row, int i,
                                                                 std::string_view label) {
  auto text = read_required_text(row, i);
  if (!text) {
    return std::unexpected(std::move(text.error()));
  }
  auto list = models::from_text<std::vector<std::string>>(*text);
  if (!list) {
    return std::unexpected(json_failure(row, i, label, list.error().display()));
  }
  return std::move(*list);
}

ColumnResult<models::Provider> provider_from_row(const Row& row) {
  models::Provider p;
  TALLOWBY_DAO_READ(p.id, read_required_text(row, 0));
  const std::string label = fmt::format("供应商 {}", p.id);
  TALLOWBY_DAO_READ(p.settings_config, parse_json_column_value(row, 2, label));
  TALLOWBY_DAO_READ(p.meta, parse_json_column_meta(row, 10, label));
  TALLOWBY_DAO_READ(p.name, read_required_text(row, 1));
  TALLOWBY_DAO_READ(p.website_url, read_optional_text(row, 3));
  TALLOWBY_DAO_READ(p.category, read_optional_text(row, 4));
  TALLOWBY_DAO_READ(p.created_at, read_optional_i64(row, 5));
  {
    auto sort = read_optional_count(row, 6);
    if (!sort) {
      return std::unexpected(std::move(sort.error()));
    }
    if (*sort) {
      p.sort_index = models::Usize{**sort};
    }
  }
  TALLOWBY_DAO_READ(p.notes, read_optional_text(row, 7));
  TALLOWBY_DAO_READ(p.icon, read_optional_text(row, 8));
  TALLOWBY_DAO_READ(p.icon_color, read_optional_text(row, 9));
  TALLOWBY_DAO_READ(p.in_failover_queue, read_flag(row, 11));
  return p;
}

Result<RowOutcome<models::Provider>> provider_row_outcome(const Row& row) {
  return row_outcome<models::Provider>(row, provider_from_row);
}

std::optional<std::string> mcp_enabled_column(models::AppType app) {
  using models::AppType;
  switch (app) {
    case AppType::ClaudeDesktop:
    case AppType::OpenClaw:
      return std::nullopt;
    default:
      return fmt::format("enabled_{}", models::app_type_id(app));
  }
}

}  // namespace tallowby::database::dao
