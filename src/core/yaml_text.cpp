#include "core/yaml_text.hpp"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <exception>
#include <limits>

#include "core/unicode.hpp"

namespace tallowby::yaml_text {
namespace {

constexpr std::string_view kTagStr = "tag:yaml.org,2002:str";
constexpr std::string_view kTagInt = "tag:yaml.org,2002:int";
constexpr std::string_view kTagFloat = "tag:yaml.org,2002:float";
constexpr std::string_view kTagBool = "tag:yaml.org,2002:bool";
constexpr std::string_view kTagNull = "tag:yaml.org,2002:null";
constexpr std::string_view kTagSeq = "tag:yaml.org,2002:seq";
constexpr std::string_view kTagMap = "tag:yaml.org,2002:map";

const std::string kDepthMessage = fmt::format("nesting deeper than {} levels", kMaxDepth);

// Aliases make the node graph share nodes, so a few hundred bytes can stand for millions of
// nodes once every alias is expanded. Walks count each visit and stop at this many.
constexpr std::size_t kMaxExpandedNodes = 100'000;
const std::string kSizeMessage =
    fmt::format("more than {} nodes once aliases are expanded", kMaxExpandedNodes);

bool all_of(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) {
    return false;
  }
  for (char c : s) {
    if (!pred(c)) {
      return false;
    }
  }
  return true;
}
bool is_dec(char c) { return c >= '0' && c <= '9'; }
bool is_oct(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string_view strip_sign(std::string_view s, bool& negative) {
  negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  return s;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool is_core_float(std::string_view s) {
  bool neg = false;
  s = strip_sign(s, neg);
  std::size_t p = 0;
  std::size_t int_digits = 0;
  while (p < s.size() && is_dec(s[p])) {
    ++p;
    ++int_digits;
  }
  std::size_t frac_digits = 0;
  if (p < s.size() && s[p] == '.') {
    ++p;
    while (p < s.size() && is_dec(s[p])) {
      ++p;
      ++frac_digits;
    }
  }
  if (int_digits == 0 && frac_digits == 0) {
    return false;
  }
  if (p < s.size() && (s[p] == 'e' || s[p] == 'E')) {
    ++p;
    if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
      ++p;
    }
    const std::size_t exp = p;
    while (p < s.size() && is_dec(s[p])) {
      ++p;
    }
    if (p == exp) {
      return false;
    }
  }
  return p == s.size();
}

bool is_core_special_float(std::string_view s) {
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    return true;
  }
  bool neg = false;
  s = strip_sign(s, neg);
  return s == ".inf" || s == ".Inf" || s == ".INF";
}

json::Value int_value(std::string_view text) {
  bool negative = false;
  std::string_view s = strip_sign(text, negative);
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'x')) {
    base = s[1] == 'o' ? 8 : 16;
    s.remove_prefix(2);
  }
  std::uint64_t mag = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), mag, base);
  if (r.ec == std::errc::result_out_of_range) {
    double d = 0;
    for (char c : s) {
      d = d * base + (is_dec(c) ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return json::Value(negative ? -d : d);
  }
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative) {
    return mag <= kMax ? json::Value(static_cast<std::int64_t>(mag)) : json::Value(mag);
  }
  if (mag <= kMax + 1) {
    return json::Value(static_cast<std::int64_t>(0 - mag));
  }
  return json::Value(-static_cast<double>(mag));
}

// Non-finite floats have no JSON form and read as null, as JSON writers treat them.
json::Value float_value(std::string_view text) {
  if (is_core_special_float(text)) {
    return json::Value();
  }
  bool negative = false;
  const std::string_view s = strip_sign(text, negative);
  double d = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), d);
  if (r.ec == std::errc::result_out_of_range) {
    return json::Value();
  }
  return json::Value(negative ? -d : d);
}

bool json_depth_exceeds(const json::Value& v, int depth) {
  if (!v.is_structured()) {
    return false;
  }
  if (depth >= kMaxDepth) {
    return true;
  }
  for (const auto& child : v) {
    if (json_depth_exceeds(child, depth + 1)) {
      return true;
    }
  }
  return false;
}

enum class Walk { Ok, TooDeep, TooLarge, BadText };

