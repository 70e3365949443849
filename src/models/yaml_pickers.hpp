#pragma once
// Values taken out of YAML files of the tools (the DeepSeek-harness profile files): whether a
// list of entries already holds one with a given `id`, and the string test behind it.

#include <string_view>

namespace YAML {
class Node;
}

namespace tallowby::models {

// True as soon as one mapping of the sequence has an `id` whose value, looked through any tag,
// is a string equal to `id` byte for byte. Entries without `id`, with an `id` of another kind
// (a number, a flag, a list), and elements that are not mappings never match; a node that is
// not a sequence holds nothing.
bool has_entry_with_id(const YAML::Node& entries, std::string_view id);

// The node is a mapping whose member `key` is, looked through any tag, a string equal to `value`
// byte for byte.
bool mapping_has_string(const YAML::Node& entry, std::string_view key, std::string_view value);

}  // namespace tallowby::models
