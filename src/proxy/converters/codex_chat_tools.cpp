/*
 * Converts Codex tool definitions into Chat function tools with distinct names, and keeps the
 * bindings that lead from a Chat name back to the declared tool. A Collector turns the definitions
 * into entries, the first of two equal declarations winning; finalize_chat_tools then settles the
 * names and fills the context that the look-ups read. The definitions take one of two roads: built
 * as JSON values, or written straight to a sink in key order from a document. Both roads apply the
 * same naming and schema rules, so a change to one needs the same change in the other. The
 * look-ups work only on a finished context, since its sorted indexes hold positions in the list of
 * names.
 */
#include "proxy/converters/codex_chat_tools.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <new>
#include <set>
#include <type_traits>
#include <vector>

#include "core/json_doc.hpp"
#include "core/json_members.hpp"
#include "core/json_sink.hpp"
#include "core/unicode.hpp"
#include "proxy/canonical_json.hpp"
#include "proxy/converters/codex_chat_common.hpp"
#include "proxy/converters/doc_writer.hpp"
#include "proxy/converters/schema_keywords.hpp"
#include "proxy/converters/text_is.hpp"

namespace tallowby::proxy::converters {
namespace {

// Counted in bytes, not characters: a name of 64 bytes is kept, one of 65 is replaced by a
// fallback name.
constexpr std::size_t kMaxChatToolName = 64;

// Describes the single "input" member of a converted custom tool. Such a tool takes free text,
// while a Chat function takes an object, so the text travels inside that member.
constexpr std::string_view kCustomInputDescription =
    "Raw string input for the original custom tool. Preserve formatting exactly and follow the "
    "original tool definition embedded in the description.";
constexpr std::string_view kToolSearchDescription =
    "Search and load Codex tools, plugins, connectors, and MCP namespaces for the current task.";

// One accepted tool between collection and naming. The pointers and the view are borrowed from the
// request or the document, which must stay alive and unmoved until the definitions are made. Which
// of them is set tells the source: a definition, a string tool, or neither for tool search.
struct ToolEntry {
  const json::Value* body = nullptr;  // the definition as received (none for tool search)
  // The same definition when the request was handed over: its parts move into the Chat tool.
  json::Value* own = nullptr;
  const std::string* string_tool = nullptr;  // a string tool (read as a custom tool): its text
  // The same two of a tool list held as a document (doc_tool_context): the Chat definition is
  // written from them rather than made here.
  const json::Node* node = nullptr;
  std::optional<std::string_view> string_text;
  std::string declared_name;
  std::optional<std::string> ns;
  std::string chat_name;  // the candidate, then the name handed out
  ToolOrigin origin = ToolOrigin::FunctionTool;
  // Set by finalize_chat_tools when the candidate in chat_name can stay; an entry left false gets
  // a fallback name.
  bool named = false;
};

// Up to this many tools, look-ups go through the list in order (no sets, no maps).
constexpr std::size_t kFewTools = 16;

std::string_view ns_or_empty(const std::optional<std::string>& ns) {
  return ns ? std::string_view(*ns) : std::string_view();
}

struct Collector {
  std::vector<ToolEntry> entries;
  // (namespace or empty, declared name) of every entry, kept once there are many. A namespace
  // is never empty, so the empty one stands for none.
  std::set<std::pair<std::string, std::string>, std::less<>> seen;

  // Says whether this namespace and name are new. Below the limit it records nothing and relies on
  // the caller to append the entry at once; above it, it records the pair itself. "run" without a
  // namespace and "run" in namespace "git" are two different tools, while a second plain "run" is
  // refused.
  bool claim(const std::optional<std::string>& ns, std::string_view name) {
    const std::string_view space = ns_or_empty(ns);
    if (entries.size() < kFewTools) {
      for (const auto& e : entries) {
        if (e.declared_name == name && ns_or_empty(e.ns) == space &&
            e.ns.has_value() == ns.has_value()) {
          return false;
        }
      }
      return true;
    }
    // Reached first when 16 entries exist and the 17th tool arrives. The set is then filled from
    // those 16; later calls find it filled, and the emplace below keeps it in step with the list.
    if (seen.empty()) {
      for (const auto& e : entries) {
        seen.emplace(std::string(ns_or_empty(e.ns)), e.declared_name);
      }
    }
    return seen.emplace(std::string(space), std::string(name)).second;
  }

  void add(const json::Value& tool) {
    if (tool.is_string()) {
      const std::string& name = tool.get_ref<const std::string&>();
      // The trimmed text becomes the name, while string_tool keeps the text as received. For "
      // shell " the tool is called "shell", but the definition quoted in its description still
      // shows the spaces.
      const std::string_view trimmed = trim_text(name);
      if (trimmed.empty() || !claim(std::nullopt, trimmed)) {
        return;
      }
      ToolEntry& e = entries.emplace_back();
      e.string_tool = &name;
      e.declared_name = trimmed;
      e.chat_name = trimmed;
      e.origin = ToolOrigin::CustomTool;
      return;
    }
    if (!tool.is_object()) {
      return;
    }
    const std::string* type = find_text(tool, "type");
    if (type == nullptr) {
      return;
    }
    if (text_is(*type, "function") || text_is(*type, "custom")) {
      auto name = tool_definition_name(tool);
      if (!name || !claim(std::nullopt, *name)) {
        return;
      }
      ToolEntry& e = entries.emplace_back();
      e.body = &tool;
      // Copied before the next line moves the text out; the other way round the candidate would be
      // taken from a moved-from string.
      e.chat_name = *name;
      e.declared_name = std::move(*name);
      e.origin = text_is(*type, "function") ? ToolOrigin::FunctionTool : ToolOrigin::CustomTool;
    } else if (text_is(*type, "namespace")) {
      const std::string* raw_ns = find_text(tool, "name");
      if (raw_ns == nullptr) {
        return;
      }
      // A blank namespace drops the whole group. The duplicate check depends on this, because it
      // uses the empty text to mean "no namespace".
      const std::optional<std::string> ns(std::string(trim_text(*raw_ns)));
      if (ns->empty()) {
        return;
      }
      const json::Value* members = find_key(tool, "tools");
      // "children" is read only when "tools" is absent. A "tools" member of another kind than a
      // list gives no entries, even when "children" is there.
      if (members == nullptr) {
        members = find_key(tool, "children");
      }
      if (members == nullptr || !members->is_array()) {
        return;
      }
      for (const auto& member : *members) {
        const std::string* mtype = find_text(member, "type");
        // Inside a namespace only function tools are taken; a custom tool or a nested namespace
        // there is passed over.
        if (mtype == nullptr || !text_is(*mtype, "function")) {
          continue;
        }
        auto name = tool_definition_name(member);
        if (!name || !claim(ns, *name)) {
          continue;
        }
        ToolEntry& e = entries.emplace_back();
        e.body = &member;
        e.ns = ns;
        // Only a candidate: the joined name may be too long or equal to another tool's name, which
        // can be judged only once all entries are known.
        e.chat_name = namespaced_tool_name(*ns, *name);
        e.declared_name = std::move(*name);
        e.origin = ToolOrigin::NamespaceMember;
      }
    } else if (text_is(*type, "tool_search")) {
      // The name is claimed outside any namespace, so a second tool search is dropped, and so is
      // one that follows a function already called "tool_search".
      if (!claim(std::nullopt, "tool_search")) {
        return;
      }
      ToolEntry& e = entries.emplace_back();
      e.declared_name = "tool_search";
      e.chat_name = "tool_search";
      e.origin = ToolOrigin::ToolSearch;
    }
  }

