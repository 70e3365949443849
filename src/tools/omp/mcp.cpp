/*
 * Edits the `mcpServers` object and the two id lists of Oh My Pi's `mcp.json`, and reads its
 * servers back for an import. A writer call is turned into an `OmpMcpEdit`, and
 * `apply_omp_mcp_edit` is the one place that changes the document: it reads, compares with the
 * expected connection, edits a copy and hands the bytes it read to the checked write. Two locks
 * are shared. The outer one spans a whole writer step and is taken first; the inner one covers a
 * single read, or a read with its write.
 */
#include "tools/omp/mcp.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <utility>

#include "core/guarded_write.hpp"
#include "core/json_members.hpp"
#include "models/mcp_records.hpp"
#include "tools/mcp_file_support.hpp"
#include "tools/omp/omp_config.hpp"
#include "tools/pi/mcp.hpp"
#include "tools/tool_files.hpp"

namespace tallowby::tools::omp {
namespace {

using core::fs::FileTarget;

// The members of an entry that belong to the stored connection. An edit replaces just these and
// comparisons look at just these, so an entry that differs only in, say, a `timeout` member still
// counts as unchanged and keeps that member.
constexpr std::string_view kConnection[] = {"command", "args",    "env", "cwd",
                                            "url",     "headers", "type"};

struct OmpDocument {
  core::fs::FileSnapshot bytes;
  json::Value root;
};

// A missing file yields an empty object, so a first edit can start from it. Text that is not a
// JSON object, or an `mcpServers` that is not one, is refused here, so callers may look ids up in
// `mcpServers` without checking its type.
Result<OmpDocument> read_document_at(const std::filesystem::path& path) {
  OmpDocument doc;
  doc.bytes = TRY(core::fs::read_omp_config_file(path));
  doc.root = json::Value::object();
  if (doc.bytes) {
    auto parsed = json::parse(*doc.bytes);
    if (!parsed || !parsed->is_object()) {
      return fail(AppError::config("omp.errors.invalidMcp"));
    }
    doc.root = std::move(*parsed);
  }
  if (const json::Value* servers = json::find_member(doc.root, "mcpServers");
      servers != nullptr && !servers->is_object()) {
    return fail(AppError::config("omp.errors.invalidMcp"));
  }
  return doc;
}

// Drops each occurrence of `id` from the list, then appends it once when `add` is set: adding `b`
// to [`b`, `a`, `b`] gives [`a`, `b`]. Items that are not strings are carried over. A missing list
// is created only for an add, and a member that is not an array is refused rather than replaced.
Status update_server_list(json::Value& root, const char* key, const std::string& id, bool add) {
  auto it = root.find(key);
  if (it == root.end()) {
    if (!add) {
      return {};
    }
    root[key] = json::Value::array();
    it = root.find(key);
  }
  if (!it->is_array()) {
    return fail(AppError::config(fmt::format("Oh My Pi MCP '{}' must be an array", key)));
  }
  json::Value kept = json::Value::array();
  for (const json::Value& item : *it) {
    if (!(item.is_string() && item.get_ref<const std::string&>() == id)) {
      kept.push_back(item);
    }
  }
  if (add) {
    kept.push_back(id);
  }
  *it = std::move(kept);
  return {};
}

bool same_connection(const json::Value& a, const json::Value& b) {
  return json::equal(omp_mcp_compare_form(a), omp_mcp_compare_form(b));
}

bool listed(const json::Value& root, const char* key, const std::string& id) {
  const json::Value* list = json::find_member(root, key);
  return list != nullptr && list->is_array() &&
         std::any_of(list->begin(), list->end(), [&](const json::Value& v) {
           return v.is_string() && v.get_ref<const std::string&>() == id;
         });
}

// Enable and Disable fall back to the new connection when no previous one is known, so an entry
// already in the file must then match it. Remove and Forget both become a removal, with no
// comparison when `previous` is empty.
OmpMcpEdit edit_of(const McpChange& change) {
  OmpMcpEdit edit;
  edit.connection = change.connection;
  switch (change.kind) {
    case McpChange::Kind::Enable:
    case McpChange::Kind::Disable:
      edit.kind = change.kind == McpChange::Kind::Enable ? OmpMcpEdit::Kind::Enable
                                                         : OmpMcpEdit::Kind::Disable;
      edit.expect = change.previous ? *change.previous : change.connection;
      break;
    default:
      edit.kind = OmpMcpEdit::Kind::Remove;
      edit.expect = change.previous;
      break;
  }
  return edit;
}

}  // namespace

Result<std::filesystem::path> omp_mcp_config_path() {
  const std::filesystem::path dir = TRY(get_omp_config_dir());
  return dir / "mcp.json";
}

json::Value omp_mcp_compare_form(const json::Value& entry) {
  return reduce_to_keys(pi::normalize_pi_mcp_entry(entry), kConnection);
}

Result<json::Value> read_omp_mcp_document() {
  core::fs::FileLockGuard guard = TRY(core::fs::lock_file_operations(FileTarget::OmpMcpInner));
  const std::filesystem::path path = TRY(omp_mcp_config_path());
  OmpDocument doc = TRY(read_document_at(path));
  return std::move(doc.root);
}

Status apply_omp_mcp_edit(const std::string& id, const OmpMcpEdit& edit) {
  core::fs::FileLockGuard guard = TRY(core::fs::lock_file_operations(FileTarget::OmpMcpInner));
  const std::filesystem::path path = TRY(omp_mcp_config_path());
  OmpDocument doc = TRY(read_document_at(path));
  // Edits go to a copy, so a refusal half-way leaves nothing behind and the copy can be compared
  // with what was read.
  json::Value root = doc.root;
  if (!root.contains("mcpServers")) {
    root["mcpServers"] = json::Value::object();
  }
  json::Value& servers = root["mcpServers"];
  auto it = servers.find(id);
  if (edit.kind == OmpMcpEdit::Kind::Remove) {
    if (edit.expect && it != servers.end() && !same_connection(*it, *edit.expect)) {
      return fail(AppError::invalid_input(fmt::format(
          "Oh My Pi MCP '{}' changed outside Tallowby; native configuration preserved", id)));
    }
    json::remove_member(servers, id);
    TRY_VOID(update_server_list(root, "disabledServers", id, false));
    TRY_VOID(update_server_list(root, "enabledServers", id, false));
  } else {
    const json::Value normal = pi::normalize_pi_mcp_entry(edit.connection);
    TRY_VOID(models::validate_mcp_spec(normal));
    // An id the file already holds may be overwritten only while its entry still matches the
    // expected connection; a new id has nothing to match.
    if (it != servers.end() && !same_connection(*it, edit.expect.value_or(edit.connection))) {
      return fail(AppError::invalid_input(
          fmt::format("Oh My Pi MCP '{}' conflicts with an independently configured server; native "
                      "configuration preserved",
                      id)));
    }
    // Starting from the entry on file keeps its other members. The connection keys are all taken
    // out first, so a server moved from `command` and `args` to `url` does not keep the old two.
    json::Value entry = it != servers.end() && it->is_object() ? *it : normal;
    remove_keys(entry, kConnection);
    for (auto m = normal.begin(); m != normal.end(); ++m) {
      if (names_key(kConnection, m.key())) {
        entry[m.key()] = m.value();
      }
    }
    const bool disable = edit.kind == OmpMcpEdit::Kind::Disable;
    entry["enabled"] = !disable;
    servers[id] = std::move(entry);
    TRY_VOID(update_server_list(root, "disabledServers", id, disable));
    TRY_VOID(update_server_list(root, "enabledServers", id, false));
  }
  if (root == doc.root) {
    return {};
  }
  return core::fs::write_omp_file_checked(path, doc.bytes, json::dump_pretty(root) + "\n", {},
                                          owner_only_new_file());
}

Status omp_mcp_chain_step(const std::string& id, const OmpMcpEdit& edit,
                          const std::function<Status()>& commit) {
  return guarded_mcp_step(
      FileTarget::OmpMcpOuter, [] { return omp_mcp_config_path(); },
      [&](const std::filesystem::path&) { return apply_omp_mcp_edit(id, edit); }, commit);
}

Status omp_mcp_toggle_step(const std::string& id, const std::optional<json::Value>& connection,
                           const std::function<Status()>& commit) {
  OmpMcpEdit edit;
  edit.kind = connection ? OmpMcpEdit::Kind::Enable : OmpMcpEdit::Kind::Disable;
  edit.connection = connection.value_or(json::Value::object());
  edit.expect = edit.connection;
  return omp_mcp_chain_step(id, edit, commit);
}

// Holds the outer lock across the read and the removal, which each take and release the inner one.
// An absent entry, one not marked `enabled` false, or one with another connection is left alone
// and counts as success. Passing `expect` makes the removal compare again on the text it reads
// itself.
Status omp_mcp_clean_disabled_entry(const std::string& id, const json::Value& stored) {
  core::fs::FileLockGuard guard = TRY(core::fs::lock_file_operations(FileTarget::OmpMcpOuter));
  const json::Value root = TRY(read_omp_mcp_document());
  const json::Value* servers = json::find_member(root, "mcpServers");
  const json::Value* entry = servers != nullptr ? json::find_member(*servers, id) : nullptr;
  if (entry == nullptr || !member_is_bool(*entry, "enabled", false) ||
      !same_connection(*entry, stored)) {
    return {};
  }
  return apply_omp_mcp_edit(id, {.kind = OmpMcpEdit::Kind::Remove, .expect = stored});
}

bool omp_holds_disabled_entry(const std::string& id, const json::Value& stored) {
  auto root = read_omp_mcp_document();
  if (!root) {
    return false;
  }
  const json::Value* servers = json::find_member(*root, "mcpServers");
  const json::Value* entry = servers != nullptr ? json::find_member(*servers, id) : nullptr;
  return entry != nullptr && member_is_bool(*entry, "enabled", false) &&
         same_connection(*entry, stored) && listed(*root, "disabledServers", id);
}

Result<std::size_t> import_omp_mcp_servers(const database::Database& db) {
  const json::Value root = TRY(read_omp_mcp_document());
  McpTableImport import = TRY(McpTableImport::begin(db, "omp"));
  const json::Value* servers = json::find_member(root, "mcpServers");
  if (servers == nullptr) {
    return import.finish("Oh My Pi");
  }
  for (auto it = servers->begin(); it != servers->end(); ++it) {
    const std::string& id = it.key();
    if (import.unreadable(id)) {
      import.skip(fmt::format("'{}': stored server is unreadable", id));
      continue;
    }
    json::Value normal = pi::normalize_pi_mcp_entry(it.value());
    if (!models::validate_mcp_spec(normal)) {
      import.skip(fmt::format("'{}': invalid transport configuration", id));
      continue;
    }
    // `disabledServers` decides first, then the entry's own flag, where the strings `false` and
    // `0` count as off whatever their case. An off flag is overruled by `enabledServers`:
    // `"enabled": "False"` imports as enabled when the id is in that list, but as disabled when it
    // is in both.
    bool enabled = true;
    if (listed(root, "disabledServers", id)) {
      enabled = false;
    } else if (const json::Value* flag = json::find_member(normal, "enabled")) {
      bool off = flag->is_boolean() && !flag->get<bool>();
      if (flag->is_string()) {
        std::string text = flag->get<std::string>();
        std::transform(text.begin(), text.end(), text.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        off = text == "false" || text == "0";
      }
      if (off) {
        enabled = listed(root, "enabledServers", id);
      }
    }
    // The state travels as the `enabled` argument, so it is taken out of the connection passed on.
    json::remove_member(normal, "enabled");
    TRY_VOID(import.merge(id, std::move(normal), enabled, omp_mcp_compare_form));
  }
  return import.finish("Oh My Pi");
}

void register_omp_mcp(McpWriterTable& table, const WriterDeps&) {
  McpWriters w;
  w.sync_server = [](const std::string& id,
                     const std::optional<json::Value>& connection) -> Status {
    core::fs::FileLockGuard guard = TRY(core::fs::lock_file_operations(FileTarget::OmpMcpOuter));
    if (!connection) {
      return apply_omp_mcp_edit(id, {.kind = OmpMcpEdit::Kind::Remove});
    }
    // The connection is its own expectation: an entry already on file is accepted only if it has
    // this very connection, so the call switches an entry on but does not replace a different one.
    return apply_omp_mcp_edit(
        id, {.kind = OmpMcpEdit::Kind::Enable, .connection = *connection, .expect = *connection});
  };
  w.apply_with_commit = [](const std::string& id, const McpChange& change,
                           const McpCommitStep& commit) -> Status {
    return omp_mcp_chain_step(id, edit_of(change), commit);
  };
  w.import_servers = [](const database::Database& db) { return import_omp_mcp_servers(db); };
  w.clean_disabled_entry = [](const std::string& id, const json::Value& stored) {
    return omp_mcp_clean_disabled_entry(id, stored);
  };
  w.holds_disabled_entry = [](const std::string& id, const json::Value& stored) {
    return omp_holds_disabled_entry(id, stored);
  };
  table[models::AppType::Omp] = std::move(w);
}

}  // namespace tallowby::tools::omp
