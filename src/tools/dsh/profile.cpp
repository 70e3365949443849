/*
 * Edits a harness profile, a YAML document whose root is a list of plugin entries, without
 * rewriting the parts that do not change. The text is parsed into items to find and check entries,
 * but `splice_dsh_profile_item` makes the change on the text itself, replacing one item's byte
 * range and leaving the rest as it stands. Callers therefore pass the item count and position from
 * a parse of that same text. The spliced result is parsed again before it is returned. The lookup
 * and comparison helpers treat quoted and plain scalars by their YAML type, not just their
 * characters.
 */
#include "tools/dsh/profile.hpp"

#include <fmt/format.h>

#include "core/unicode.hpp"
#include "core/yaml_text.hpp"
#include "live/yaml_lines.hpp"

namespace tallowby::tools::dsh {

namespace {

// Written when no item is left, so the file still holds an explicit list.
constexpr std::string_view kEmptyDocument = "[]\n";

// Where the root items start: a line beginning "- ", or one that is only "-" before its end.
bool starts_item(std::string_view line) {
  // Just the end is trimmed, so indentation counts: "- id: a" and "-\r\n" start a root item, while
  // "  - b" belongs to the item above it.
  std::string_view bare = line;
  while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r' || bare.back() == ' ' ||
                           bare.back() == '\t')) {
    bare.remove_suffix(1);
  }
  return line.starts_with("- ") || bare == "-";
}

Result<std::string> item_text(const YAML::Node& item) {
  // Emitting the node inside a one-element list gives it the "- " marker and the matching
  // indentation.
  YAML::Node sequence(YAML::NodeType::Sequence);
  sequence.push_back(item);
  auto text = yaml_text::emit(sequence);
  if (!text) {
    return fail(std::move(text.error()));
  }
  // The next item's text follows directly, so it needs a line end here to start on its own line.
  if (text->empty() || text->back() != '\n') {
    text->push_back('\n');
  }
  return std::move(*text);
}

// The scalar's type as the core schema reads it, tags taken into account.
std::string scalar_kind(const YAML::Node& node) {
  const std::string& tag = node.Tag();
  // yaml-cpp gives quoted scalars the tag "!", so "12" in quotes is a string while a plain 12 goes
  // on to be classified as an integer.
  if (tag == "!") {
    return "str";
  }
  if (tag.empty() || tag == "?") {
    switch (yaml_text::classify_plain(node.Scalar())) {
      case yaml_text::PlainType::Null:
        return "null";
      case yaml_text::PlainType::Bool:
        return "bool";
      case yaml_text::PlainType::Int:
        return "int";
      case yaml_text::PlainType::Float:
        return "float";
      case yaml_text::PlainType::String:
        return "str";
    }
  }
  if (tag == "tag:yaml.org,2002:str") {
    return "str";
  }
  // Any other tag stands for itself. A tagged scalar is thus not taken for a string, and an
  // explicit integer tag does not equal a plain integer.
  return tag;
}

}  // namespace

// Compares the keys' raw text and returns the first match, sharing storage with the parent. A
// missing key or a parent that is not a map gives a null node, so lookups can be chained without
// checks; use `has_key` where missing and null must be told apart.
YAML::Node yaml_child(const YAML::Node& node, std::string_view key) {
  if (!node.IsDefined() || !node.IsMap()) {
    return YAML::Node();
  }
  for (const auto& pair : node) {
    if (pair.first.IsScalar() && pair.first.Scalar() == key) {
      return pair.second;
    }
  }
  return YAML::Node();
}

namespace {

YAML::Node lookup(const YAML::Node& node, std::string_view key) { return yaml_child(node, key); }

bool has_key(const YAML::Node& node, std::string_view key) {
  if (!node.IsDefined() || !node.IsMap()) {
    return false;
  }
  for (const auto& pair : node) {
    if (pair.first.IsScalar() && pair.first.Scalar() == key) {
      return true;
    }
  }
  return false;
}

// Matches on the plugin name and, when a server is given, on `config.serverName`; both must be
// YAML strings.
bool is_mcp_entry(const YAML::Node& entry, const std::optional<std::string_view>& server) {
  if (text_of(entry, "name") != kMcpClient) {
    return false;
  }
  if (!server) {
    return true;
  }
  auto name = text_of(lookup(entry, "config"), "serverName");
  return name && *name == *server;
}

}  // namespace