  // add() for a tool of a document.
  void add_node(const json::Node& tool) {
    if (tool.is_string()) {
      const std::string_view name = tool.string();
      const std::string_view trimmed = trim_text(name);
      if (trimmed.empty() || !claim(std::nullopt, trimmed)) {
        return;
      }
      // The view points into the document's own text, so nothing is copied for the description
      // until it is written.
      ToolEntry& e = entries.emplace_back();
      e.string_text = name;
      e.declared_name = trimmed;
      e.chat_name = trimmed;
      e.origin = ToolOrigin::CustomTool;
      return;
    }
    const DefinitionKeys keys = definition_keys(tool);
    const json::Node* type = keys.type;
    if (type == nullptr || !type->is_string()) {
      return;
    }
    const std::string_view t = type->string();
    if (text_is(t, "function") || text_is(t, "custom")) {
      auto name = node_definition_name(tool, keys);
      if (!name || !claim(std::nullopt, *name)) {
        return;
      }
      // From here on the entry is the same as one made by add(), except that node stands in for
      // body. The naming step therefore need not know which road the entry came from.
      ToolEntry& e = entries.emplace_back();
      e.node = &tool;
      e.chat_name = *name;
      e.declared_name = std::move(*name);
      e.origin = text_is(t, "function") ? ToolOrigin::FunctionTool : ToolOrigin::CustomTool;
    } else if (text_is(t, "namespace")) {
      const json::Node* raw_ns = keys.name;
      if (raw_ns == nullptr || !raw_ns->is_string()) {
        return;
      }
      const std::optional<std::string> ns(std::string(trim_text(raw_ns->string())));
      if (ns->empty()) {
        return;
      }
      const json::Node* members = tool.find("tools");
      if (members == nullptr) {
        members = tool.find("children");
      }
      if (members == nullptr || !members->is_array()) {
        return;
      }
      for (const json::Node& member : members->items()) {
        const DefinitionKeys member_keys = definition_keys(member);
        const json::Node* mtype = member_keys.type;
        if (mtype == nullptr || !mtype->is_string() || !text_is(mtype->string(), "function")) {
          continue;
        }
        auto name = node_definition_name(member, member_keys);
        if (!name || !claim(ns, *name)) {
          continue;
        }
        ToolEntry& e = entries.emplace_back();
        e.node = &member;
        e.ns = ns;
        e.chat_name = namespaced_tool_name(*ns, *name);
        e.declared_name = std::move(*name);
        e.origin = ToolOrigin::NamespaceMember;
      }
    } else if (text_is(t, "tool_search")) {
      if (!claim(std::nullopt, "tool_search")) {
        return;
      }
      ToolEntry& e = entries.emplace_back();
      e.declared_name = "tool_search";
      e.chat_name = "tool_search";
      e.origin = ToolOrigin::ToolSearch;
    }
  }

  // The members of a document's tool its kind and name are read from, found in one pass.
  struct DefinitionKeys {
    const json::Node* type = nullptr;
    const json::Node* function = nullptr;
    const json::Node* name = nullptr;
  };
  // Gathers the members in one walk instead of one search for each key. Should a key come twice,
  // the later value replaces the earlier one.
  static DefinitionKeys definition_keys(const json::Node& tool) {
    DefinitionKeys keys;
    for (const json::NodeMember& m : tool.members()) {
      const json::Node** const slot = text_is(m.key, "type")       ? &keys.type
                                      : text_is(m.key, "function") ? &keys.function
                                      : text_is(m.key, "name")     ? &keys.name
                                                                   : nullptr;
      if (slot != nullptr) {
        *slot = &m.value;
      }
    }
    return keys;
  }

  // tool_definition_name of a document's tool.
  static std::optional<std::string> node_definition_name(const json::Node& tool,
                                                         const DefinitionKeys& keys) {
    if (!tool.is_object()) {
      return std::nullopt;
    }
    const json::Node* taken = nullptr;
    // The name inside "function" goes before the outer one. The outer name is used only when the
    // inner one is absent: an inner name that is a number gives no name at all, whatever the outer
    // one says.
    if (const json::Node* f = keys.function; f != nullptr && f->is_object()) {
      taken = f->find("name");
    }
    if (taken == nullptr) {
      taken = keys.name;
    }
    if (taken == nullptr || !taken->is_string()) {
      return std::nullopt;
    }
    const std::string_view name = trim_text(taken->string());
    return name.empty() ? std::nullopt : std::optional<std::string>(name);
  }