Walk yaml_walk(const YAML::Node& n, int depth, std::size_t& visited) {
  if (++visited > kMaxExpandedNodes) {
    return Walk::TooLarge;
  }
  if (n.IsScalar()) {
    // Escapes can spell what the text itself may not hold (a lone surrogate).
    return core::is_valid_utf8(n.Scalar()) ? Walk::Ok : Walk::BadText;
  }
  if (!n.IsSequence() && !n.IsMap()) {
    return Walk::Ok;
  }
  if (depth >= kMaxDepth) {
    return Walk::TooDeep;
  }
  for (const auto& it : n) {
    Walk w = Walk::Ok;
    if (n.IsMap()) {
      w = yaml_walk(it.first, depth + 1, visited);
      if (w == Walk::Ok) {
        w = yaml_walk(it.second, depth + 1, visited);
      }
    } else {
      w = yaml_walk(it, depth + 1, visited);
    }
    if (w != Walk::Ok) {
      return w;
    }
  }
  return Walk::Ok;
}

// A string holding a C0 or C1 control character, DEL, or a Unicode line or paragraph separator:
// written plain, a reader would fold, drop or split on it, so it is always double-quoted.
bool has_control_character(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) {
      return true;
    }
    const auto next = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
    if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {
      return true;
    }
    if (c == 0xE2 && next == 0x80 && i + 2 < s.size() &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      return true;
    }
  }
  return false;
}

struct Failure {
  std::string message;
};

// Shared by the writer and the conversion: refuses a node past the nesting or expansion limit.
void enter_node(int depth, std::size_t& visited) {
  if (depth > kMaxDepth) {
    throw Failure{kDepthMessage};
  }
  if (++visited > kMaxExpandedNodes) {
    throw Failure{kSizeMessage};
  }
}

void emit_node(YAML::Emitter& out, const YAML::Node& n, int depth, std::size_t& visited) {
  enter_node(depth, visited);
  const std::string& tag = n.Tag();
  const bool untagged = tag.empty() || tag == "?" || tag == "!";
  switch (n.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      if (!untagged && tag != kTagNull) {
        out << YAML::VerbatimTag(tag);
      }
      out << YAML::Null;
      return;
    case YAML::NodeType::Scalar: {
      const std::string& text = n.Scalar();
      if (has_control_character(text) &&
          (tag.empty() || tag == "?" || tag == "!" || tag == kTagStr)) {
        // Always a string: no core-schema type has a control character in its text.
        out << YAML::DoubleQuoted << text;
      } else if (tag.empty() || tag == "?") {
        out << text;  // plain intent: typed again by the core schema when read
      } else if (tag == "!" || tag == kTagStr) {
        if (text.empty() || classify_plain(text) != PlainType::String) {
          out << YAML::DoubleQuoted << text;
        } else {
          out << text;
        }
      } else {
        out << YAML::VerbatimTag(tag) << text;
      }
      return;
    }
    case YAML::NodeType::Sequence:
      if (!untagged && tag != kTagSeq) {
        out << YAML::VerbatimTag(tag);
      }
      out << YAML::BeginSeq;
      for (const auto& item : n) {
        emit_node(out, item, depth + 1, visited);
      }
      out << YAML::EndSeq;
      return;
    case YAML::NodeType::Map:
      if (!untagged && tag != kTagMap) {
        out << YAML::VerbatimTag(tag);
      }
      out << YAML::BeginMap;
      for (const auto& it : n) {
        out << YAML::Key;
        emit_node(out, it.first, depth + 1, visited);
        out << YAML::Value;
        emit_node(out, it.second, depth + 1, visited);
      }
      out << YAML::EndMap;
      return;
  }
}

json::Value scalar_to_json(const YAML::Node& n) {
  const std::string& tag = n.Tag();
  const std::string& text = n.Scalar();
  if (tag == "!" || tag == kTagStr) {
    return json::Value(text);
  }
  PlainType type = classify_plain(text);
  if (tag == "?" || tag.empty()) {
    // typed below
  } else if (tag == kTagInt && type == PlainType::Int) {
  } else if (tag == kTagFloat && (type == PlainType::Float || type == PlainType::Int)) {
    type = PlainType::Float;
  } else if (tag == kTagBool && type == PlainType::Bool) {
  } else if (tag == kTagNull && type == PlainType::Null) {
  } else {
    throw Failure{fmt::format("value `{}` with tag `{}` has no JSON form", text, tag)};
  }
  switch (type) {
    case PlainType::Null:
      return json::Value();
    case PlainType::Bool:
      return json::Value(text[0] == 't' || text[0] == 'T');
    case PlainType::Int:
      return int_value(text);
    case PlainType::Float:
      return float_value(text);
    case PlainType::String:
      break;
  }
  return json::Value(text);
}