bool is_yaml_string(const YAML::Node& node) {
  return node.IsDefined() && node.IsScalar() && scalar_kind(node) == "str";
}

// None when the key is missing or its value is not a string: a plain `id: 5` has no text here,
// while `id: "5"` gives 5.
std::optional<std::string> text_of(const YAML::Node& node, std::string_view key) {
  YAML::Node value = lookup(node, key);
  if (!is_yaml_string(value)) {
    return std::nullopt;
  }
  return value.Scalar();
}

Result<std::vector<YAML::Node>> parse_dsh_profile_items(std::string_view text) {
  auto doc = yaml_text::load(text);
  if (!doc) {
    // The prefix is what `attach_dsh_profile_path` recognizes, so the two must stay in step.
    return fail(AppError::config(fmt::format("{}: {}", kInvalidProfileYaml, doc.error().text)));
  }
  // An empty file, or one with nothing but comments, is a profile without items and not an error.
  if (!doc->IsDefined() || doc->IsNull()) {
    return std::vector<YAML::Node>{};
  }
  if (!doc->IsSequence()) {
    return fail(AppError::config("DeepSeek Harness profile must be a YAML sequence"));
  }
  std::vector<YAML::Node> items;
  for (const auto& item : *doc) {
    items.push_back(item);
  }
  return items;
}

AppError attach_dsh_profile_path(const std::filesystem::path& path, AppError error) {
  if (error.kind == ErrorKind::Config && error.text.starts_with(kInvalidProfileYaml)) {
    error.text = fmt::format("{} ({})", error.text, path.string());
  }
  return error;
}

// `item_count` and `index` must come from a parse of `text`. An item with `replace` takes the
// place of the one at `index`, and without it is appended; no item with `replace` deletes. When
// appending, `index` is not used.
Result<std::string> splice_dsh_profile_item(std::string_view text, std::size_t item_count,
                                            bool replace, std::size_t index,
                                            const std::optional<YAML::Node>& item) {
  std::string new_item;
  if (item) {
    new_item = TRY(item_text(*item));
  } else if (item_count == 0 || (item_count == 1 && replace)) {
    new_item = kEmptyDocument;
  }
  std::string out;
  const auto lines = live::split_lines_keep_ends(text);
  // Blank and comment lines are kept. Anything else, such as "[]", must go, since a block item
  // after it would not parse.
  if (item_count == 0) {
    for (std::string_view line : lines) {
      std::string_view bare = core::trim_white_space(live::strip_line_end(line));
      if (bare.empty() || bare.front() == '#') {
        out += line;
      }
    }
    if (!out.empty() && out.back() != '\n') {
      out += '\n';
    }
    out += new_item;
  } else {
    // Byte offsets of the root items, found by looking at the lines alone.
    std::vector<std::size_t> starts;
    std::size_t offset = 0;
    for (std::string_view line : lines) {
      if (starts_item(line)) {
        starts.push_back(offset);
      }
      offset += line.size();
    }
    // The line scan is trusted just when it agrees with the parser. A flow-style `[{id: a}]` has
    // one item but no starting line, so it is refused instead of being cut at the wrong place.
    if (starts.size() != item_count) {
      return fail(AppError::config("Use block-style YAML for the DeepSeek Harness profile"));
    }
    if (replace) {
      // An item reaches up to the next one or the end of the text. With starts 0, 40 and 90 in 120
      // bytes, index 1 covers 40 to 90 and index 2 covers 90 to 120. Comment lines before the next
      // item fall in this range.
      const std::size_t begin = starts.at(index);
      const std::size_t end = index + 1 < starts.size() ? starts[index + 1] : text.size();
      // Replacing emits the item anew from its nodes, which could not reproduce tags, anchors or
      // aliases. A deletion emits nothing and skips the test.
      if (item) {
        for (std::string_view line : live::split_lines_keep_ends(text.substr(begin, end - begin))) {
          if (live::has_unsupported_yaml_construct(live::strip_line_end(line))) {
            return fail(AppError::config(
                "This DeepSeek Harness profile entry uses YAML tags (such as !!js), anchors or "
                "aliases; edit it in cordis.patch.yml directly"));
          }
        }
      }
      out.append(text.substr(0, begin));
      out += new_item;
      out.append(text.substr(end));
    } else {
      // Nothing to append, as when a caller removes an item that is not there.
      if (new_item.empty()) {
        return std::string(text);
      }
      out.assign(text);
      if (!out.empty() && out.back() != '\n') {
        out += '\n';
      }
      out += new_item;
    }
  }
  // Catches an alias elsewhere in the text whose anchor was in the item just replaced or deleted.
  if (!parse_dsh_profile_items(out)) {
    return fail(AppError::config(
        "This change would leave a YAML alias without its anchor; edit cordis.patch.yml "
        "directly"));
  }
  return out;
}