  // Tool lists announced inside the input ("additional_tools", "tool_search_output"), at any
  // depth.
  void walk_input(const json::Value& v) {
    // Recurses through arrays and objects and skips plain values. Order matters for duplicates:
    // the list met first claims a name, and a later tool of the same name and namespace is
    // ignored.
    if (v.is_array()) {
      for (const auto& item : v.get_ref<const json::Value::array_t&>()) {
        if (item.is_structured()) {
          walk_input(item);
        }
      }
    } else if (v.is_object()) {
      const std::string* type = find_text(v, "type");
      if (type != nullptr &&
          (text_is(*type, "additional_tools") || text_is(*type, "tool_search_output"))) {
        if (const json::Value* tools = json::find_array(v, "tools"); tools && tools->is_array()) {
          for (const auto& t : *tools) {
            add(t);
          }
        }
      }
      // The walk goes on into the members even after a list was taken, "tools" included, so that a
      // list nested inside another is found too.
      for (const auto& member : v.get_ref<const json::Value::object_t&>()) {
        if (member.second.is_structured()) {
          walk_input(member.second);
        }
      }
    }
  }
};

// The fixed parts of the Chat definitions, made once: a copy costs less than building anew.
const json::Value& custom_tool_parameters() {
  // Shared by every custom tool, so it is returned as const and copied into each definition. The
  // result is an object schema with one required string, "input".
  static const json::Value kParameters = [] {
    json::Value input = json::make_object(
        {{"type", "string"}, {"description", std::string(kCustomInputDescription)}});
    json::Value props = json::make_object({{"input", std::move(input)}});
    return json::make_object({{"type", "object"},
                              {"properties", std::move(props)},
                              {"required", json::Value::array({"input"})}});
  }();
  return kParameters;
}

// The tool search function, named "tool_search" (its Chat name is set on the copy).
const json::Value& tool_search_function() {
  // Only "query" is required; "limit" may be left out of a call. Callers copy the function before
  // they change it.
  static const json::Value kFunction = [] {
    json::Value query = json::make_object(
        {{"type", "string"}, {"description", "Search query for tools or connectors to load."}});
    json::Value limit = json::make_object(
        {{"type", "integer"}, {"description", "Maximum number of tool groups to return."}});
    json::Value props =
        json::make_object({{"query", std::move(query)}, {"limit", std::move(limit)}});
    json::Value parameters = json::make_object({{"type", "object"},
                                                {"properties", std::move(props)},
                                                {"required", json::Value::array({"query"})}});
    return json::make_object({{"name", "tool_search"},
                              {"description", std::string(kToolSearchDescription)},
                              {"parameters", std::move(parameters)}});
  }();
  return kFunction;
}

// The Chat "parameters" of a schema (or of none, for a value that is not an object).
json::Value normalized_parameters(json::Value schema) {
  // A missing or wrongly typed schema becomes an object without properties, so a Chat tool built
  // here has an object as its parameters. The value is taken by copy or move, which lets a caller
  // hand over a schema it no longer needs.
  if (!schema.is_object()) {
    schema = json::make_object({{"type", "object"}, {"properties", json::Value::object()}});
  }
  normalize_schema(schema, true);
  return schema;
}

// The member of a definition: moved out of the request's own definition, else copied.
json::Value member_of(const ToolEntry& e, std::string_view key) {
  // A move leaves the key in the definition with an emptied value, so each member may be taken
  // this way only once and must not be read afterwards.
  if (json::Value* v = e.own != nullptr ? json::find_member(*e.own, key) : nullptr) {
    return std::move(*v);
  }
  // Without ownership the request must stay as it is, so the value is copied. An absent member
  // comes back as null.
  const json::Value* v = json::find_member(*e.body, key);
  return v != nullptr ? *v : json::Value();
}

json::Value chat_definition(const ToolEntry& e) {
  // Built according to the origin of the entry and wrapped at the end as {"type": "function",
  // "function": ...}. When the entry owns its definition, body and own are the same object, so the
  // order of reads and moves below matters.
  json::Value function;
  if (e.origin == ToolOrigin::ToolSearch) {
    function = tool_search_function();
    if (!text_is(e.chat_name, "tool_search")) {
      *find_key(function, "name") = e.chat_name;
    }
  } else if (e.origin == ToolOrigin::CustomTool) {
    constexpr std::string_view kHead = "Original tool definition:\n```json\n";
    constexpr std::string_view kTail = "\n```";
    std::string description;
    if (e.string_tool != nullptr) {
      // The canonical text of {"type": "custom", "name": <the string>}, written directly.
      const std::string& name = *e.string_tool;
      // "name" sorts before "type", so these pieces are already in key order. The string "shell"
      // gives {"name":"shell","type":"custom"} inside the fenced block.
      constexpr std::string_view kOpen = "{\"name\":";
      constexpr std::string_view kClose = ",\"type\":\"custom\"}";
      // Room the string writer asks for (six bytes per byte at most) so that it does not grow.
      description.reserve(
          std::max<std::size_t>(256, kHead.size() + kOpen.size() + name.size() * 6 + 8) +
          kClose.size() + kTail.size());
      description.append(kHead).append(kOpen);
      json::append_string(description, name);
      description.append(kClose).append(kTail);
    } else {
      // The whole definition is put into the description, because the Chat function itself keeps
      // only a name and one text input. It is read before the end of this method reuses the
      // definition's "type".
      const std::string canonical = canonical_json(*e.body);
      description.reserve(kHead.size() + canonical.size() + kTail.size());
      description.append(kHead).append(canonical).append(kTail);
    }
    function = json::make_object({{"name", e.chat_name},
                                  {"description", std::move(description)},
                                  {"parameters", json::Value(custom_tool_parameters())}});
  } else {
    const json::Value& body = *e.body;
    const std::string* type = find_text(body, "type");
    const json::Value* chat_form = find_key(body, "function");
    if (type != nullptr && text_is(*type, "function") && chat_form != nullptr) {
      // The tool is already in Chat form, with its function nested one level down. An inner value
      // that is not an object is passed on unchanged.
      function = member_of(e, "function");
      if (function.is_object()) {
        json::Value* parameters = find_key(function, "parameters");
        // The schema is lifted out, normalised on its own and put back, which avoids copying a
        // large schema. A function without one gets the empty object schema.
        json::Value schema = parameters != nullptr ? std::move(*parameters) : json::Value();
        set_member(function, "parameters", normalized_parameters(std::move(schema)));
        set_member(function, "name", e.chat_name);
        // A "strict" beside the function replaces the one inside it. When there is none outside,
        // the inner one stays.
        if (const json::Value* strict = find_key(body, "strict")) {
          set_member(function, "strict", *strict);
        }
      }
    } else {
      // Four is the most this form can hold: name, description, parameters and strict.
      function = json::object_with_room(4);
      // A definition handed over gives its own name node.
      json::append_member(
          function, "name",
          e.own != nullptr ? reuse_text(*e.own, "name", e.chat_name) : json::Value(e.chat_name));
      // A null description is left out rather than sent as null. The check has to come before
      // member_of, which may empty the value.
      if (const json::Value* d = find_key(body, "description"); d && !d->is_null()) {
        json::append_member(function, "description", member_of(e, "description"));
      }
      json::append_member(function, "parameters",
                          normalized_parameters(member_of(e, "parameters")));
      if (const json::Value* strict = find_key(body, "strict")) {
        json::append_member(function, "strict", *strict);
      }
    }
  }
  // A definition handed over is read no more: its type node carries the Chat type.
  json::Value type =
      e.own != nullptr ? reuse_text(*e.own, "type", "function") : json::Value("function");
  return json::make_object({{"type", std::move(type)}, {"function", std::move(function)}});
}

// Positions 0..n-1 ordered by `less`.
template <class Less>
std::vector<std::uint32_t> ordered_positions(std::size_t n, Less less) {
  // Sorting positions leaves the entries where they are, so other lists can go on referring to
  // them by index. Equal items may come out in any order.
  std::vector<std::uint32_t> order(n);
  for (std::size_t i = 0; i < n; ++i) {
    order[i] = static_cast<std::uint32_t>(i);
  }
  std::sort(order.begin(), order.end(), less);
  return order;
}

// Tools without a namespace come first, then namespaces in order, then names within one.
// chat_name_for_declared searches with the same order; if only one of the two changed, its binary
// search would miss tools.
bool declared_less(const ToolBinding& a, const ToolBinding& b) {
  if (a.ns.has_value() != b.ns.has_value()) {
    return !a.ns.has_value();
  }
  if (a.ns && *a.ns != *b.ns) {
    return *a.ns < *b.ns;
  }
  return a.declared_name < b.declared_name;
}

// True when every namespace member's candidate name is held by no other entry.
std::vector<bool> shared_candidates(const std::vector<ToolEntry>& entries) {
  // A set flag marks a candidate that another entry holds too. The caller reads the flags only for
  // namespace members.
  std::vector<bool> shared(entries.size(), false);
  if (entries.size() <= kFewTools) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (!entries[i].ns) {
        continue;
      }
      for (std::size_t j = 0; j < entries.size(); ++j) {
        if (j != i && entries[j].chat_name == entries[i].chat_name) {
          shared[i] = true;
          break;
        }
      }
    }
    return shared;
  }
  // Sorting brings equal candidates together, so one walk replaces comparing each pair. This road
  // also flags entries outside namespaces, which the short road skips; the caller ignores those
  // flags.
  const auto order = ordered_positions(entries.size(), [&](std::uint32_t a, std::uint32_t b) {
    return entries[a].chat_name < entries[b].chat_name;
  });
  // Each turn handles one run of equal names. For candidates a, b, b the run of b has length 2 and
  // both of its entries are flagged.
  for (std::size_t i = 0; i < order.size();) {
    std::size_t j = i + 1;
    while (j < order.size() && entries[order[j]].chat_name == entries[order[i]].chat_name) {
      ++j;
    }
    if (j - i > 1) {
      for (std::size_t k = i; k < j; ++k) {
        shared[order[k]] = true;
      }
    }
    i = j;
  }
  return shared;
}

