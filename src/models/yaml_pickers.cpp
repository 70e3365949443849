#include "models/yaml_pickers.hpp"

#include <yaml-cpp/yaml.h>

#include <string>

#include "core/yaml_text.hpp"

namespace tallowby::models {
namespace {

// A scalar is a string when it was quoted or tagged !!str, or, under any other tag or none,
// when its plain text reads as a string under the core schema.
bool is_string_scalar(const YAML::Node& node) {
  if (!node.IsScalar()) {
    return false;
  }
  const std::string& tag = node.Tag();
  if (tag == "!" || tag == "tag:yaml.org,2002:str") {
    return true;
  }
  if (tag == "tag:yaml.org,2002:int" || tag == "tag:yaml.org,2002:float" ||
      tag == "tag:yaml.org,2002:bool" || tag == "tag:yaml.org,2002:null") {
    return false;
  }
  return yaml_text::classify_plain(node.Scalar()) == yaml_text::PlainType::String;
}

}  // namespace

bool mapping_has_string(const YAML::Node& entry, std::string_view key, std::string_view value) {
  if (!entry.IsMap()) {
    return false;
  }
  for (const auto& member : entry) {
    if (member.first.IsScalar() && member.first.Scalar() == key &&
        is_string_scalar(member.second) && member.second.Scalar() == value) {
      return true;
    }
  }
  return false;
}

bool has_entry_with_id(const YAML::Node& entries, std::string_view id) {
  if (!entries.IsSequence()) {
    return false;
  }
  for (const YAML::Node& entry : entries) {
    if (mapping_has_string(entry, "id", id)) {
      return true;
    }
  }
  return false;
}

}  // namespace tallowby::models