Result<std::string> put_dsh_profile_item(std::string_view text, std::string_view id,
                                         const std::optional<YAML::Node>& item) {
  auto items = TRY(parse_dsh_profile_items(text));
  std::vector<std::size_t> found;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Root items alone are searched; entries nested under `insert` are not matched here.
    if (text_of(items[i], "id") == id) {
      found.push_back(i);
    }
  }
  if (found.size() > 1) {
    return fail(AppError::config(fmt::format("Duplicate DeepSeek Harness plugin id '{}'", id)));
  }
  if (found.size() == 1) {
    return splice_dsh_profile_item(text, items.size(), true, found.front(), item);
  }
  return splice_dsh_profile_item(text, items.size(), false, items.size(), item);
}

// On success the returned entry has a `config` map with a `providers` map in it, so callers can
// index both directly. It is a clone or a new entry, and nothing reaches the text until it is put
// back.
Result<YAML::Node> dsh_llm_plugin_providers(std::string_view text) {
  auto items = TRY(parse_dsh_profile_items(text));
  YAML::Node entry;
  int count = 0;
  for (const auto& item : items) {
    if (text_of(item, "id") == kLlmPlugin) {
      entry = YAML::Clone(item);
      ++count;
    }
  }
  if (count > 1) {
    return fail(AppError::config("Duplicate llm-pi-ai overrides"));
  }
  if (count == 0) {
    entry = YAML::Node(YAML::NodeType::Map);
    entry["id"] = std::string(kLlmPlugin);
    entry["config"] = YAML::Node(YAML::NodeType::Map);
  }
  // Just a missing key is filled in. A `config:` written with no value is present but null, and
  // fails the map check below; `providers` is treated the same way.
  if (!has_key(entry, "config")) {
    entry["config"] = YAML::Node(YAML::NodeType::Map);
  }
  YAML::Node config = entry["config"];
  if (!config.IsMap()) {
    return fail(AppError::config("Invalid DeepSeek Harness llm-pi-ai configuration"));
  }
  if (!has_key(config, "providers")) {
    config["providers"] = YAML::Node(YAML::NodeType::Map);
  }
  if (!config["providers"].IsMap()) {
    return fail(AppError::config("Invalid DeepSeek Harness providers mapping"));
  }
  return entry;
}

Result<std::optional<YAML::Node>> read_dsh_profile_provider(std::string_view text,
                                                            std::string_view id) {
  YAML::Node entry = TRY(dsh_llm_plugin_providers(text));
  YAML::Node node = lookup(lookup(entry, "config"), "providers");
  if (!has_key(node, id)) {
    return std::optional<YAML::Node>();
  }
  return std::optional<YAML::Node>(YAML::Clone(lookup(node, id)));
}

