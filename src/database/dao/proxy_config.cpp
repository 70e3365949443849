#include "database/dao/proxy_config.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <mutex>

#include "core/unicode.hpp"
#include "database/database.hpp"
#include "database/schema_sql.hpp"
#include "settings/settings_store.hpp"

namespace tallowby::database::dao {

namespace {

constexpr std::string_view kGlobalDefaultAddress = "127.0.0.1";
constexpr std::uint16_t kGlobalDefaultPort = 15721;

// An integer column read into an unsigned field: must lie in 0..max.
template <class T>
Result<T> read_bounded_column(const Row& row, int i, std::int64_t max) {
  const std::int64_t v = TRY(row.get_i64(i));
  if (v < 0 || v > max) {
    return fail(AppError::database(
        fmt::format("proxy_config column {} ({}) is out of range", i, row.column_name(i))));
  }
  return static_cast<T>(v);
}

// An integer column kept in an unsigned 32-bit field: must lie in 0..i32 max. A negative stored
// value is refused instead of wrapping to a huge count.
Result<std::uint32_t> read_u32_column(const Row& row, int i) {
  return read_bounded_column<std::uint32_t>(row, i, std::numeric_limits<std::int32_t>::max());
}

// The listen port: 0..65535, never narrowed by truncation.
Result<std::uint16_t> read_port_column(const Row& row, int i) {
  return read_bounded_column<std::uint16_t>(row, i, std::numeric_limits<std::uint16_t>::max());
}

Result<models::AppProxyConfig> read_app_row(const Row& row) {
  models::AppProxyConfig c;
  c.app_type = TRY(row.get_text(0));
  c.enabled = TRY(row.get_i64(1)) != 0;
  c.auto_failover_enabled = TRY(row.get_i64(2)) != 0;
  c.max_retries = TRY(read_u32_column(row, 3));
  c.streaming_first_byte_timeout = TRY(read_u32_column(row, 4));
  c.streaming_idle_timeout = TRY(read_u32_column(row, 5));
  c.non_streaming_timeout = TRY(read_u32_column(row, 6));
  c.circuit_failure_threshold = TRY(read_u32_column(row, 7));
  c.circuit_success_threshold = TRY(read_u32_column(row, 8));
  c.circuit_timeout_seconds = TRY(read_u32_column(row, 9));
  c.circuit_error_rate_threshold = TRY(row.get_f64(10));
  c.circuit_min_requests = TRY(read_u32_column(row, 11));
  return c;
}

Result<models::GlobalProxyConfig> read_global_row(const Row& row) {
  models::GlobalProxyConfig g;
  g.proxy_enabled = TRY(row.get_i64(0)) != 0;
  g.listen_address = TRY(row.get_text(1));
  g.listen_port = TRY(read_port_column(row, 2));
  g.enable_logging = TRY(row.get_i64(3)) != 0;
  return g;
}

Status check_writable(const models::AppProxyConfig& c) {
  const std::pair<std::string_view, std::uint32_t> fields[] = {
      {"maxRetries", c.max_retries},
      {"streamingFirstByteTimeout", c.streaming_first_byte_timeout},
      {"streamingIdleTimeout", c.streaming_idle_timeout},
      {"nonStreamingTimeout", c.non_streaming_timeout},
      {"circuitFailureThreshold", c.circuit_failure_threshold},
      {"circuitSuccessThreshold", c.circuit_success_threshold},
      {"circuitTimeoutSeconds", c.circuit_timeout_seconds},
      {"circuitMinRequests", c.circuit_min_requests},
  };
  for (const auto& [name, value] : fields) {
    if (value > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
      return fail(AppError::invalid_input(fmt::format("{} 超出范围: {}", name, value)));
    }
  }
  return {};
}

}  // namespace

Status init_proxy_config_rows(const Database& db) {
  auto guard = TRY(db.lock_conn());
  for (std::string_view sql : schema_sql::kProxyConfigSeeds) {
    TRY_VOID(guard->execute_batch(sql));
  }
  return {};
}

models::AppProxyConfig generic_app_proxy_config(models::AppType app) {
  models::AppProxyConfig c;
  c.app_type = std::string(models::app_type_id(app));
  c.max_retries = 3;
  c.streaming_first_byte_timeout = 60;
  c.streaming_idle_timeout = 120;
  c.non_streaming_timeout = 600;
  c.circuit_failure_threshold = 4;
  c.circuit_success_threshold = 2;
  c.circuit_timeout_seconds = 60;
  c.circuit_error_rate_threshold = 0.6;
  c.circuit_min_requests = 10;
  return c;
}

Result<models::AppProxyConfig> read_app_proxy_config(const Database& db, models::AppType app) {
  {
    auto guard = TRY(db.lock_conn());
    auto row = TRY(guard->query_row_optional(
        "SELECT app_type, enabled, auto_failover_enabled, max_retries, "
        "streaming_first_byte_timeout, streaming_idle_timeout, non_streaming_timeout, "
        "circuit_failure_threshold, circuit_success_threshold, circuit_timeout_seconds, "
        "circuit_error_rate_threshold, circuit_min_requests FROM proxy_config WHERE app_type = ?1",
        {models::app_type_id(app)}, read_app_row));
    if (row) {
      return std::move(*row);
    }
  }
  TRY_VOID(init_proxy_config_rows(db));
  return generic_app_proxy_config(app);
}

Status update_app_proxy_config(const Database& db, const models::AppProxyConfig& c) {
  TRY_VOID(check_writable(c));
  auto guard = TRY(db.lock_conn());
  auto previous = TRY(guard->query_row_optional(
      "SELECT auto_failover_enabled != 0 FROM proxy_config WHERE app_type = ?1", {c.app_type},
      [](const Row& row) -> Result<bool> { return TRY(row.get_i64(0)) != 0; }));
  auto stmt = TRY(guard->prepare(
      "UPDATE proxy_config SET enabled = ?2, auto_failover_enabled = ?3, max_retries = ?4, "
      "streaming_first_byte_timeout = ?5, streaming_idle_timeout = ?6, "
      "non_streaming_timeout = ?7, circuit_failure_threshold = ?8, "
      "circuit_success_threshold = ?9, circuit_timeout_seconds = ?10, "
      "circuit_error_rate_threshold = ?11, circuit_min_requests = ?12, "
      "updated_at = datetime('now') WHERE app_type = ?1"));
  TRY_VOID(stmt.execute({c.app_type, c.enabled, c.auto_failover_enabled, c.max_retries,
                         c.streaming_first_byte_timeout, c.streaming_idle_timeout,
                         c.non_streaming_timeout, c.circuit_failure_threshold,
                         c.circuit_success_threshold, c.circuit_timeout_seconds,
                         c.circuit_error_rate_threshold, c.circuit_min_requests}));
  if (previous && *previous != c.auto_failover_enabled) {
    if (auto app = models::parse_app_type(c.app_type)) {
      db.app_change_counter(*app).fetch_add(1);
    }
  }
  return {};
}

std::pair<bool, bool> get_proxy_switches(const Database& db, models::AppType app) {
  auto guard = db.lock_conn();
  if (!guard) {
    return {false, false};
  }
  auto row = (*guard)->query_row_optional(
      "SELECT enabled, auto_failover_enabled FROM proxy_config WHERE app_type = ?1",
      {models::app_type_id(app)}, [](const Row& r) -> Result<std::pair<bool, bool>> {
        const bool enabled = TRY(r.get_i64(0)) != 0;
        const bool auto_failover = TRY(r.get_i64(1)) != 0;
        return std::pair{enabled, auto_failover};
      });
  if (!row || !*row) {
    return {false, false};
  }
  return **row;
}

Status set_proxy_switches(const Database& db, models::AppType app, bool enabled,
                          bool auto_failover) {
  auto guard = TRY(db.lock_conn());
  auto stmt =
      TRY(guard->prepare("UPDATE proxy_config SET enabled = ?2, auto_failover_enabled = ?3, "
                         "updated_at = datetime('now') WHERE app_type = ?1"));
  TRY_VOID(stmt.execute({models::app_type_id(app), enabled, auto_failover}));
  return {};
}

Result<std::string> get_pricing_model_source(const Database& db, models::AppType app) {
  {
    auto guard = TRY(db.lock_conn());
    auto stmt =
        TRY(guard->prepare("SELECT pricing_model_source FROM proxy_config WHERE app_type = ?1"));
    TRY_VOID(stmt.bind_all({models::app_type_id(app)}));
    const bool has_row = TRY(stmt.step());
    if (has_row) {
      return stmt.row().get_text(0);
    }
  }
  TRY_VOID(init_proxy_config_rows(db));
  return std::string("response");
}

Status set_pricing_model_source(const Database& db, models::AppType app, std::string_view value) {
  const std::string_view trimmed = core::trim_white_space(value);
  if (trimmed != "request" && trimmed != "response") {
    return fail(AppError::localized("error.invalidPricingMode",
                                    fmt::format("无效计费模式: {}", value),
                                    fmt::format("Invalid pricing mode: {}", value)));
  }
  // Only the proxy-capable tools have a row; for the others the value is checked and dropped.
  if (!models::app_type_info(app).supports_failover) {
    return {};
  }
  const std::string_view id = models::app_type_id(app);
  // Claude and gemini have their own seed values; every other tool takes codex's.
  auto defaults = models::seed_app_proxy_config(id);
  if (!defaults) {
    defaults = models::seed_app_proxy_config("codex");
  }
  {
    auto guard = TRY(db.lock_conn());
    auto stmt = TRY(guard->prepare(
        "INSERT OR IGNORE INTO proxy_config (app_type, max_retries, "
        "streaming_first_byte_timeout, streaming_idle_timeout, non_streaming_timeout, "
        "circuit_failure_threshold, circuit_success_threshold, circuit_timeout_seconds, "
        "circuit_error_rate_threshold, circuit_min_requests) "
        "VALUES (?1, ?2, ?3, ?4, 600, ?5, ?6, ?7, ?8, ?9)"));
    TRY_VOID(
        stmt.execute({id, defaults->max_retries, defaults->streaming_first_byte_timeout,
                      defaults->streaming_idle_timeout, defaults->circuit_failure_threshold,
                      defaults->circuit_success_threshold, defaults->circuit_timeout_seconds,
                      defaults->circuit_error_rate_threshold, defaults->circuit_min_requests}));
  }
  auto guard = TRY(db.lock_conn());
  auto stmt = TRY(guard->prepare(
      "UPDATE proxy_config SET pricing_model_source = ?2, updated_at = datetime('now') "
      "WHERE app_type = ?1"));
  TRY_VOID(stmt.execute({id, trimmed}));
  return {};
}

Result<models::GlobalProxyConfig> load_global_proxy_config_blocking(const Database& db) {
  {
    auto guard = TRY(db.lock_conn());
    auto row = TRY(guard->query_row_optional(
        "SELECT proxy_enabled, listen_address, listen_port, enable_logging\n"
        "FROM proxy_config WHERE app_type = 'claude'",
        {}, read_global_row));
    if (row) {
      return std::move(*row);
    }
  }
  TRY_VOID(init_proxy_config_rows(db));
  return models::seed_global_proxy_config();
}

Status save_global_proxy_config_blocking(const Database& db, const models::GlobalProxyConfig& c) {
  auto guard = TRY(db.lock_conn());
  auto stmt = TRY(guard->prepare(
      "UPDATE proxy_config SET proxy_enabled = ?1, listen_address = ?2, listen_port = ?3, "
      "enable_logging = ?4, updated_at = datetime('now')"));
  TRY_VOID(stmt.execute({c.proxy_enabled ? 1 : 0, c.listen_address, static_cast<int>(c.listen_port),
                         c.enable_logging ? 1 : 0}));
  return {};
}

std::pair<std::string, std::uint16_t> get_claude_proxy_address(const Database& db) {
  std::pair<std::string, std::uint16_t> out{std::string(kGlobalDefaultAddress), kGlobalDefaultPort};
  if (auto guard = db.lock_conn()) {
    auto row = (*guard)->query_row_optional(
        "SELECT listen_address, listen_port FROM proxy_config WHERE app_type = 'claude'", {},
        [](const Row& r) -> Result<std::pair<std::string, std::uint16_t>> {
          auto host = TRY(r.get_text(0));
          const std::uint16_t port = TRY(read_port_column(r, 1));
          return std::pair{std::move(host), port};
        });
    if (row && *row) {
      out = std::move(**row);
    }
  }
  if (auto host = settings::proxy_client_host_setting()) {
    out.first = std::move(*host);
  }
  return out;
}

}  // namespace tallowby::database::dao
