/*
 * Edits JSON live files by parsing the whole text, changing the tree and writing it all out again
 * in the style found in the source. parse_json_document yields the root and its style,
 * apply_json_patches changes the root in a fixed order of steps, and render_json_document turns it
 * back into text; patch_json_text chains the three. Paths are followed by walk, either creating
 * missing objects or reporting them as null. Layout is regenerated rather than preserved, so a
 * compact file comes out spread over lines.
 */
#include "live/json_edit.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>

#include "core/fs.hpp"
#include "core/json_members.hpp"
#include "core/unicode.hpp"

namespace tallowby::live {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Takes the leading blanks of the first indented line after the first line break, so {, then four
// spaces and "a": 1, gives four spaces. Blank lines and leads that mix tabs with spaces are passed
// over. A text with no such line, as a compact one, gets two spaces.
std::string detect_indent(std::string_view text) {
  std::size_t start = text.find('\n');
  while (start != std::string_view::npos) {
    ++start;
    std::size_t end = text.find('\n', start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    const std::size_t ws = line.find_first_not_of(" \t");
    const std::string_view lead = line.substr(0, ws == std::string_view::npos ? line.size() : ws);
    const bool rest_empty = ws == std::string_view::npos;
    const bool uniform = lead.find_first_not_of(' ') == std::string_view::npos ||
                         lead.find_first_not_of('\t') == std::string_view::npos;
    if (!lead.empty() && uniform && !rest_empty) {
      return std::string(lead);
    }
    start = end;
  }
  return "  ";
}

// Appends to `out` in place: a long string of the document is escaped straight into the text,
// never built as a text of its own first.
void write_pretty(const json::Value& v, const std::string& indent, std::string& level,
                  std::string& out) {
  // Empty objects and arrays fall through to the compact writer at the end, so they stay on one
  // line.
  if (v.is_object() && !v.empty()) {
    out += "{\n";
    level += indent;
    bool first = true;
    for (const auto& [k, child] : v.items()) {
      if (!first) {
        out += ",\n";
      }
      first = false;
      out += level;
      json::append_string(out, k);
      out += ": ";
      write_pretty(child, indent, level, out);
    }
    // `level` is one string shared by the whole recursion; each container must take off exactly
    // what it added, or its closing bracket and all later siblings would be indented wrongly.
    level.resize(level.size() - indent.size());
    out += '\n';
    out += level;
    out += '}';
    return;
  }
  if (v.is_array() && !v.empty()) {
    out += "[\n";
    level += indent;
    bool first = true;
    for (const auto& child : v) {
      if (!first) {
        out += ",\n";
      }
      first = false;
      out += level;
      write_pretty(child, indent, level, out);
    }
    level.resize(level.size() - indent.size());
    out += '\n';
    out += level;
    out += ']';
    return;
  }
  json::append_compact(out, v);
}

// Every "\n" of `text` from `from` on becomes "\r\n", in place: the text grows once and is
// moved back to front, with no second text beside it.
void expand_line_ends(std::string& text, std::size_t from) {
  const auto breaks =
      static_cast<std::size_t>(std::ranges::count(std::string_view(text).substr(from), '\n'));
  if (breaks == 0) {
    return;
  }
  std::size_t read = text.size();
  text.resize(text.size() + breaks);
  std::size_t write = text.size();
  // Going backwards keeps unread bytes intact, since `write` stays ahead of `read` by the number
  // of breaks still to come. For "a\nb" the size grows from 3 to 4: b moves to 3, the line feed to
  // 2, the carriage return goes to 1 and a stays at 0.
  while (read > from) {
    const char c = text[--read];
    text[--write] = c;
    if (c == '\n') {
      text[--write] = '\r';
    }
  }
}

// Only the exact path counts. With a set of a.b, removing a is still allowed: it takes the whole
// object, and the set, which runs later, builds a again with b in it.
bool is_protected(const JsonPatchSet& patches, const KeyPath& path) {
  for (const auto& s : patches.sets) {
    if (s.path == path) {
      return true;
    }
  }
  return false;
}

// Follows the keys down from the root; an empty path gives the root itself. A missing key is a
// null result without `create`, and becomes an empty object with it. An existing value that is not
// an object, null included, is an error in both modes and is never replaced.
LiveResult<json::Value*> walk(std::string_view path, json::Value& root, const KeyPath& key_path,
                              bool create) {
  json::Value* cur = &root;
  // The keys passed so far, so the error names the value in the way: for a.b in {"a": 1} it
  // reports a, not a.b.
  KeyPath taken;
  for (const auto& key : key_path) {
    if (!cur->is_object()) {
      return std::unexpected(LiveError::shape(std::string(path), taken, kExpectedObject));
    }
    auto it = cur->find(key);
    if (it == cur->end()) {
      if (!create) {
        return nullptr;
      }
      it = cur->emplace(key, json::Value::object()).first;
    }
    cur = &*it;
    taken.push_back(key);
  }
  if (!cur->is_object()) {
    return std::unexpected(LiveError::shape(std::string(path), taken, kExpectedObject));
  }
  return cur;
}

}  // namespace

LiveResult<JsonDocument> parse_json_document(std::string_view path,
                                             std::optional<std::string_view> bytes) {
  JsonDocument doc;
  if (!bytes) {
    return doc;
  }
  auto text = live_text_utf8(path, *bytes);
  if (!text) {
    return std::unexpected(std::move(text.error()));
  }
  std::string_view body = *text;
  if (body.starts_with(kBom)) {
    doc.style.bom = true;
    body.remove_prefix(kBom.size());
  }
  // Blank content is treated like a missing file, except that a byte order mark found above is
  // still remembered.
  if (core::trim_ascii_space(body).empty()) {
    return doc;
  }
  auto parsed = json::parse(body);
  if (!parsed) {
    const auto& e = parsed.error();
    return std::unexpected(LiveError::parse(std::string(path), e.line, e.column, e.display()));
  }
  if (!parsed->is_object()) {
    return std::unexpected(LiveError::shape(std::string(path), {}, kExpectedObject));
  }
  doc.root = std::move(*parsed);
  doc.style.indent = detect_indent(body);
  doc.style.trailing_newline = body.ends_with('\n');
  doc.style.crlf = body.find("\r\n") != std::string_view::npos;
  doc.style.source_size = bytes->size();
  return doc;
}

LiveResult<std::string> render_json_document(std::string_view path, const json::Value& root,
                                             const JsonTextStyle& style, std::string room) {
  // The caller's buffer is taken over for its capacity alone; its content is discarded.
  std::string out = std::move(room);
  out.clear();
  // Room for a text somewhat longer than the one the document was read from, so a large file is
  // not moved through ever larger buffers as it is written (room never written costs no memory).
  // The margin covers what an edit adds, the indentation of a file that was written compact or
  // flatter, and the room the string writer asks for ahead of a long string's last piece.
  out.reserve(core::fs::rewrite_room(style.source_size));
  if (style.bom) {
    out += kBom;
  }
  // Where the JSON starts: 3 after a byte order mark, otherwise 0.
  const std::size_t body = out.size();
  // A value the writer cannot turn into text, reported by an exception, becomes an ordinary error,
  // and the partial text is dropped.
  try {
    std::string level;
    write_pretty(root, style.indent, level, out);
  } catch (const std::exception& e) {
    return std::unexpected(LiveError::io_other(std::string(path), e.what()));
  }
  if (style.trailing_newline) {
    out += '\n';
  }
  // JSON strings hold their line breaks escaped, so the breaks found here are those of the layout.
  // This runs after the trailing newline is added, so that one is expanded too.
  if (style.crlf) {
    expand_line_ends(out, body);
  }
  return out;
}

LiveResult<json::Value*> find_json_object(std::string_view path, json::Value& root,
                                          const KeyPath& key_path) {
  return walk(path, root, key_path, false);
}

LiveResult<json::Value*> ensure_json_object(std::string_view path, json::Value& root,
                                            const KeyPath& key_path) {
  return walk(path, root, key_path, true);
}

// Unlike walk, a value that is not an object on the way counts as absent. A member that is present
// but null gives a pointer to that null, not nullptr.
const json::Value* json_value_at(const json::Value& value, const KeyPath& key_path) {
  const json::Value* cur = &value;
  for (const auto& key : key_path) {
    if (!cur->is_object()) {
      return nullptr;
    }
    auto it = cur->find(key);
    if (it == cur->end()) {
      return nullptr;
    }
    cur = &*it;
  }
  return cur;
}

// Removes a member or, where a blank rule covers it, empties it first. Under such a rule "abc" or
// 5 becomes "", while null, "" or a string of blanks is erased. The first matching rule decides.
void clear_json_key(const JsonPatchSet& patches, json::Value& object, const KeyPath& object_path,
                    const std::string& key) {
  auto it = object.find(key);
  if (it == object.end()) {
    return;
  }
  for (const auto& rule : patches.blank_rules) {
    if (rule.path == object_path && rule.keys && rule.keys(key)) {
      const bool blank =
          it->is_null() ||
          (it->is_string() && core::trim_ascii_space(it->get_ref<const std::string&>()).empty());
      if (!blank) {
        *it = "";
        return;
      }
      break;
    }
  }
  object.erase(key);
}

namespace {

// The existing object that holds the member `key_path` names, with the parent's path and the
// member's key; none when the member is protected or its parent object is missing.
struct PatchTarget {
  // Points into the caller's root, so it is valid only while the objects above it stay unchanged.
  json::Value* parent;
  KeyPath parent_path;
  std::string key;
};
LiveResult<std::optional<PatchTarget>> unprotected_target(std::string_view path, json::Value& root,
                                                          const JsonPatchSet& patches,
                                                          const KeyPath& key_path) {
  // Splitting comes before the protection check, so a path that cannot be split is an error even
  // when a set names it.
  auto split = split_patch_path(path, key_path);
  if (!split) {
    return std::unexpected(std::move(split.error()));
  }
  if (is_protected(patches, key_path)) {
    return std::nullopt;
  }
  auto parent = find_json_object(path, root, split->first);
  if (!parent) {
    return std::unexpected(std::move(parent.error()));
  }
  if (*parent == nullptr) {
    return std::nullopt;
  }
  return PatchTarget{*parent, std::move(split->first), std::move(split->second)};
}

}  // namespace

// The order matters: clears and removes first, then sets, defaults and the conditional removals,
// which therefore see the values just written. Only sets protect a member: a default of 1 is taken
// out again if remove_if_equal lists 1 for that path. On an error the steps already done remain in
// `root`, so the caller must discard it.
LiveResult<void> apply_json_patches(const JsonPatchSet& patches, std::string_view path,
                                    json::Value& root) {
  for (const auto& op : patches.clears) {
    auto obj = find_json_object(path, root, op.path);
    if (!obj) {
      return std::unexpected(std::move(obj.error()));
    }
    if (*obj == nullptr) {
      continue;
    }
    // Names are copied first, because clearing a member changes the object being iterated.
    std::vector<std::string> victims;
    for (const auto& [k, v] : (*obj)->items()) {
      if (op.keys && op.keys(k) && !is_protected(patches, key_path_child(op.path, k))) {
        victims.push_back(k);
      }
    }
    for (const auto& k : victims) {
      clear_json_key(patches, **obj, op.path, k);
    }
  }
  for (const auto& kp : patches.removes) {
    auto target = unprotected_target(path, root, patches, kp);
    if (!target) {
      return std::unexpected(std::move(target.error()));
    }
    if (*target) {
      (*target)->parent->erase((*target)->key);
    }
  }
  // Both lists create missing parent objects; they differ only when the member exists, where a set
  // replaces it and a default leaves it alone, even if it is null.
  for (const auto* list : {&patches.sets, &patches.defaults}) {
    const bool overwrite = list == &patches.sets;
    for (const auto& op : *list) {
      auto split = split_patch_path(path, op.path);
      if (!split) {
        return std::unexpected(std::move(split.error()));
      }
      auto parent = ensure_json_object(path, root, split->first);
      if (!parent) {
        return std::unexpected(std::move(parent.error()));
      }
      json::Value& obj = **parent;
      auto it = obj.find(split->second);
      if (it == obj.end()) {
        obj[split->second] = op.value;
      } else if (overwrite) {
        *it = op.value;
      }
    }
  }
  for (const auto& op : patches.remove_if_equal) {
    auto target = unprotected_target(path, root, patches, op.path);
    if (!target) {
      return std::unexpected(std::move(target.error()));
    }
    if (!*target) {
      continue;
    }
    const PatchTarget& t = **target;
    auto it = t.parent->find(t.key);
    if (it == t.parent->end()) {
      continue;
    }
    for (const auto& candidate : op.values) {
      if (json::equal(*it, candidate)) {
        clear_json_key(patches, *t.parent, t.parent_path, t.key);
        // Stopping here is required: the member may have been erased, and `it` must not be read
        // again.
        break;
      }
    }
  }
  for (const auto& op : patches.remove_if) {
    auto target = unprotected_target(path, root, patches, op.path);
    if (!target) {
      return std::unexpected(std::move(target.error()));
    }
    if (!*target) {
      continue;
    }
    const PatchTarget& t = **target;
    auto it = t.parent->find(t.key);
    if (it != t.parent->end() && op.pred && op.pred(*it)) {
      // Erased outright, as in the plain removes: blank rules apply only to clears and
      // remove_if_equal.
      t.parent->erase(t.key);
    }
  }
  return {};
}

LiveResult<std::string> patch_json_text(const JsonPatchSet& patches, std::string_view path,
                                        std::optional<std::string_view> bytes) {
  auto doc = parse_json_document(path, bytes);
  if (!doc) {
    return std::unexpected(std::move(doc.error()));
  }
  // A failed patch returns before rendering, so the half-changed document never becomes text.
  if (auto r = apply_json_patches(patches, path, doc->root); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return render_json_document(path, doc->root, doc->style);
}

}  // namespace tallowby::live
