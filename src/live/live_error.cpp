/*
 * Builds the error values of the live-file code and turns them into display text, debug text or
 * the application's own error type. The factories fill in the fields that belong to one kind and
 * leave the others at their defaults, so code that reads an error has to look at its kind first.
 * The free functions at the end prepare input and messages: they drop excerpt lines from a
 * message, check bytes for UTF-8 and split a key path into parent and key. No state is shared
 * between calls.
 */
#include "live/live_error.hpp"

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/unicode.hpp"

namespace tallowby::live {
namespace {

// Items are quoted and escaped, so a name containing a comma still reads as one entry: a and b
// give ["a", "b"], and an empty list gives [].
std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) {
      out += ", ";
    }
    out += fmt::format("{:?}", items[i]);
  }
  out += ']';
  return out;
}

}  // namespace

// Works on a copy, so the parent path can be reused for its other children.
KeyPath key_path_child(const KeyPath& path, std::string key) {
  KeyPath out = path;
  out.push_back(std::move(key));
  return out;
}

// Keys are joined without quoting, so the path a, b and the single key "a.b" both show as a.b; the
// result suits messages, not parsing back.
std::string key_path_display(const KeyPath& path) {
  if (path.empty()) {
    return "<root>";
  }
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i > 0) {
      out += '.';
    }
    out += path[i];
  }
  return out;
}

LiveError LiveError::parse(std::string path, std::uint64_t line, std::uint64_t column,
                           std::string message) {
  LiveError e;
  e.kind = Kind::Parse;
  e.path = std::move(path);
  e.line = line;
  e.column = column;
  e.message = std::move(message);
  return e;
}

// The label in expected is shown as it stands in the Chinese message, while expected_type_en
// translates it for the English one.
LiveError LiveError::shape(std::string path, KeyPath key_path, std::string_view expected) {
  LiveError e;
  e.kind = Kind::Shape;
  e.path = std::move(path);
  e.key_path = std::move(key_path);
  e.expected = std::string(expected);
  return e;
}

// Keeps the code beside its text, because display() and the conversion to AppError use the code to
// recognise a refused read.
LiveError LiveError::io(std::string path, std::error_code ec) {
  LiveError e;
  e.kind = Kind::Io;
  e.path = std::move(path);
  e.source = os_error_text(ec);
  e.code = ec;
  return e;
}

// For failures without a system code: code keeps its default and the message takes the place of
// the system text.
LiveError LiveError::io_other(std::string path, std::string message) {
  LiveError e;
  e.kind = Kind::Io;
  e.path = std::move(path);
  e.source = std::move(message);
  return e;
}

LiveError LiveError::conflict(std::string path) {
  LiveError e;
  e.kind = Kind::Conflict;
  e.path = std::move(path);
  return e;
}

LiveError LiveError::edit_conflict(std::string path, std::vector<std::string> keys) {
  LiveError e;
  e.kind = Kind::EditConflict;
  e.path = std::move(path);
  e.keys = std::move(keys);
  return e;
}

LiveError LiveError::route(std::string profile, std::string key) {
  LiveError e;
  e.kind = Kind::Route;
  e.profile = std::move(profile);
  e.key = std::move(key);
  return e;
}

std::string LiveError::display() const {
  switch (kind) {
    case Kind::Parse:
      return fmt::format("无法解析 {}（第 {} 行第 {} 列）: {}", path, line, column, message);
    case Kind::Shape:
      return fmt::format("{} 里的 {} 不是{}，为避免覆盖你的配置，没有写入", path,
                         key_path_display(key_path), expected);
    case Kind::Io:
      // When the lookup has wording for a refused read, that text replaces the generic IO message.
      if (auto refusal = core::fs::read_refusal_text(path, code)) {
        return std::move(*refusal);
      }
      return fmt::format("IO 错误: {}: {}", path, source);
    case Kind::Conflict:
      return fmt::format("{} 在写入过程中一直被其他程序修改，没有写入", path);
    case Kind::EditConflict:
      return fmt::format("{} 里的 {} 在编辑期间被其他程序修改过", path, quoted_list(keys));
    case Kind::Route:
      return fmt::format("Codex 当前生效的 profile \"{}\" 覆盖了 {}", profile, key);
  }
  return {};
}

// Strings are quoted and escaped, and doubled braces print as single ones. An Io error shows its
// source text but not its code.
std::string LiveError::debug() const {
  switch (kind) {
    case Kind::Parse:
      return fmt::format("Parse {{ path: {:?}, line: {}, column: {}, message: {:?} }}", path, line,
                         column, message);
    case Kind::Shape:
      return fmt::format("Shape {{ path: {:?}, key_path: {}, expected: {:?} }}", path,
                         quoted_list(key_path), expected);
    case Kind::Io:
      return fmt::format("Io {{ path: {:?}, source: {:?} }}", path, source);
    case Kind::Conflict:
      return fmt::format("Conflict {{ path: {:?} }}", path);
    case Kind::EditConflict:
      return fmt::format("EditConflict {{ path: {:?}, keys: {} }}", path, quoted_list(keys));
    case Kind::Route:
      return fmt::format("Route {{ profile: {:?}, key: {:?} }}", profile, key);
  }
  return {};
}

// A label outside these three falls back to a general phrase, so a new one needs an entry here to
// be named in English.
std::string_view expected_type_en(std::string_view expected) {
  if (expected == kExpectedObject) {
    return "an object";
  }
  if (expected == kExpectedArray) {
    return "an array";
  }
  if (expected == kExpectedTable) {
    return "a table";
  }
  return "the expected type";
}

