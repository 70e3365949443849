/*
 * Converts a parsed TOML table tree into a JSON tree, and a JSON object back into TOML text.
 * Reading is a mutual recursion: to_json() sorts each entry by what it holds and passes values to
 * value_to_json(), which comes back to to_json() for an inline table. Writing starts in
 * json_to_toml_text() and recurses through write_table(), which leaves single values to
 * inline_value(). The writers append to one shared string and carry the key path of the current
 * spot for headers and error messages; a failure travels up in the returned std::expected.
 */
#include "core/toml_json.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

namespace tallowby::toml {

namespace {

json::Value value_to_json(const Value& value) {
  switch (value.kind()) {
    case ValueKind::String:
      return *value.as_string();
    case ValueKind::Integer:
      return *value.as_integer();
    case ValueKind::Float:
      return *value.as_float();
    case ValueKind::Boolean:
      return *value.as_bool();
    case ValueKind::Datetime:
      return *value.as_datetime();
    case ValueKind::Array: {
      json::Value out = json::Value::array();
      for (const Value& element : value.as_array()->values()) {
        out.push_back(value_to_json(element));
      }
      return out;
    }
    case ValueKind::InlineTable:
      return to_json(*value.as_inline_table());
  }
  return nullptr;
}

using Out = std::expected<void, std::string>;

std::string path_text(const std::vector<std::string>& path) {
  std::string out;
  for (const auto& segment : path) {
    if (!out.empty()) {
      out += '.';
    }
    out += key_repr(segment);
  }
  return out;
}

std::string float_text(double d) {
  if (std::isnan(d)) {
    return "nan";
  }
  if (std::isinf(d)) {
    return d < 0 ? "-inf" : "inf";
  }
  return json::format_float(d);
}

Out inline_value(const json::Value& v, const std::vector<std::string>& path, std::string& out) {
  if (v.is_null()) {
    return std::unexpected("TOML has no null value (at " + path_text(path) + ")");
  }
  if (v.is_boolean()) {
    out += v.get<bool>() ? "true" : "false";
  } else if (v.is_number_unsigned()) {
    // The unsigned test comes before the integer one, so 9223372036854775808 meets this limit
    // instead of being read as a signed number.
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected("integer out of TOML range (at " + path_text(path) + ")");
    }
    out += std::to_string(u);
  } else if (v.is_number_integer()) {
    out += std::to_string(v.get<std::int64_t>());
  } else if (v.is_number_float()) {
    out += float_text(v.get<double>());
  } else if (v.is_string()) {
    out += basic_string_repr(v.get_ref<const std::string&>());
  } else if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& element : v) {
      out += first ? "" : ", ";
      first = false;
      // Elements keep the array's own path, so an error inside an array names the array's key and
      // no index.
      if (auto r = inline_value(element, path, out); !r) {
        return r;
      }
    }
    out += ']';
  } else {
    out += '{';
    bool first = true;
    for (const auto& [key, member] : v.items()) {
      // Spacing depends on whether a member was written: two members give `{ a = 1, b = 2 }`, none
      // gives `{}`.
      out += first ? " " : ", ";
      first = false;
      out += key_repr(key) + " = ";
      auto inner = path;
      inner.push_back(key);
      if (auto r = inline_value(member, inner, out); !r) {
        return r;
      }
    }
    out += first ? "}" : " }";
  }
  return {};
}

// An empty array does not count, since [[header]] sections could not express it; it is written as
// a plain `key = []`. One element that is not an object makes the whole array inline.
bool is_table_array(const json::Value& v) {
  if (!v.is_array() || v.empty()) {
    return false;
  }
  for (const auto& element : v) {
    if (!element.is_object()) {
      return false;
    }
  }
  return true;
}

Out write_table(const json::Value& object, std::vector<std::string>& path, bool array_element,
                std::string& out) {
  bool has_plain = false;
  for (const auto& [key, member] : object.items()) {
    has_plain = has_plain || !(member.is_object() || is_table_array(member));
  }
  // For {"a": {"b": {"c": 1}}} the call for `a` writes nothing itself and the output starts with
  // [a.b]. An empty object needs its header, or it would vanish from the text.
  if (!path.empty() && (array_element || has_plain || object.empty())) {
    if (!out.empty()) {
      out += '\n';
    }
    out += array_element ? "[[" + path_text(path) + "]]\n" : "[" + path_text(path) + "]\n";
  }
  // Plain keys must come first: after a sub-table's header, a `key = value` line would belong to
  // that sub-table.
  for (const auto& [key, member] : object.items()) {
    if (member.is_object() || is_table_array(member)) {
      continue;
    }
    out += key_repr(key) + " = ";
    path.push_back(key);
    auto r = inline_value(member, path, out);
    // Popped before the result is checked, so the caller gets its path back on failure too.
    path.pop_back();
    if (!r) {
      return r;
    }
    out += '\n';
  }
  for (const auto& [key, member] : object.items()) {
    if (!(member.is_object() || is_table_array(member))) {
      continue;
    }
    path.push_back(key);
    Out r;
    if (member.is_object()) {
      r = write_table(member, path, false, out);
    } else {
      for (const auto& element : member) {
        // The break leaves just the element loop; the error stays in `r` and is returned after the
        // pop below.
        if (r = write_table(element, path, true, out); !r) {
          break;
        }
      }
    }
    path.pop_back();
    if (!r) {
      return r;
    }
  }
  return {};
}

}  // namespace

json::Value to_json(const Table& table) {
  json::Value out = json::Value::object();
  for (const TableEntry& entry : table.entries()) {
    const Item& item = entry.item;
    if (const Value* value = item.as_value()) {
      out[entry.key.get()] = value_to_json(*value);
    } else if (const Table* sub = item.as_table()) {
      out[entry.key.get()] = to_json(*sub);
    } else if (const ArrayOfTables* tables = item.as_array_of_tables()) {
      json::Value list = json::Value::array();
      for (const Table& element : tables->tables()) {
        list.push_back(to_json(element));
      }
      out[entry.key.get()] = std::move(list);
    }
  }
  return out;
}

json::Value to_json(const Document& doc) { return to_json(doc.root()); }

std::expected<std::string, std::string> json_to_toml_text(const json::Value& root) {
  if (!root.is_object()) {
    return std::unexpected("a TOML document must be a table");
  }
  std::string out;
  std::vector<std::string> path;
  if (auto r = write_table(root, path, false, out); !r) {
    return std::unexpected(r.error());
  }
  return out;
}

}  // namespace tallowby::toml
