/*
 * Builds the program's error values and turns them into text. The makers below fill just the
 * members their kind uses, and display() and debug() switch on that kind to pick them out again,
 * so a maker and its case in both switches must agree on where each string sits. os_error_text()
 * supplies the source text of the two I/O kinds, while the error code kept beside it lets
 * is_not_found() decide without reading text. format_error_json() stands apart: it renders a code
 * and context pairs and takes no AppError.
 */
#include "core/result.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/fs.hpp"

namespace tallowby {

std::string os_error_text(std::error_code ec) {
  // The number is added just for these two categories, whose values are operating system or errno
  // numbers. A default-constructed code is in the system category, so it gets the suffix too, with
  // 0.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return fmt::format("{} (os error {})", ec.message(), ec.value());
  }
  return ec.message();
}

AppError AppError::io(std::string path, std::error_code ec) {
  // A file refused before it was read (not a regular file, too large) says so in whole words.
  if (auto refusal = core::fs::read_refusal_text(path, ec)) {
    // The kind becomes Message, so display() prints the refusal without the IO prefix, and
    // is_not_found() is false whatever the code.
    AppError e = message(std::move(*refusal));
    e.code = ec;
    return e;
  }
  AppError e;
  e.kind = ErrorKind::Io;
  // Moved only now, because the refusal check above still had to read the path.
  e.text = std::move(path);
  e.source = os_error_text(ec);
  e.code = ec;
  return e;
}

// display() puts no fixed prefix before this kind, so the context must read as the start of the
// line: "open log" gives "open log: <message> (os error 2)" for code 2.
AppError AppError::io_context(std::string context, std::error_code ec) {
  AppError e;
  e.kind = ErrorKind::IoContext;
  e.text = std::move(context);
  e.source = os_error_text(ec);
  e.code = ec;
  return e;
}

AppError AppError::json(std::string path, std::string parser_message) {
  AppError e;
  e.kind = ErrorKind::Json;
  e.text = std::move(path);
  e.source = std::move(parser_message);
  return e;
}

AppError AppError::json_serialize(std::string message) {
  AppError e;
  e.kind = ErrorKind::JsonSerialize;
  // The text goes into source, not text, because display() and debug() read source alone for this
  // kind.
  e.source = std::move(message);
  return e;
}

AppError AppError::toml(std::string path, std::string parser_message) {
  AppError e;
  e.kind = ErrorKind::Toml;
  e.text = std::move(path);
  e.source = std::move(parser_message);
  return e;
}

AppError AppError::http_status(std::uint16_t status, std::string body) {
  AppError e;
  e.kind = ErrorKind::HttpStatus;
  e.status = status;
  e.text = std::move(body);
  return e;
}

// The key appears only in debug(); display() joins the two texts, so zh "甲" and en "a" give "甲
// (a)".
AppError AppError::localized(std::string key, std::string zh, std::string en) {
  AppError e;
  e.kind = ErrorKind::Localized;
  e.key = std::move(key);
  e.zh = std::move(zh);
  e.en = std::move(en);
  return e;
}

TALLOWBY_VALUE_MEMBERS_DEFAULT(AppError);

bool AppError::is_not_found() const {
  // The kind is tested first because io() also stores a code in Message errors. Comparing with
  // std::errc goes through the portable condition, so a system category code matches as well as a
  // generic one.
  return (kind == ErrorKind::Io || kind == ErrorKind::IoContext) &&
         code == std::errc::no_such_file_or_directory;
}

