#pragma once
// Two operations applied to every element of a JSON list: gathering the "url" texts of objects,
// and indexing the tools a request declares (tool name to its parameter and required names).

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace tallowby::proxy {

using ToolSchemaIndex =
    std::unordered_map<std::string, std::pair<std::vector<std::string>, std::vector<std::string>>>;

void collect_url_strings(const json::Value& v, std::vector<std::string>& urls);
void index_tool_schema(const json::Value& tool, ToolSchemaIndex& index);
// The index of every tool of the request's "tools" array.
ToolSchemaIndex collect_tool_schemas(const json::Value& body);
// The same index read from a document of the request (core/json_doc.hpp), entry for entry.
ToolSchemaIndex collect_tool_schemas(const json::Node& body);

}  // namespace tallowby::proxy
