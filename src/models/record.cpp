#include "models/record.hpp"

#include <fmt/format.h>

namespace tallowby::models {

std::string RecordError::display() const {
  if (!position) {
    return message;
  }
  return fmt::format("{} at line {} column {}", message, position->line, position->column);
}

RecordError RecordError::from_parse(const json::ParseError& e) {
  return RecordError{e.message, json::Position{e.line, e.column}};
}

std::string msg_invalid_type(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string msg_invalid_type_of(const json::Value& found, std::string_view expected) {
  return msg_invalid_type(json::describe_found(found), expected);
}

std::string msg_invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}

std::string msg_invalid_length(std::size_t len, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", len, expected);
}

std::string msg_missing_field(std::string_view key) {
  return fmt::format("missing field `{}`", key);
}

std::string msg_duplicate_field(std::string_view key) {
  return fmt::format("duplicate field `{}`", key);
}

std::string msg_unknown_variant(std::string_view name, const std::vector<std::string>& names) {
  return fmt::format("unknown variant `{}`, expected {}", name, name_list(names));
}

std::string msg_untagged_mismatch(std::string_view type_name) {
  return fmt::format("data did not match any variant of untagged enum {}", type_name);
}

std::string name_list(const std::vector<std::string>& names) {
  switch (names.size()) {
    case 0:
      return "there are no variants";
    case 1:
      return fmt::format("`{}`", names[0]);
    case 2:
      return fmt::format("`{}` or `{}`", names[0], names[1]);
    default:
      break;
  }
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      out += ", ";
    }
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

std::string struct_text(std::string_view name) { return fmt::format("struct {}", name); }

std::string struct_array_text(std::string_view name, std::size_t fields) {
  return fmt::format("struct {} with {} {}", name, fields, fields == 1 ? "element" : "elements");
}

namespace detail {

json::Value number_value(const json::Number& n) {
  switch (n.kind) {
    case json::NumberKind::Unsigned:
      return json::Value(n.u);
    case json::NumberKind::Signed:
      return json::Value(n.i);
    case json::NumberKind::Float:
      break;
  }
  return json::Value(n.f);
}

json::Number value_number(const json::Value& v) {
  json::Number n;
  if (v.is_number_unsigned()) {
    n.kind = json::NumberKind::Unsigned;
    n.u = v.get<std::uint64_t>();
  } else if (v.is_number_integer()) {
    n.kind = json::NumberKind::Signed;
    n.i = v.get<std::int64_t>();
  } else {
    n.kind = json::NumberKind::Float;
    n.f = v.get<double>();
  }
  return n;
}

bool number_to_int(const json::Number& n, __int128 min, __int128 max, std::string_view text,
                   __int128& out, std::string& err) {
  __int128 x = 0;
  switch (n.kind) {
    case json::NumberKind::Unsigned:
      x = n.u;
      break;
    case json::NumberKind::Signed:
      x = n.i;
      break;
    case json::NumberKind::Float:
      err = msg_invalid_type(json::describe_found(json::Value(n.f)), text);
      return false;
  }
  if (x < min || x > max) {
    err = msg_invalid_value(json::describe_found(number_value(n)), text);
    return false;
  }
  out = x;
  return true;
}

bool fail_invalid_type_text(json::Reader& rd, std::string_view expected) {
  switch (rd.peek()) {
    case json::Next::Null:
      if (!rd.read_null()) {
        return false;
      }
      return rd.fail(msg_invalid_type("null", expected));
    case json::Next::True:
    case json::Next::False: {
      bool b = false;
      if (!rd.read_bool(b)) {
        return false;
      }
      return rd.fail(msg_invalid_type(json::describe_found(json::Value(b)), expected));
    }
    case json::Next::Number: {
      json::Number n;
      if (!rd.read_number(n)) {
        return false;
      }
      return rd.fail(msg_invalid_type(json::describe_found(number_value(n)), expected));
    }
    case json::Next::String: {
      std::string s;
      if (!rd.read_string(s)) {
        return false;
      }
      return rd.fail(msg_invalid_type(json::describe_found(json::Value(std::move(s))), expected));
    }
    case json::Next::Array:
      return rd.fail_at_peek(msg_invalid_type("sequence", expected));
    case json::Next::Object:
      return rd.fail_at_peek(msg_invalid_type("map", expected));
    default:
      // End of text or a byte that starts no value: the parser's own message.
      return rd.skip_value();
  }
}

}  // namespace detail

}  // namespace tallowby::models
