#pragma once
// The tool set of one Codex (Responses) request as a Chat Completions upstream sees it: a flat
// list of uniquely named function tools, and the two-way mapping between those Chat names and
// the Responses tools (function, namespace member, custom, tool search) they stand for. Built
// once per request from the client's body; the request conversion sends and renames through
// it, the answer and stream conversions give calls back their declared names with it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace tallowby::json {
class Node;
class Sink;
}  // namespace tallowby::json

namespace tallowby::proxy::converters {

// What a Chat tool stands for. The codes are fixed: answer converters test them.
enum class ToolOrigin : std::uint8_t {
  FunctionTool = 0,
  NamespaceMember = 1,
  CustomTool = 2,
  ToolSearch = 3,
};

struct ToolBinding {
  std::string declared_name;
  std::optional<std::string> ns;  // only for namespace members
  ToolOrigin origin = ToolOrigin::FunctionTool;
  friend bool operator==(const ToolBinding&, const ToolBinding&) = default;
};

// One accepted tool: the name the Chat upstream sees and what it stands for.
struct ChatToolName {
  std::string chat_name;
  ToolBinding binding;
  friend bool operator==(const ChatToolName&, const ChatToolName&) = default;
};

struct ToolContext {
  ToolContext() = default;
  // A context whose Chat definitions are not made (`chat_tools` left null).
  struct WithoutDefinitions {};
  explicit ToolContext(WithoutDefinitions) : chat_tools(nullptr) {}

  // The Chat Completions tool definitions, in the order the tools were accepted (an array).
  json::Value chat_tools = json::Value::array();
  // The accepted tools in the same order. Chat names differ, and so do (namespace, declared
  // name) pairs.
  std::vector<ChatToolName> names;
  // Made only for more than a few tools (fewer are searched in order): positions in `names`
  // ordered by Chat name, and by namespace (none first) and declared name.
  std::vector<std::uint32_t> by_chat_name;
  std::vector<std::uint32_t> by_declared_name;
  // The request's input holds a "compaction_trigger" item.
  bool has_compaction_trigger = false;
};

// Never fails: a body that is not an object gives an empty context; unusable or unsupported
// tools (hosted search, MCP servers, nested namespaces) are left out without a word.
ToolContext build_tool_context(const json::Value& request);
// The same for a request the caller hands over: the definitions of its top-level "tools" move
// into the context's Chat tools, leaving that list hollow (the request's other members stay).
ToolContext take_tool_context(json::Value& request);

// The tool set of a request held as a document (its "tools" member, or none): the context
// build_tool_context makes of the same tools, but with `chat_tools` left null; the Chat
// definitions are written by write_doc_chat_tools. Tool lists announced inside the input are the
// caller's to rule out.
struct DocTools {
  ToolContext context{ToolContext::WithoutDefinitions{}};
  // What each accepted tool's definition is written from, in the context's order.
  struct Source {
    const json::Node* body = nullptr;            // the definition (none for tool search)
    std::optional<std::string_view> string_tool;  // a string tool's text
  };
  std::vector<Source> sources;
};
DocTools doc_tool_context(const json::Node* tools);
// The context's Chat tool list as json::dump_sorted writes build_tool_context's chat_tools.
void write_doc_chat_tools(json::Sink& out, const DocTools& tools);

// Exact look-up of a Chat name (no trimming).
const ToolBinding* tool_binding_for_chat_name(const ToolContext& context, std::string_view name);
// The same look-up under the name the Responses answer converters use; an empty table answers
// none at once.
const ToolBinding* find_tool_entry(const ToolContext& context, std::string_view name);
// The Chat name of a declared tool (namespace none, or as declared; name trimmed), if any.
const std::string* chat_name_for_declared(const ToolContext& context,
                                          std::optional<std::string_view> ns,
                                          std::string_view name);

// The Chat name under which a call (or its output) of the conversation history is sent: the
// declared tool's Chat name, else the namespaced name, else a fallback name for a bare name
// above 64 bytes, else the name as given.
std::string chat_tool_name_for_call(const ToolContext& context, std::string_view name,
                                    std::optional<std::string_view> ns);

// The trimmed declared name of a tool definition (its "function"'s name when it has one).
std::optional<std::string> tool_definition_name(const json::Value& tool);

// A sanitised (A-Z a-z 0-9 _ -), hash-suffixed name of at most 64 bytes for a tool whose own
// name cannot be used; `counter` tells retries after a collision apart.
std::string fallback_tool_name(std::optional<std::string_view> ns, std::string_view name,
                               std::uint64_t counter);

// The Chat "parameters" object of a tool: an object schema whose "encrypted" members are gone
// and whose "required" lists are arrays, at every schema position.
json::Value normalize_tool_parameters(const json::Value* parameters);
void normalize_schema(json::Value& schema, bool is_root);
void normalize_subschemas(json::Value& value);

// Reasoning effort words in their rank order.
enum class ReasoningEffort : std::uint8_t { Minimal, Low, Medium, High, Xhigh, Max, Ultra };
// Trimmed, ASCII case ignored; "none", "passthrough" and every other word give none.
std::optional<ReasoningEffort> parse_reasoning_effort(std::string_view word);
// The rank of an effort word: minimal 0 … ultra 6.
std::optional<int> effort_rank(std::string_view word);

}  // namespace tallowby::proxy::converters