// Takes the error by value so that its strings can be moved out.
AppError live_error_to_app_error(LiveError error) {
  switch (error.kind) {
    case LiveError::Kind::Parse:
      return AppError::localized(
          "live.parse_error",
          fmt::format(
              "无法解析 {}（第 {} 行第 {} 列）：{}。为避免覆盖你的配置，本次没有写入任何文件",
              error.path, error.line, error.column, error.message),
          fmt::format("Cannot parse {} (line {}, column {}): {}. Nothing was written, so your "
                      "configuration is unchanged",
                      error.path, error.line, error.column, error.message));
    case LiveError::Kind::Shape: {
      const std::string key_path = key_path_display(error.key_path);
      return AppError::localized(
          "live.shape_error",
          fmt::format("{} 里的 {} 不是{}。为避免覆盖你的配置，本次没有写入任何文件", error.path,
                      key_path, error.expected),
          fmt::format("{} in {} is not {}. Nothing was written, so your configuration is unchanged",
                      key_path, error.path, expected_type_en(error.expected)));
    }
    case LiveError::Kind::Io: {
      // A refused read is rebuilt from path and code. Other Io errors are copied field by field
      // below, so a message given to io_other survives although it has no code behind it.
      if (error.code.category() == core::fs::read_refusal_category()) {
        return AppError::io(std::move(error.path), error.code);
      }
      AppError e;
      e.kind = ErrorKind::Io;
      e.text = std::move(error.path);
      e.source = std::move(error.source);
      e.code = error.code;
      return e;
    }
    case LiveError::Kind::Conflict:
      return AppError::conflict(fmt::format("{} 在写入过程中一直被其他程序修改", error.path));
    case LiveError::Kind::EditConflict: {
      // The message is compact JSON, so a receiver can read the keys as data, for example
      // {"code":"LIVE_EDIT_CONFLICT","path":"p","keys":["a"]}.
      json::Value body = json::Value::object();
      body["code"] = "LIVE_EDIT_CONFLICT";
      body["path"] = error.path;
      body["keys"] = json::Value::array();
      for (auto& k : error.keys) {
        body["keys"].push_back(std::move(k));
      }
      return AppError::message(json::dump_compact(body));
    }
    case LiveError::Kind::Route:
      return AppError::localized(
          "provider.codex.config.profile_overrides_route",
          fmt::format("Codex 当前生效的 profile \"{0}\"（[profiles.{0}]）设置了 "
                      "{1}，切换后请求仍会按它发出，"
                      "不会发往目标供应商。请删掉这个 profile 里的 {1}，或把顶层的 profile 改掉。"
                      "本次没有写入任何文件",
                      error.profile, error.key),
          fmt::format("The active Codex profile \"{0}\" ([profiles.{0}]) sets {1}, so requests "
                      "would keep following it instead of the target provider. Remove {1} from "
                      "that profile or change the top-level profile. Nothing was written",
                      error.profile, error.key));
  }
  return AppError::message(error.display());
}

// Drops lines made of optional blanks, optional digits, optional blanks and then "|", and joins
// the rest with line feeds. For "bad value\n3 | a =\n  | ^\nexpected x\n" the result is "bad
// value\nexpected x".
std::string strip_snippet_lines(std::string_view text) {
  std::string out;
  bool first = true;
  std::size_t start = 0;
  // The bound is inclusive because text ending in a line feed has an empty last piece that starts
  // at text.size().
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) {
      end = text.size();
    }
    std::string_view line = text.substr(start, end - start);
    // A CR belongs to the line break when an LF follows it; at the very end of the text it stays
    // in the line.
    if (!last && line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    // The empty piece after a closing line feed is not a line of its own; blank lines elsewhere
    // are kept.
    const bool final_empty = last && line.empty() && start > 0;
    std::size_t p = 0;
    auto skip_space = [&] {
      while (p < line.size() && (line[p] == ' ' || line[p] == '\t' || line[p] == '\r' ||
                                 line[p] == '\v' || line[p] == '\f')) {
        ++p;
      }
    };
    skip_space();
    while (p < line.size() && line[p] >= '0' && line[p] <= '9') {
      ++p;
    }
    skip_space();
    // Digits alone do not make an excerpt line: "12 items" has no "|" after the number and is
    // kept.
    const bool snippet = p < line.size() && line[p] == '|';
    if (!snippet && !final_empty && !(last && text.empty())) {
      // The flag, rather than an empty out, tells whether a separator is due, so a leading blank
      // line survives.
      if (!first) {
        out += '\n';
      }
      out += line;
      first = false;
    }
    if (last) {
      break;
    }
    start = end + 1;
  }
  return out;
}

// Success returns the caller's own view without copying, so the bytes must outlive the result. A
// failure is a Parse error at the line and column of the first invalid byte.
LiveResult<std::string_view> live_text_utf8(std::string_view path, std::string_view bytes) {
  const std::size_t bad = core::first_invalid_utf8(bytes);
  if (bad == std::string_view::npos) {
    return bytes;
  }
  const auto [line, column] = core::line_column(bytes, bad);
  return std::unexpected(LiveError::parse(std::string(path), line, column, "不是 UTF-8 文本"));
}

LiveResult<std::pair<KeyPath, std::string>> split_patch_path(std::string_view path,
                                                             const KeyPath& key_path) {
  // The split below uses end() - 1 and back(), which need at least one key.
  if (key_path.empty()) {
    return std::unexpected(LiveError::io_other(
        std::string(path), "patch paths must name a key, not the document root"));
  }
  // The path a, b, c gives the parent a, b and the key c; a single key gives an empty parent,
  // which means the root.
  return std::pair<KeyPath, std::string>(KeyPath(key_path.begin(), key_path.end() - 1),
                                         key_path.back());
}

}  // namespace tallowby::live