// `definitions`: the Chat definitions are made into the context's list (a document's tools
// have theirs written by write_doc_chat_tools instead).
void finalize_chat_tools(std::vector<ToolEntry>& entries, ToolContext& ctx,
                         bool definitions = true) {
  // A candidate is kept when it is usable and, for a namespace member, no other entry has it.
  // Entries outside namespaces never clash with each other: their candidates are their
  // declared names, which differ.
  const bool any_ns = std::any_of(entries.begin(), entries.end(),
                                  [](const ToolEntry& e) { return e.ns.has_value(); });
  // Stays empty when there are no namespaces. The test on e.ns in the loop below comes first for
  // that reason and keeps shared[i] from being read then.
  std::vector<bool> shared;
  if (any_ns) {
    shared = shared_candidates(entries);
  }
  bool all_named = true;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    ToolEntry& e = entries[i];
    // If two namespace members join to the same candidate, both lose it, so neither name depends
    // on which came first. If a plain tool holds that name, it keeps it and only the member is
    // renamed.
    e.named = !trim_text(e.chat_name).empty() && e.chat_name.size() <= kMaxChatToolName &&
              (!e.ns || !shared[i]);
    all_named = all_named && e.named;
  }
  if (!all_named) {
    // The kept names are all entered before the first fallback is made. Otherwise a fallback for
    // an early entry could take a name that a later entry keeps.
    std::set<std::string, std::less<>> used;
    for (const auto& e : entries) {
      if (e.named) {
        used.insert(e.chat_name);
      }
    }
    for (auto& e : entries) {
      if (e.named) {
        continue;
      }
      std::optional<std::string_view> ns;
      if (e.ns) {
        ns = *e.ns;
      }
      // The first try has no number; 1, 2 and so on follow until the name is unused. The result
      // depends only on the tools and their order, so the same list gives the same names.
      for (std::uint64_t counter = 0;; ++counter) {
        std::string candidate = fallback_tool_name(ns, e.declared_name, counter);
        if (used.insert(candidate).second) {
          e.chat_name = std::move(candidate);
          break;
        }
      }
    }
  }
  if (definitions) {
    ctx.chat_tools.get_ref<json::Value::array_t&>().reserve(entries.size());
  }
  ctx.names.reserve(entries.size());
  for (auto& e : entries) {
    // Has to run before the moves below, which take the Chat name out of the entry. Definitions
    // and names are appended in the same order, so the same index means the same tool in both.
    if (definitions) {
      ctx.chat_tools.push_back(chat_definition(e));
    }
    // Moved straight into place (no record in between).
    ChatToolName& name = ctx.names.emplace_back();
    name.chat_name = std::move(e.chat_name);
    name.binding.declared_name = std::move(e.declared_name);
    name.binding.ns = std::move(e.ns);
    name.binding.origin = e.origin;
  }
  // Built last, when the list of names is complete. The look-ups take an empty index as the sign
  // to search the list in order, and adding or moving a name afterwards would make the stored
  // positions wrong.
  if (ctx.names.size() > kFewTools) {
    const auto& names = ctx.names;
    ctx.by_chat_name = ordered_positions(names.size(), [&](std::uint32_t a, std::uint32_t b) {
      return names[a].chat_name < names[b].chat_name;
    });
    ctx.by_declared_name = ordered_positions(names.size(), [&](std::uint32_t a, std::uint32_t b) {
      return declared_less(names[a].binding, names[b].binding);
    });
  }
}

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// Byte length of the UTF-8 character starting at `s[i]` (1 for a stray byte).
std::size_t char_len(std::string_view s, std::size_t i) {
  // The lead byte alone decides the length: 0xC3 starts with the bits 110 and gives 2, 0xE2 starts
  // with 1110 and gives 3. The bytes that follow are not examined.
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = b < 0x80           ? 1
                  : (b >> 5) == 0x6  ? 2
                  : (b >> 4) == 0xE  ? 3
                  : (b >> 3) == 0x1E ? 4
                                     : 1;
  // A character cut off by the end of the text counts as one byte, so a caller that adds the
  // result never steps past the end.
  return i + n > s.size() ? 1 : n;
}

}  // namespace

std::optional<std::string> tool_definition_name(const json::Value& tool) {
  if (!tool.is_object()) {
    return std::nullopt;
  }
  const json::Value* taken = nullptr;
  // Applies the same preference as node_definition_name, so both roads give a tool the same name.
  if (const json::Value* f = find_key(tool, "function"); f != nullptr && f->is_object()) {
    taken = find_key(*f, "name");
  }
  if (taken == nullptr) {
    taken = find_key(tool, "name");
  }
  if (taken == nullptr || !taken->is_string()) {
    return std::nullopt;
  }
  std::string_view name = trim_text(taken->get_ref<const std::string&>());
  return name.empty() ? std::nullopt : std::optional<std::string>(name);
}

namespace {

// `own_tools` is the request's tool list when the caller hands its definitions over.
ToolContext tool_context(const json::Value& request, json::Value* own_tools) {
  ToolContext ctx;
  if (!request.is_object()) {
    return ctx;
  }
  Collector c;
  // The request's own tools are collected before those announced in the input, so they win when
  // both declare the same name.
  if (const json::Value* tools = find_key(request, "tools"); tools && tools->is_array()) {
    c.entries.reserve(tools->size());
    for (std::size_t i = 0; i < tools->size(); ++i) {
      const json::Value& t = (*tools)[i];
      // add() may refuse a tool or append several, so the size tells whether anything was added.
      // The check on body then leaves out namespaces, string tools and tool search, whose last
      // entry does not point at this definition.
      const std::size_t before = c.entries.size();
      c.add(t);
      // Only a definition that is itself the entry moves (namespace members are copied).
      if (own_tools != nullptr && c.entries.size() > before && c.entries.back().body == &t) {
        c.entries.back().own = &(*own_tools)[i];
      }
    }
  }
  if (const json::Value* input = find_key(request, "input")) {
    if (input->is_array()) {
      // rewriters::input_has_compaction_trigger, in the same pass over the items.
      for (const auto& item : input->get_ref<const json::Value::array_t&>()) {
        ctx.has_compaction_trigger =
            ctx.has_compaction_trigger || text_is(find_text(item, "type"), "compaction_trigger");
        if (item.is_structured()) {
          c.walk_input(item);
        }
      }
    } else {
      c.walk_input(*input);
    }
  }
  // Definitions are made only after the whole input was walked, because making them may empty the
  // request's tools and because a late tool can still change which candidates clash.
  finalize_chat_tools(c.entries, ctx);
  return ctx;
}

}  // namespace

