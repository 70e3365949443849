#pragma once
// The program-wide error type and the Result alias every fallible operation returns.
// Command handlers answer the interface with `display()`; log lines print the same text.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/value_members.hpp"

namespace tallowby {

enum class ErrorKind : std::uint8_t {
  Config,
  InvalidInput,
  Conflict,
  Io,
  IoContext,
  Json,
  JsonSerialize,
  Toml,
  Lock,
  McpValidation,
  Message,
  HttpStatus,
  Localized,
  Database,
  OmoConfigNotFound,
  AllProvidersCircuitOpen,
  NoProvidersConfigured,
};

// One error value. Which members are meaningful depends on `kind`:
//   Config/InvalidInput/Conflict/Lock/McpValidation/Message/Database: text
//   Io: text = path, source = OS message, code = the system error
//   IoContext: text = context, source = OS message, code
//   Json/Toml: text = path, source = parser message
//   JsonSerialize: source
//   HttpStatus: status, text = body
//   Localized: key, zh, en
struct AppError {
  ErrorKind kind = ErrorKind::Message;
  std::string text;
  std::string source;
  std::error_code code;
  std::uint16_t status = 0;
  std::string key;
  std::string zh;
  std::string en;

  // Copy, move and destruction: defined once, in result.cpp (core/value_members.hpp).
  TALLOWBY_VALUE_MEMBERS(AppError);

  // The fixed display text of the variant (what the user sees).
  std::string display() const;
  // Variant name and fields, for diagnostics only.
  std::string debug() const;
  // True for an Io/IoContext error whose cause is a missing file.
  bool is_not_found() const;

  static AppError config(std::string t) { return simple(ErrorKind::Config, std::move(t)); }
  static AppError invalid_input(std::string t) {
    return simple(ErrorKind::InvalidInput, std::move(t));
  }
  static AppError conflict(std::string t) { return simple(ErrorKind::Conflict, std::move(t)); }
  static AppError lock(std::string t) { return simple(ErrorKind::Lock, std::move(t)); }
  static AppError mcp_validation(std::string t) {
    return simple(ErrorKind::McpValidation, std::move(t));
  }
  static AppError message(std::string t) { return simple(ErrorKind::Message, std::move(t)); }
  static AppError database(std::string t) { return simple(ErrorKind::Database, std::move(t)); }
  static AppError io(std::string path, std::error_code ec);
  static AppError io_context(std::string context, std::error_code ec);
  static AppError json(std::string path, std::string parser_message);
  static AppError json_serialize(std::string message);
  static AppError toml(std::string path, std::string parser_message);
  static AppError http_status(std::uint16_t status, std::string body);
  static AppError localized(std::string key, std::string zh, std::string en);
  static AppError omo_config_not_found() { return simple(ErrorKind::OmoConfigNotFound, {}); }
  static AppError all_providers_circuit_open() {
    return simple(ErrorKind::AllProvidersCircuitOpen, {});
  }
  static AppError no_providers_configured() { return simple(ErrorKind::NoProvidersConfigured, {}); }

 private:
  static AppError simple(ErrorKind k, std::string t) {
    AppError e;
    e.kind = k;
    e.text = std::move(t);
    return e;
  }
};

// Consumes the error and gives its display text (the failure string of a command).
inline std::string app_error_into_string(AppError&& e) { return e.display(); }

// The operating system's message for an error code, as the program shows it:
// "<message> (os error <n>)".
std::string os_error_text(std::error_code ec);

// The skill operations' structured error text: {"code":..,"context":{..},"suggestion":..}.
std::string format_error_json(std::string_view code,
                              const std::vector<std::pair<std::string, std::string>>& context,
                              const std::string* suggestion);

template <class T>
using Result = std::expected<T, AppError>;
using Status = std::expected<void, AppError>;

inline std::unexpected<AppError> fail(AppError e) { return std::unexpected(std::move(e)); }

}  // namespace tallowby

// Propagates the error of an expression of type Result<T>; yields its value otherwise.
// Uses a GNU statement expression (g++ and clang both support it).
#define TRY(expr)                                                 \
  ({                                                              \
    auto _tallowby_try = (expr);                                  \
    if (!_tallowby_try) {                                         \
      return ::std::unexpected(std::move(_tallowby_try.error())); \
    }                                                             \
    std::move(_tallowby_try).value();                             \
  })

// For Result<void>/Status expressions.
#define TRY_VOID(expr)                                            \
  do {                                                            \
    auto _tallowby_try = (expr);                                  \
    if (!_tallowby_try) {                                         \
      return ::std::unexpected(std::move(_tallowby_try.error())); \
    }                                                             \
  } while (0)

// The same inside coroutines that return awaitable<Result<T>>: the error leaves with co_return.
// g++ 12 cannot compile a co_await inside a statement expression, so CO_TRY takes a plain
// expression; the result of an awaited call goes through CO_TRY_ASSIGN or CO_TRY_VOID:
//   int n = CO_TRY(parse_count(text));
//   CO_TRY_ASSIGN(auto rows, co_await load_rows(db));
//   CO_TRY_VOID(co_await save(db, rows));
#define CO_TRY(expr)                                                 \
  ({                                                                 \
    auto _tallowby_try = (expr);                                     \
    if (!_tallowby_try) {                                            \
      co_return ::std::unexpected(std::move(_tallowby_try.error())); \
    }                                                                \
    std::move(_tallowby_try).value();                                \
  })

#define CO_TRY_VOID(expr)                                            \
  do {                                                               \
    auto _tallowby_try = (expr);                                     \
    if (!_tallowby_try) {                                            \
      co_return ::std::unexpected(std::move(_tallowby_try.error())); \
    }                                                                \
  } while (0)

// Declares (or assigns) `decl` from the value of `expr`, which may contain co_await.
#define CO_TRY_ASSIGN(decl, expr) \
  TALLOWBY_CO_TRY_ASSIGN_(TALLOWBY_CO_TRY_CAT_(_tallowby_co_try_, __LINE__), decl, expr)
#define TALLOWBY_CO_TRY_CAT2_(a, b) a##b
#define TALLOWBY_CO_TRY_CAT_(a, b) TALLOWBY_CO_TRY_CAT2_(a, b)
#define TALLOWBY_CO_TRY_ASSIGN_(tmp, decl, expr)         \
  auto tmp = (expr);                                     \
  if (!tmp) {                                            \
    co_return ::std::unexpected(std::move(tmp.error())); \
  }                                                      \
  decl = std::move(tmp).value()