Result<std::string> set_dsh_profile_provider(std::string_view text, std::string_view id,
                                             const std::optional<json::Value>& node,
                                             bool require_new) {
  YAML::Node entry = TRY(dsh_llm_plugin_providers(text));
  // Shares storage with `entry`, so the changes made to it below are part of what is put back at
  // the end.
  YAML::Node providers = entry["config"]["providers"];
  const bool present = has_key(providers, id);
  // Removing an absent provider leaves the text untouched, and does not add an empty plugin entry.
  if (!node && !present) {
    return std::string(text);
  }
  if (require_new && present) {
    return fail(
        AppError::conflict(fmt::format("DeepSeek Harness provider '{}' already exists", id)));
  }
  if (node) {
    auto value = yaml_text::json_to_yaml_value(*node);
    if (!value) {
      return fail(std::move(value.error()));
    }
    providers[std::string(id)] = *value;
  } else {
    providers.remove(std::string(id));
  }
  return put_dsh_profile_item(text, kLlmPlugin, entry);
}

// Returns matches in document order, a root item before the elements of its own `insert`, with the
// element position empty for a root item. The entries share storage with `items`, so clone one
// before changing it.
std::vector<DshEntry> find_dsh_mcp_entries(const std::vector<YAML::Node>& items,
                                           const std::optional<std::string_view>& server) {
  std::vector<DshEntry> out;
  for (std::size_t r = 0; r < items.size(); ++r) {
    if (is_mcp_entry(items[r], server)) {
      out.push_back({r, std::nullopt, items[r]});
    }
    YAML::Node insert = lookup(items[r], "insert");
    if (insert.IsSequence()) {
      for (std::size_t k = 0; k < insert.size(); ++k) {
        if (is_mcp_entry(insert[k], server)) {
          out.push_back({r, k, insert[k]});
        }
      }
    }
  }
  return out;
}

// Counts plugins of every kind, at the root and one level down in `insert`, because an id may
// clash with an entry that is not an MCP client.
std::size_t count_dsh_entries_with_id(const std::vector<YAML::Node>& items, std::string_view id) {
  std::size_t count = 0;
  for (const auto& item : items) {
    count += text_of(item, "id") == id ? 1 : 0;
    YAML::Node insert = lookup(item, "insert");
    if (insert.IsSequence()) {
      for (const auto& element : insert) {
        count += text_of(element, "id") == id ? 1 : 0;
      }
    }
  }
  return count;
}

bool yaml_values_equal(const YAML::Node& a, const YAML::Node& b) {
  if (a.Type() != b.Type()) {
    return false;
  }
  switch (a.Type()) {
    case YAML::NodeType::Scalar:
      // Both type and text must agree: a quoted and a plain abc are equal, but "1" differs from 1,
      // and 1.0 from 1.
      return scalar_kind(a) == scalar_kind(b) && a.Scalar() == b.Scalar();
    case YAML::NodeType::Sequence:
      if (a.size() != b.size() || a.Tag() != b.Tag()) {
        return false;
      }
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!yaml_values_equal(a[i], b[i])) {
          return false;
        }
      }
      return true;
    case YAML::NodeType::Map: {
      if (a.size() != b.size() || a.Tag() != b.Tag()) {
        return false;
      }
      // Key order does not matter: {a: 1, b: 2} equals {b: 2, a: 1}. The sizes are already equal,
      // so looking up each key of `a` in `b` is enough, and the first equal key decides.
      for (const auto& pa : a) {
        bool matched = false;
        for (const auto& pb : b) {
          if (yaml_values_equal(pa.first, pb.first)) {
            matched = yaml_values_equal(pa.second, pb.second);
            break;
          }
        }
        if (!matched) {
          return false;
        }
      }
      return true;
    }
    default:
      // Null and undefined nodes have no content, so their equal types settle it.
      return true;
  }
}

}  // namespace tallowby::tools::dsh