json::Value node_to_json(const YAML::Node& n, int depth, std::size_t& visited) {
  enter_node(depth, visited);
  const std::string& tag = n.Tag();
  const bool untagged = tag.empty() || tag == "?" || tag == "!";
  switch (n.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      if (!untagged && tag != kTagNull) {
        throw Failure{fmt::format("null with tag `{}` has no JSON form", tag)};
      }
      return json::Value();
    case YAML::NodeType::Scalar:
      return scalar_to_json(n);
    case YAML::NodeType::Sequence: {
      if (!untagged && tag != kTagSeq) {
        throw Failure{fmt::format("sequence with tag `{}` has no JSON form", tag)};
      }
      json::Value arr = json::Value::array();
      for (const auto& item : n) {
        arr.push_back(node_to_json(item, depth + 1, visited));
      }
      return arr;
    }
    case YAML::NodeType::Map: {
      if (!untagged && tag != kTagMap) {
        throw Failure{fmt::format("mapping with tag `{}` has no JSON form", tag)};
      }
      json::Value obj = json::Value::object();
      for (const auto& it : n) {
        if (!it.first.IsScalar()) {
          throw Failure{"a mapping key that is not a scalar has no JSON form"};
        }
        const json::Value key = scalar_to_json(it.first);
        std::string name = key.is_string() ? key.get<std::string>() : it.first.Scalar();
        obj[std::move(name)] = node_to_json(it.second, depth + 1, visited);
      }
      return obj;
    }
  }
  return json::Value();
}

}  // namespace

PlainType classify_plain(std::string_view s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") {
    return PlainType::Null;
  }
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") {
    return PlainType::Bool;
  }
  bool neg = false;
  if (all_of(strip_sign(s, neg), is_dec) ||
      (s.size() > 2 && s.substr(0, 2) == "0o" && all_of(s.substr(2), is_oct)) ||
      (s.size() > 2 && s.substr(0, 2) == "0x" && all_of(s.substr(2), is_hex))) {
    return PlainType::Int;
  }
  if (is_core_float(s) || is_core_special_float(s)) {
    return PlainType::Float;
  }
  return PlainType::String;
}

Result<YAML::Node> load(std::string_view text) {
  if (const std::size_t bad = core::first_invalid_utf8(text); bad != std::string_view::npos) {
    return fail(AppError::config(fmt::format("invalid UTF-8 at byte {}", bad)));
  }
  try {
    YAML::Node node = YAML::Load(std::string(text));
    std::size_t visited = 0;
    switch (yaml_walk(node, 0, visited)) {
      case Walk::TooDeep:
        return fail(AppError::config(kDepthMessage));
      case Walk::TooLarge:
        return fail(AppError::config(kSizeMessage));
      case Walk::BadText:
        return fail(AppError::config("a scalar is not valid UTF-8"));
      case Walk::Ok:
        break;
    }
    return node;
  } catch (const std::exception& e) {
    return fail(AppError::config(e.what()));
  }
}

Result<std::string> emit(const YAML::Node& node) {
  try {
    YAML::Emitter out;
    std::size_t visited = 0;
    emit_node(out, node, 0, visited);
    if (!out.good()) {
      return fail(AppError::config(out.GetLastError()));
    }
    return std::string(out.c_str(), out.size());
  } catch (const Failure& f) {
    return fail(AppError::config(f.message));
  } catch (const std::exception& e) {
    return fail(AppError::config(e.what()));
  }
}

Result<YAML::Node> json_to_yaml_value(const json::Value& value) {
  if (json_depth_exceeds(value, 0)) {
    return fail(AppError::config(fmt::format("Failed to convert JSON to YAML: {}", kDepthMessage)));
  }
  std::string text;
  try {
    text = json::dump_compact(value);
  } catch (const std::exception& e) {
    return fail(AppError::config(fmt::format("Failed to serialize JSON value: {}", e.what())));
  }
  auto node = load(text);
  if (!node) {
    return fail(
        AppError::config(fmt::format("Failed to convert JSON to YAML: {}", node.error().text)));
  }
  return std::move(*node);
}

Result<json::Value> yaml_to_json_value(const YAML::Node& node) {
  auto text = emit(node);
  if (!text) {
    return fail(
        AppError::config(fmt::format("Failed to serialize YAML value: {}", text.error().text)));
  }
  auto reread = load(*text);
  if (!reread) {
    return fail(
        AppError::config(fmt::format("Failed to convert YAML to JSON: {}", reread.error().text)));
  }
  try {
    std::size_t visited = 0;
    return node_to_json(*reread, 0, visited);
  } catch (const Failure& f) {
    return fail(AppError::config(fmt::format("Failed to convert YAML to JSON: {}", f.message)));
  } catch (const std::exception& e) {
    return fail(AppError::config(fmt::format("Failed to convert YAML to JSON: {}", e.what())));
  }
}

}  // namespace tallowby::yaml_text