// ---- The Chat definitions of a document's tools, written in key order -------------------

namespace {

// Takes a literal with its length known at compile time; N counts the closing zero byte, which is
// not written.
template <std::size_t N>
void put_text(json::Sink& out, const char (&s)[N]) {
  out.put(std::string_view(s, N - 1));
}

// Room for `n` items: up to N on the stack, more on the heap. The stack room is left
// uninitialised (the items are plain values), so it costs nothing until it is filled; the
// caller keeps the count.
template <class T, std::size_t N = 16>
class Room {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  explicit Room(std::size_t n) {
    if (n > N) {
      heap_.resize(n);
      data_ = heap_.data();
    } else {
      data_ = std::launder(reinterpret_cast<T*>(inline_));
    }
  }
  // Not copyable, because data_ may point into the object's own inline_ bytes and a copy would
  // still point at the first object.
  Room(const Room&) = delete;
  Room& operator=(const Room&) = delete;
  T* data() const { return data_; }

 private:
  alignas(T) unsigned char inline_[N * sizeof(T)];
  std::vector<T> heap_;
  T* data_ = nullptr;
};

// key_less for the short keys of schemas: bytes compared in place (no library call), then the
// shorter first.
bool short_key_less(std::string_view a, std::string_view b) {
  // The bytes are compared as unsigned, so a non-ASCII key sorts after the ASCII ones; as signed
  // values it would come first on many platforms. When one key begins with the other, the shorter
  // goes first: "min" before "minimum".
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) {
      return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
    }
  }
  return a.size() < b.size();
}

// An object's `n` members in key order (stably, as the sorted writers order them): member `i`
// has the key `key_of(i)` and is written by `write(i)`.
template <class KeyOf, class Write>
void write_in_key_order(json::Sink& out, std::size_t n, const KeyOf& key_of, const Write& write) {
  // Only positions are sorted, so the members need not be movable or even held in one place.
  // Members "type" and "properties" give the order 1, 0 and are written as properties, then type.
  const Room<std::uint32_t> order(n);
  std::uint32_t* const d = order.data();
  for (std::size_t i = 0; i < n; ++i) {
    d[i] = static_cast<std::uint32_t>(i);
  }
  // Sixteen is also what the stack room holds, so the short sort goes with an object that takes no
  // heap memory. Both sorts have to give the same order, since the output must not depend on which
  // one ran.
  if (n <= 16) {
    const auto less = [&](std::uint32_t a, std::uint32_t b) {
      return short_key_less(key_of(a), key_of(b));
    };
    one_pass::insertion_sort(d, n, less);
  } else {
    std::stable_sort(d, d + n, [&](std::uint32_t a, std::uint32_t b) {
      return json::key_less(key_of(a), key_of(b));
    });
  }
  out.put('{');
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) {
      out.put(',');
    }
    // Keys go through the writer for well-formed text, so a caller must pass only valid UTF-8.
    one_pass::write_valid_text(out, key_of(d[i]));
    out.put(':');
    write(d[i]);
  }
  out.put('}');
}

// Declared ahead because a schema and its subschemas are written by two functions that call each
// other.
void write_doc_schema(json::Sink& out, const json::Node& schema, bool is_root);

// normalize_subschemas of a value.
void write_doc_subschemas(json::Sink& out, const json::Node& value) {
  // Only objects are treated as schemas; the type rule for the root does not apply to them here. A
  // plain value, such as the true of an open additionalProperties, is written unchanged.
  if (value.is_object()) {
    write_doc_schema(out, value, false);
  } else if (value.is_array()) {
    out.put('[');
    bool first = true;
    for (const json::Node& element : value.items()) {
      if (!first) {
        out.put(',');
      }
      first = false;
      write_doc_subschemas(out, element);
    }
    out.put(']');
  } else {
    json::write_sorted(out, value);
  }
}

// normalize_schema of an object schema: "encrypted" members gone, "required" lists arrays, the
// root's type "object", and every subschema the same way.
void write_doc_schema(json::Sink& out, const json::Node& schema, bool is_root) {
  // What is to be written for a member: its value unchanged, a map of named subschemas, one
  // subschema or a list of them, a list only, or the fixed values "object" and []. It is decided
  // in a first pass, because the members can be ordered only when it is known which are dropped or
  // added.
  enum class How : std::uint8_t { AsIs, Map, Sub, List, Object, EmptyList };
  struct Member {
    std::string_view key;
    const json::Node* value = nullptr;
    How how = How::AsIs;
  };
  // Every member of the schema, and the two it may gain.
  const Room<Member, 18> room(schema.size() + 2);
  // The stack part holds 18 records: a schema of up to 16 members plus the two that may be added.
  Member* const members = room.data();
  std::size_t count = 0;
  bool has_type = false;
  bool has_required = false;
  bool closed = false;
  for (const json::NodeMember& m : schema.members()) {
    How how = How::AsIs;
    switch (schema_keyword(m.key)) {
      case SchemaKeyword::Map:
        how = m.value.is_object() ? How::Map : How::AsIs;
        break;
      case SchemaKeyword::SingleOrList:
        how = How::Sub;
        if (text_is(m.key, "additionalProperties")) {
          // Only the literal false closes the object. A schema in this place, even an empty one,
          // leaves it open.
          closed = m.value.kind() == json::Kind::False;
        }
        break;
      case SchemaKeyword::List:
        how = m.value.is_array() ? How::List : How::AsIs;
        break;
      case SchemaKeyword::None:
        if (text_is(m.key, "encrypted")) {
          // Skipped before it is recorded, so the member takes no part in ordering or in the
          // commas.
          continue;
        }
        if (text_is(m.key, "type")) {
          has_type = true;
          // At the root, a type such as ["object","null"] is replaced by "object"; the same type
          // in a subschema stays as it is.
          if (is_root && !(m.value.is_string() && text_is(m.value.string(), "object"))) {
            how = How::Object;
          }
        } else if (text_is(m.key, "required")) {
          has_required = true;
          if (!m.value.is_array()) {
            how = How::EmptyList;
          }
        }
        break;
    }
    members[count++] = {m.key, &m.value, how};
  }
  // The added members have no value behind them. That is sound only for Object and EmptyList, the
  // two kinds whose writing below never reads value.
  if (is_root && !has_type) {
    members[count++] = {"type", nullptr, How::Object};
  }
  // A closed object without a "required" list gains an empty one, at any depth:
  // {"additionalProperties":false} is written with "required":[] after it.
  if (!has_required && closed) {
    members[count++] = {"required", nullptr, How::EmptyList};
  }
  const auto key_of = [&](std::size_t i) { return members[i].key; };
  write_in_key_order(out, count, key_of, [&](std::size_t i) {
    const Member& m = members[i];
    switch (m.how) {
      case How::AsIs:
        if (m.value->is_string()) {
          one_pass::write_valid_text(out, m.value->string());
        } else {
          json::write_sorted(out, *m.value);
        }
        break;
      case How::Map: {
        // The keys of a map are names chosen by the tool, not schema keywords, so they are not
        // sorted into kinds. A property called "encrypted" or "required" is therefore kept; only
        // its value is treated as a schema.
        const auto properties = m.value->members();
        write_in_key_order(
            out, properties.size(), [&](std::size_t j) { return properties[j].key; },
            [&](std::size_t j) { write_doc_subschemas(out, properties[j].value); });
        break;
      }
      case How::Sub:
        write_doc_subschemas(out, *m.value);
        break;
      case How::List: {
        out.put('[');
        bool first = true;
        for (const json::Node& element : m.value->items()) {
          if (!first) {
            out.put(',');
          }
          first = false;
          write_doc_subschemas(out, element);
        }
        out.put(']');
        break;
      }
      case How::Object:
        put_text(out, "\"object\"");
        break;
      case How::EmptyList:
        put_text(out, "[]");
        break;
    }
  });
}

