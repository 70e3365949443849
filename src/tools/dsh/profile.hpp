#pragma once
// A harness profile ("cordis.patch.yml", a YAML block sequence of patch items) read into its
// root items and edited one root item at a time as text, so comments, order and everything the
// user wrote elsewhere stay byte for byte: the splice, the llm-pi-ai provider item, and the
// walk over plugin entries (root items and the elements of their `insert` sequences).
// Included by the harness's own files and tests only.

#include <yaml-cpp/yaml.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tallowby::tools::dsh {

inline constexpr std::string_view kInvalidProfileYaml = "Invalid DeepSeek Harness profile YAML";
inline constexpr std::string_view kLlmPlugin = "llm-pi-ai";
inline constexpr std::string_view kMcpClient = "@deepseek-ai/dsh-mcp-client";

// The root items; none for an empty or null document. Config "Invalid DeepSeek Harness profile
// YAML: {}" when it does not parse, "DeepSeek Harness profile must be a YAML sequence" for
// another root.
Result<std::vector<YAML::Node>> parse_dsh_profile_items(std::string_view text);

// The error with " (<path>)" appended when it is a profile parse error; others unchanged.
AppError attach_dsh_profile_path(const std::filesystem::path& path, AppError error);

// Replaces (`replace`) or appends one root item as text, or removes the item at `index` when no
// item is given. `item_count` is the number of root items the text parses to.
Result<std::string> splice_dsh_profile_item(std::string_view text, std::size_t item_count,
                                            bool replace, std::size_t index,
                                            const std::optional<YAML::Node>& item);

// Replaces the root item whose `id` is `id` (removes it for none), or appends `item`.
Result<std::string> put_dsh_profile_item(std::string_view text, std::string_view id,
                                         const std::optional<YAML::Node>& item);

// A copy of the profile's llm-pi-ai item with `config` -> `providers` present (a fresh item
// when the profile has none).
Result<YAML::Node> dsh_llm_plugin_providers(std::string_view text);
// The provider node under `id`, none when absent.
Result<std::optional<YAML::Node>> read_dsh_profile_provider(std::string_view text,
                                                            std::string_view id);
// Sets (node given) or removes the provider `id`; `require_new` refuses an id already there
// (Conflict "DeepSeek Harness provider '{}' already exists"). A removal of an absent id
// answers the text unchanged.
Result<std::string> set_dsh_profile_provider(std::string_view text, std::string_view id,
                                             const std::optional<json::Value>& node,
                                             bool require_new);

// An entry found by the walk: root item index, position in its `insert` sequence for an
// element, and the entry itself.
struct DshEntry {
  std::size_t root = 0;
  std::optional<std::size_t> element;
  YAML::Node entry;
};
// The MCP client entries of `server` (every MCP client entry for none), in visiting order.
std::vector<DshEntry> find_dsh_mcp_entries(const std::vector<YAML::Node>& items,
                                           const std::optional<std::string_view>& server);
// Root items and insert elements whose `id` is the text `id`.
std::size_t count_dsh_entries_with_id(const std::vector<YAML::Node>& items, std::string_view id);

// The value under `key` of a mapping; an undefined node for anything else.
YAML::Node yaml_child(const YAML::Node& node, std::string_view key);
// Whether the node is a scalar that reads as a string (quoted, or plain and not another type).
bool is_yaml_string(const YAML::Node& node);
// A string value of a mapping key, none otherwise.
std::optional<std::string> text_of(const YAML::Node& node, std::string_view key);

// Value equality: mappings by keys and values in any order, sequences element by element,
// scalars and tags as written.
bool yaml_values_equal(const YAML::Node& a, const YAML::Node& b);

}  // namespace tallowby::tools::dsh