std::string AppError::display() const {
  switch (kind) {
    case ErrorKind::Config: return "配置错误: " + text;
    case ErrorKind::InvalidInput: return "无效输入: " + text;
    case ErrorKind::Conflict: return "并发冲突: " + text;
    case ErrorKind::Io: return fmt::format("IO 错误: {}: {}", text, source);
    case ErrorKind::IoContext: return fmt::format("{}: {}", text, source);
    case ErrorKind::Json: return fmt::format("JSON 解析错误: {}: {}", text, source);
    case ErrorKind::JsonSerialize: return "JSON 序列化失败: " + source;
    case ErrorKind::Toml: return fmt::format("TOML 解析错误: {}: {}", text, source);
    case ErrorKind::Lock: return "锁获取失败: " + text;
    case ErrorKind::McpValidation: return "MCP 校验失败: " + text;
    case ErrorKind::Message: return text;
    case ErrorKind::HttpStatus: return fmt::format("HTTP {}: {}", status, text);
    case ErrorKind::Localized: return fmt::format("{} ({})", zh, en);
    case ErrorKind::Database: return "数据库错误: " + text;
    case ErrorKind::OmoConfigNotFound: return "OMO 配置文件不存在";
    case ErrorKind::AllProvidersCircuitOpen: return "所有供应商已熔断，无可用渠道";
    case ErrorKind::NoProvidersConfigured: return "未配置供应商";
  }
  // Reached only if kind holds a value outside the enumerators.
  return text;
}

// The {:?} format quotes and escapes strings, so a line break inside a text prints as \n and the
// result stays on one line. Doubled braces print as single ones.
std::string AppError::debug() const {
  switch (kind) {
    case ErrorKind::Config: return fmt::format("Config({:?})", text);
    case ErrorKind::InvalidInput: return fmt::format("InvalidInput({:?})", text);
    case ErrorKind::Conflict: return fmt::format("Conflict({:?})", text);
    case ErrorKind::Io: return fmt::format("Io {{ path: {:?}, source: {:?} }}", text, source);
    case ErrorKind::IoContext:
      return fmt::format("IoContext {{ context: {:?}, source: {:?} }}", text, source);
    case ErrorKind::Json: return fmt::format("Json {{ path: {:?}, source: {:?} }}", text, source);
    case ErrorKind::JsonSerialize: return fmt::format("JsonSerialize {{ source: {:?} }}", source);
    case ErrorKind::Toml: return fmt::format("Toml {{ path: {:?}, source: {:?} }}", text, source);
    case ErrorKind::Lock: return fmt::format("Lock({:?})", text);
    case ErrorKind::McpValidation: return fmt::format("McpValidation({:?})", text);
    case ErrorKind::Message: return fmt::format("Message({:?})", text);
    case ErrorKind::HttpStatus:
      return fmt::format("HttpStatus {{ status: {}, body: {:?} }}", status, text);
    case ErrorKind::Localized:
      return fmt::format("Localized {{ key: {:?}, zh: {:?}, en: {:?} }}", key, zh, en);
    case ErrorKind::Database: return fmt::format("Database({:?})", text);
    case ErrorKind::OmoConfigNotFound: return "OmoConfigNotFound";
    case ErrorKind::AllProvidersCircuitOpen: return "AllProvidersCircuitOpen";
    case ErrorKind::NoProvidersConfigured: return "NoProvidersConfigured";
  }
  return "AppError";
}

std::string format_error_json(std::string_view code,
                              const std::vector<std::pair<std::string, std::string>>& context,
                              const std::string* suggestion) {
  try {
    // The ordered type keeps keys in insertion order, where the plain json type would sort them.
    nlohmann::ordered_json ctx = nlohmann::ordered_json::object();
    for (const auto& [k, v] : context) {
      // A repeated key overwrites the earlier value but keeps its first position.
      ctx[k] = v;
    }
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["code"] = std::string(code);
    out["context"] = std::move(ctx);
    // A null pointer gives JSON null, so the key is present either way.
    out["suggestion"] = suggestion ? nlohmann::ordered_json(*suggestion) : nlohmann::ordered_json();
    // dump() throws when a string is not valid UTF-8, which leads to the plain text fallback
    // below; that result is not JSON.
    return out.dump();
  } catch (...) {
    return "ERROR:" + std::string(code);
  }
}

}  // namespace tallowby