// normalized_parameters of a member that may be missing.
void write_doc_parameters(json::Sink& out, const json::Node* schema) {
  // The fixed text is what normalized_parameters gives for a missing schema, with "properties"
  // before "type" as key order asks.
  if (schema == nullptr || !schema->is_object()) {
    put_text(out, R"({"properties":{},"type":"object"})");
    return;
  }
  write_doc_schema(out, *schema, true);
}

// The fixed parts in key order, written once.
const std::string& custom_parameters_text() {
  // Derived from the value used on the other road, so the two cannot drift apart, and turned into
  // text only on first use.
  static const std::string kText = json::dump_sorted(custom_tool_parameters());
  return kText;
}
const std::string& tool_search_text() {
  static const std::string kText = json::dump_sorted(tool_search_function());
  return kText;
}

// A document's text (well-formed UTF-8) that the JSON writers write as it stands: no '"', '\\'
// or control character.
bool needs_no_escape(std::string_view s) {
  // Bytes from 0x80 up pass, so a name in another script still takes the short road; one quote,
  // backslash or line break sends it to the full writer.
  return std::none_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == '"' || c == '\\';
  });
}

// The Chat names are the document's texts trimmed, joined with a namespace and cut between
// characters, or fallback names of ASCII letters, digits and '_': well-formed UTF-8.
void write_doc_definition(json::Sink& out, const ChatToolName& tool,
                          const DocTools::Source& source) {
  // Writes one whole tool. "function" sorts before "type", so the type comes last, after whichever
  // branch has written the function.
  const std::string& chat_name = tool.chat_name;
  const ToolOrigin origin = tool.binding.origin;
  put_text(out, R"({"function":)");
  if (origin == ToolOrigin::ToolSearch) {
    if (text_is(chat_name, "tool_search")) {
      out.put(tool_search_text());
    } else {
      json::Value function = tool_search_function();
      *find_key(function, "name") = chat_name;
      json::write_sorted(out, function);
    }
  } else if (origin == ToolOrigin::CustomTool) {
    // In the raw literals below, a backslash followed by n or a quote is two characters, the form
    // these have inside a JSON string. A name that needs escaping must be escaped twice, once for
    // the quoted definition and once for the description around it, which the other branch does.
    if (source.string_tool && needs_no_escape(*source.string_tool)) {
      // The description below written escaped as it stands: a text with nothing to escape is
      // the same in the JSON text of the definition and in the string that holds it.
      put_text(out, R"({"description":"Original tool definition:\n```json\n{\"name\":\")");
      out.put(*source.string_tool);
      put_text(out, R"(\",\"type\":\"custom\"}\n```")");
    } else {
      constexpr std::string_view kHead = "Original tool definition:\n```json\n";
      constexpr std::string_view kTail = "\n```";
      std::string description;
      if (source.string_tool) {
        // Room for the escaped name (six bytes a byte at most), taken at once.
        description.reserve(kHead.size() + source.string_tool->size() * 6 + 32 + kTail.size());
        description += kHead;
        description += "{\"name\":";
        json::append_string(description, *source.string_tool);
        description += ",\"type\":\"custom\"}";
      } else {
        description += kHead;
        // The definition is quoted with sorted keys, as the canonical text of the other road,
        // whatever order the client sent.
        json::append_sorted(description, *source.body);
      }
      description += kTail;
      put_text(out, R"({"description":)");
      // The document's texts and the JSON writers' output: well-formed UTF-8.
      json::write_valid_string(out, description);
    }
    put_text(out, R"(,"name":)");
    one_pass::write_valid_text(out, chat_name);
    put_text(out, R"(,"parameters":)");
    out.put(custom_parameters_text());
    out.put('}');
  } else {
    // The members the definition is written from, found in one pass (their keys' lengths
    // differ).
    const json::Node* type = nullptr;
    // "parameters" and "description" found here belong to the outer definition and serve only the
    // flat form. In the nested form the function's own members count, and of these only "strict"
    // is taken from outside.
    const json::Node* chat_form = nullptr;
    const json::Node* strict = nullptr;
    const json::Node* description = nullptr;
    const json::Node* body_parameters = nullptr;
    for (const json::NodeMember& m : source.body->members()) {
      const json::Node** const slot = text_is(m.key, "type")          ? &type
                                      : text_is(m.key, "function")    ? &chat_form
                                      : text_is(m.key, "strict")      ? &strict
                                      : text_is(m.key, "description") ? &description
                                      : text_is(m.key, "parameters")  ? &body_parameters
                                                                      : nullptr;
      if (slot != nullptr) {
        *slot = &m.value;
      }
    }
    if (type != nullptr && type->is_string() && text_is(type->string(), "function") &&
        chat_form != nullptr) {
      if (!chat_form->is_object()) {
        json::write_sorted(out, *chat_form);
      } else {
        // The Chat form's own members, with its parameters normalised, the Chat name and the
        // definition's "strict" in their places (or added).
        std::vector<std::string_view> keys;
        // Runs beside keys: the same index means the same member. A null stands for a member the
        // writer below fills from elsewhere, and it never reads that slot.
        std::vector<const json::Node*> values;
        const json::Node* parameters = nullptr;
        bool has_parameters = false;
        bool has_name = false;
        bool has_strict = false;
        for (const json::NodeMember& m : chat_form->members()) {
          if (text_is(m.key, "parameters")) {
            has_parameters = true;
            parameters = &m.value;
          } else if (text_is(m.key, "name")) {
            has_name = true;
          } else if (text_is(m.key, "strict")) {
            has_strict = true;
          }
          keys.push_back(m.key);
          values.push_back(&m.value);
        }
        // "parameters" and "name" are added even when the function lacks them, while "strict" is
        // added only when the outer definition has one.
        if (!has_parameters) {
          keys.push_back("parameters");
          values.push_back(nullptr);
        }
        if (!has_name) {
          keys.push_back("name");
          values.push_back(nullptr);
        }
        if (!has_strict && strict != nullptr) {
          keys.push_back("strict");
          values.push_back(strict);
        }
        write_in_key_order(out, keys.size(), [&](std::size_t i) { return keys[i]; },
                           [&](std::size_t i) {
          const std::string_view k = keys[i];
          if (text_is(k, "parameters")) {
            write_doc_parameters(out, parameters);
          } else if (text_is(k, "name")) {
            // The name held by the function is not written. The settled Chat name goes in its
            // place, as the binding is looked up by that name when a call comes back.
            one_pass::write_valid_text(out, chat_name);
          } else if (text_is(k, "strict") && strict != nullptr) {
            // Without an outer "strict" the condition fails, and the function's own value is
            // written by the last branch.
            json::write_sorted(out, *strict);
          } else {
            json::write_sorted(out, *values[i]);
          }
        });
      }
    } else {
      // Null counts as absent, the same as in chat_definition.
      if (description != nullptr && description->is_null()) {
        description = nullptr;
      }
      // description, name, parameters, strict is already the order of the keys' bytes, so this
      // form needs no sorting. "name" is always written, which is why the comma can follow the
      // description at once.
      out.put('{');
      if (description != nullptr) {
        put_text(out, R"("description":)");
        // The document's strings are well-formed UTF-8.
        if (description->is_string()) {
          one_pass::write_valid_text(out, description->string());
        } else {
          json::write_sorted(out, *description);
        }
        out.put(',');
      }
      put_text(out, R"("name":)");
      one_pass::write_valid_text(out, chat_name);
      put_text(out, R"(,"parameters":)");
      write_doc_parameters(out, body_parameters);
      if (strict != nullptr) {
        put_text(out, R"(,"strict":)");
        json::write_sorted(out, *strict);
      }
      out.put('}');
    }
  }
  put_text(out, R"(,"type":"function"})");
}

}  // namespace

