#include "proxy/json_list.hpp"

#include "core/json_doc.hpp"

namespace tallowby::proxy {

void collect_url_strings(const json::Value& v, std::vector<std::string>& urls) {
  if (!v.is_object()) {
    return;
  }
  if (auto it = v.find("url"); it != v.end() && it->is_string()) {
    urls.push_back(it->get<std::string>());
  }
}

void index_tool_schema(const json::Value& tool, ToolSchemaIndex& index) {
  if (!tool.is_object()) {
    return;
  }
  auto name = tool.find("name");
  auto schema = tool.find("input_schema");
  if (name == tool.end() || !name->is_string() || schema == tool.end() || !schema->is_object()) {
    return;
  }
  auto props = schema->find("properties");
  if (props == schema->end() || !props->is_object() || props->empty()) {
    return;
  }
  std::vector<std::string> names;
  for (auto it = props->begin(); it != props->end(); ++it) {
    names.push_back(it.key());
  }
  std::vector<std::string> required;
  if (auto req = schema->find("required"); req != schema->end() && req->is_array()) {
    for (const auto& r : *req) {
      if (r.is_string()) {
        required.push_back(r.get<std::string>());
      }
    }
  }
  index[name->get<std::string>()] = {std::move(names), std::move(required)};
}

ToolSchemaIndex collect_tool_schemas(const json::Value& body) {
  ToolSchemaIndex index;
  if (!body.is_object()) {
    return index;
  }
  if (auto tools = body.find("tools"); tools != body.end() && tools->is_array()) {
    for (const auto& tool : *tools) {
      index_tool_schema(tool, index);
    }
  }
  return index;
}

// The document reads a repeated key as json::parse does (its first place, its last value), so
// the same text gives the same entries.
ToolSchemaIndex collect_tool_schemas(const json::Node& body) {
  ToolSchemaIndex index;
  const json::Node* tools = body.find("tools");
  if (tools == nullptr) {
    return index;
  }
  for (const json::Node& tool : tools->items()) {
    const json::Node* name = tool.find("name");
    const json::Node* schema = tool.find("input_schema");
    if (name == nullptr || !name->is_string() || schema == nullptr || !schema->is_object()) {
      continue;
    }
    const json::Node* props = schema->find("properties");
    if (props == nullptr || !props->is_object() || props->size() == 0) {
      continue;
    }
    std::vector<std::string> names;
    names.reserve(props->size());
    for (const json::NodeMember& p : props->members()) {
      names.emplace_back(p.key);
    }
    std::vector<std::string> required;
    if (const json::Node* req = schema->find("required")) {
      for (const json::Node& r : req->items()) {
        if (r.is_string()) {
          required.emplace_back(r.string());
        }
      }
    }
    index[std::string(name->string())] = {std::move(names), std::move(required)};
  }
  return index;
}

}  // namespace tallowby::proxy