DocTools doc_tool_context(const json::Node* tools) {
  DocTools out;
  if (tools == nullptr || !tools->is_array()) {
    return out;
  }
  // Reads only the given list; tools announced inside the input are not looked for here.
  Collector c;
  c.entries.reserve(tools->size());
  for (const json::Node& t : tools->items()) {
    c.add_node(t);
  }
  out.sources.reserve(c.entries.size());
  for (const ToolEntry& e : c.entries) {
    // sources keeps the order of the entries, and the naming step fills context.names in the same
    // order, so index i means the same tool in both. The pointers reach into the document, which
    // must outlive the result.
    out.sources.push_back({e.node, e.string_text});
  }
  // The names, bindings and indexes are filled as on the other road, but the context's list of
  // Chat definitions stays empty.
  finalize_chat_tools(c.entries, out.context, false);
  return out;
}

void write_doc_chat_tools(json::Sink& out, const DocTools& tools) {
  out.put('[');
  const auto& names = tools.context.names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      out.put(',');
    }
    // Pairs the settled name with its source by position; neither list may be filtered or sorted
    // before this.
    write_doc_definition(out, names[i], tools.sources[i]);
  }
  out.put(']');
}

ToolContext build_tool_context(const json::Value& request) {
  // Without a list to take from, the definitions are copied and the request stays unchanged.
  return tool_context(request, nullptr);
}

ToolContext take_tool_context(json::Value& request) {
  json::Value* tools = request.is_object() ? find_key(request, "tools") : nullptr;
  // Hands over the tool list, so large schemas are moved rather than copied. Afterwards the
  // request's own definitions have emptied members and must not be read as tools.
  return tool_context(request, tools != nullptr && tools->is_array() ? tools : nullptr);
}

const ToolBinding* tool_binding_for_chat_name(const ToolContext& context, std::string_view name) {
  const auto& names = context.names;
  // No index was built for a short list, so the names are compared one after another.
  if (context.by_chat_name.empty()) {
    for (const auto& n : names) {
      if (n.chat_name == name) {
        return &n.binding;
      }
    }
    return nullptr;
  }
  const auto& order = context.by_chat_name;
  // lower_bound gives the first name not less than the one sought, which may be a different name,
  // so equality is still checked. The pointer returned reaches into the context and lasts only as
  // long as its list of names is left alone.
  auto it =
      std::lower_bound(order.begin(), order.end(), name, [&](std::uint32_t i, std::string_view n) {
        return std::string_view(names[i].chat_name) < n;
      });
  return it != order.end() && names[*it].chat_name == name ? &names[*it].binding : nullptr;
}

const ToolBinding* find_tool_entry(const ToolContext& context, std::string_view name) {
  return context.names.empty() ? nullptr : tool_binding_for_chat_name(context, name);
}

const std::string* chat_name_for_declared(const ToolContext& context,
                                          std::optional<std::string_view> ns,
                                          std::string_view name) {
  const auto& names = context.names;
  const auto same = [&](const ToolBinding& b) {
    // A missing namespace matches only a missing one; it does not act as a wildcard.
    return b.ns.has_value() == ns.has_value() && (!ns || *b.ns == *ns) && b.declared_name == name;
  };
  if (context.by_declared_name.empty()) {
    for (const auto& n : names) {
      if (same(n.binding)) {
        return &n.chat_name;
      }
    }
    return nullptr;
  }
  // Ordered as declared_less: namespace none first, then by namespace, then by name.
  const auto less = [&](const ToolBinding& b) {
    // True for a binding that lies before the one sought. For namespace "git" and name "log",
    // tools without a namespace, those of "fs" and "add" of "git" lie before it, and the first one
    // after them is checked for a match.
    if (b.ns.has_value() != ns.has_value()) {
      return !b.ns.has_value();
    }
    if (ns && std::string_view(*b.ns) != *ns) {
      return std::string_view(*b.ns) < *ns;
    }
    return std::string_view(b.declared_name) < name;
  };
  const auto& order = context.by_declared_name;
  auto it = std::partition_point(order.begin(), order.end(),
                                 [&](std::uint32_t i) { return less(names[i].binding); });
  return it != order.end() && same(names[*it].binding) ? &names[*it].chat_name : nullptr;
}

std::string chat_tool_name_for_call(const ToolContext& context, std::string_view name,
                                    std::optional<std::string_view> ns) {
  // A blank namespace in a call is treated as none, in keeping with the collector, which never
  // stores a blank one.
  std::optional<std::string_view> space;
  if (ns) {
    std::string_view t = trim_text(*ns);
    if (!t.empty()) {
      space = t;
    }
  }
  const std::string_view trimmed = trim_text(name);
  if (trimmed.empty()) {
    return space ? namespaced_tool_name(*space, "") : std::string(name);
  }
  // A declared tool gives the name settled for it, which may be a fallback name. Everything below
  // deals with calls to tools that the context does not know, for instance from an older turn.
  if (const std::string* chat = chat_name_for_declared(context, space, trimmed)) {
    return *chat;
  }
  if (space) {
    return namespaced_tool_name(*space, trimmed);
  }
  if (trimmed.size() > kMaxChatToolName) {
    // Counter 0 is also the first try of finalize_chat_tools, so an undeclared long name usually
    // gets the same short form it would get if it were declared.
    return fallback_tool_name(std::nullopt, trimmed, 0);
  }
  return std::string(name);
}

std::string fallback_tool_name(std::optional<std::string_view> ns, std::string_view name,
                               std::uint64_t counter) {
  std::string base;
  std::string digest_input;
  if (ns) {
    base = fmt::format("{}__{}", *ns, name);
    // The length in front marks where the namespace ends. Without it, "a:b" with "c" and "a" with
    // "b:c" would both give a:b:c; with it they give 3:a:b:c and 1:a:b:c, so their digests come
    // from different texts.
    digest_input = fmt::format("{}:{}:{}", ns->size(), *ns, name);
  } else {
    base = std::string(name);
    // Begins with a word where the namespaced form begins with a digit, so a plain name and a
    // namespaced one never give the same digest input.
    digest_input = fmt::format("none::{}", name);
  }
  std::string suffix = "__" + short_text_hash(digest_input);
  if (counter != 0) {
    suffix += fmt::format("_{}", counter);
  }
  // The suffix is kept whole and the readable part gives way, since the digest is what tells cut
  // names apart. A suffix of 12 bytes would leave 52 for the prefix.
  const std::size_t room = suffix.size() > kMaxChatToolName ? 0 : kMaxChatToolName - suffix.size();
  std::string prefix;
  // Each character adds exactly one byte, so the prefix stops at the limit without cutting a
  // character. A character of several bytes becomes one underscore, as does a dot or a space:
  // "a.b" gives a_b.
  for (std::size_t i = 0; i < base.size() && prefix.size() < room;) {
    const std::size_t n = char_len(base, i);
    prefix += n == 1 && is_name_char(base[i]) ? base[i] : '_';
    i += n;
  }
  // Gives the name a letter to start with when nothing of the base was taken, as with an empty
  // name.
  if (prefix.empty()) {
    prefix = "t";
  }
  return prefix + suffix;
}

json::Value normalize_tool_parameters(const json::Value* parameters) {
  // Works on a copy, so the caller's schema is not changed.
  return normalized_parameters(parameters != nullptr && parameters->is_object() ? *parameters
                                                                                : json::Value());
}

void normalize_subschemas(json::Value& value) {
  // Lists may nest, so each element is visited the same way until an object is found; plain values
  // are left alone.
  if (value.is_object()) {
    normalize_schema(value, false);
  } else if (value.is_array()) {
    for (auto& element : value) {
      normalize_subschemas(element);
    }
  }
}

void normalize_schema(json::Value& schema, bool is_root) {
  if (!schema.is_object()) {
    return;
  }
  // One pass over the members: each subschema is rewritten on its own (so the order in which
  // the keywords are met does not matter), and the members the rules below touch are noted.
  // None of those is a keyword whose value the rewrite changes: "additionalProperties" is
  // looked at only when it is a boolean.
  bool encrypted = false;
  bool has_type = false;
  bool has_required = false;
  bool required_is_list = false;
  bool closed = false;  // "additionalProperties": false
  // The loop only rewrites values in place. Adding or removing members of this object waits until
  // it is over, because either could invalidate the iteration.
  for (auto& [key, value] : schema.get_ref<json::Value::object_t&>()) {
    switch (schema_keyword(key)) {
      case SchemaKeyword::Map:
        if (value.is_object()) {
          // Only the values are visited. The keys are names given by the tool, so a property that
          // is called like a keyword is kept.
          for (auto& member : value.get_ref<json::Value::object_t&>()) {
            normalize_subschemas(member.second);
          }
        }
        break;
      case SchemaKeyword::SingleOrList:
        normalize_subschemas(value);
        if (text_is(key, "additionalProperties")) {
          // A schema object in this place has just been normalised and does not close the parent;
          // only the boolean false does.
          closed = value.is_boolean() && !value.get<bool>();
        }
        break;
      case SchemaKeyword::List:
        if (value.is_array()) {
          for (auto& element : value.get_ref<json::Value::array_t&>()) {
            normalize_subschemas(element);
          }
        }
        break;
      case SchemaKeyword::None:
        if (text_is(key, "encrypted")) {
          encrypted = true;
        } else if (text_is(key, "type")) {
          has_type = true;
        } else if (text_is(key, "required")) {
          has_required = true;
          required_is_list = value.is_array();
        }
        break;
    }
  }
  if (encrypted) {
    json::remove_member(schema, "encrypted");
  }
  // The root's type must be "object"; another type, or a list of types, is overwritten. In
  // subschemas the type is neither changed nor added.
  if (is_root && has_type) {
    const std::string* type = find_text(schema, "type");
    if (!text_is(type, "object")) {
      *find_key(schema, "type") = "object";
    }
  } else if (is_root) {
    set_member(schema, "type", "object");
  }
  if (has_required) {
    if (!required_is_list) {
      *find_key(schema, "required") = json::Value::array();
    }
  } else if (closed) {
    // With additionalProperties false and no "required", an empty list is added. An existing list
    // is kept as it is, and one of another kind was replaced above.
    set_member(schema, "required", json::Value::array());
  }
}

std::optional<ReasoningEffort> parse_reasoning_effort(std::string_view word) {
  // The position of a word is cast straight to the enum, so the words must stand in the order of
  // its values. A new level has to be added in both places.
  static constexpr std::array<std::string_view, 7> kWords = {"minimal", "low", "medium", "high",
                                                             "xhigh",   "max", "ultra"};
  // Blanks around the word and upper case do not matter: " High " becomes "high" and matches
  // position 3. A word outside the list gives none, not a default.
  const std::string lowered = core::ascii_lower(trim_text(word));
  for (std::size_t i = 0; i < kWords.size(); ++i) {
    if (lowered == kWords[i]) {
      return static_cast<ReasoningEffort>(i);
    }
  }
  return std::nullopt;
}

std::optional<int> effort_rank(std::string_view word) {
  auto effort = parse_reasoning_effort(word);
  // Gives the position as a number, so that two levels can be compared: "low" is 1 and "max" is 5.
  // An unknown word has no rank, which a caller must tell apart from 0, the rank of "minimal".
  return effort ? std::optional<int>(static_cast<int>(*effort)) : std::nullopt;
}

}  // namespace tallowby::proxy::converters
