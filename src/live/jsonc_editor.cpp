/*
 * Turns a change to a plain JSON value into small edits of a JSONC syntax tree, so that text
 * outside the changed parts stays as written. Opening a document yields the tree plus two copies
 * of its value; setting a root value walks the tree, the old value and the new value together;
 * rendering reads its own output back before handing it out. The walk relies on the old value
 * describing the tree, so the stored value is replaced after a successful reconcile. A container's
 * layout is measured before it is edited, and the removal and append helpers then move text slots
 * between neighbours.
 */
#include "live/jsonc_editor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <unordered_set>

#include "core/unicode.hpp"

namespace tallowby::live {
namespace {

// Stands in for the old value where the old array is shorter or the old object lacks the key; it
// has static storage because references are bound to it.
const json::Value kNull;

// Finds `key` in an object, trying position `hint` first: members of the tree and of the new
// value usually come in the same order, and the ordered map's own lookup is linear.
const json::Value* find_member(const json::Value& obj, const std::string& key, std::size_t& hint) {
  // The ordered map is stored as a vector of pairs, so viewing it as its container gives access by
  // position.
  const auto& items = static_cast<const json::Value::object_t::Container&>(
      obj.get_ref<const json::Value::object_t&>());
  // A hit moves the hint past the member, so walking two objects in the same order costs one
  // comparison per key.
  if (hint < items.size() && items[hint].first == key) {
    return &items[hint++].second;
  }
  // Out of step: a scan from the start finds the key and sets the hint behind it. With members a,
  // b, c and hint 0, asking for b stops at position 1 and sets the hint to 2, where c is found at
  // once. A miss leaves the hint unchanged.
  for (std::size_t k = 0; k < items.size(); ++k) {
    if (items[k].first == key) {
      hint = k + 1;
      return &items[k].second;
    }
  }
  return nullptr;
}

// Value equality with the rules of json::equal (key order ignored, 1 and 1.0 apart), linear
// for objects whose members come in the same order.
bool values_equal(const json::Value& a, const json::Value& b) {
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size()) {
      return false;
    }
    // Sizes match and keys within an object are unique, so finding the members of a in b is
    // enough; b needs no pass of its own.
    std::size_t hint = 0;
    for (const auto& [key, value] : a.get_ref<const json::Value::object_t&>()) {
      const json::Value* other = find_member(b, key, hint);
      if (other == nullptr || !values_equal(value, *other)) {
        return false;
      }
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) {
      return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!values_equal(a[i], b[i])) {
        return false;
      }
    }
    return true;
  }
  return json::equal(a, b);
}

bool has_lf(std::string_view s) { return s.find('\n') != std::string_view::npos; }

template <class T>
bool slots_have_lf(const T& item) {
  if (has_lf(item.after_value) || (item.after_comma && has_lf(*item.after_comma))) {
    return true;
  }
  // Members have two more slots than elements, and a line feed there also makes the object
  // multi-line.
  if constexpr (std::is_same_v<T, jsonc::Member>) {
    return has_lf(item.after_key) || has_lf(item.after_colon);
  }
  return false;
}

// Decides whether new items go on their own line and how far they are indented. The slot after the
// opening bracket, or else the first after-comma slot with a line feed, supplies the indentation;
// if that yields nothing, the parent's indent plus two spaces is used. In "{\n    "a": 1\n}" the
// slot after the brace is a line feed and four spaces, so child_indent is four spaces.
template <class T>
JsoncLayout layout_of(const std::vector<T>& items, std::string_view after_open,
                      std::string_view indent) {
  JsoncLayout out;
  out.multi_line = has_lf(after_open) || std::any_of(items.begin(), items.end(),
                                                     [](const T& i) { return slots_have_lf(i); });
  std::string child;
  if (has_lf(after_open)) {
    child = jsonc_line_indent(after_open);
  } else {
    for (const T& item : items) {
      if (item.after_comma && has_lf(*item.after_comma)) {
        child = jsonc_line_indent(*item.after_comma);
        break;
      }
    }
  }
  out.child_indent = child.empty() ? std::string(indent) + "  " : std::move(child);
  return out;
}

// Deletes items[i] after handing text slots to a neighbour; which one depends on whether an item
// follows, precedes, or neither. An index past the end changes nothing.
template <class T>
void remove_item(std::vector<T>& items, std::string& after_open, std::size_t i) {
  if (i >= items.size()) {
    return;
  }
  T& r = items[i];
  if (i + 1 < items.size()) {
    const std::string_view r_comma = r.after_comma ? std::string_view(*r.after_comma) : "";
    // The next item takes the removed one's place, so between two blank slots the earlier one
    // stays: removing 2 from "[1,\n  2, 3]" gives "[1,\n  3]".
    if (i > 0) {
      T& prev = items[i - 1];
      prev.after_comma = jsonc_merge_trivia(prev.after_comma.value_or(""), r_comma, false);
    } else {
      after_open = jsonc_merge_trivia(after_open, r_comma, false);
    }
  } else if (i > 0) {
    T& prev = items[i - 1];
    // The last item goes and the previous one becomes last. Its slot is copied here because it may
    // be reset before the merge reads it.
    const std::string taken = prev.after_comma.value_or("");
    // Without a trailing comma the previous item loses its comma too, and the text before the
    // closing bracket wins over a blank separator: "[1, 2\n]" becomes "[1\n]".
    if (!r.after_comma) {
      prev.after_comma.reset();
      prev.after_value += jsonc_merge_trivia(taken, r.after_value, true);
    } else {
      // A trailing comma is kept: "[1,\n  2,\n]" becomes "[1,\n]".
      prev.after_comma = jsonc_merge_trivia(taken, *r.after_comma, true);
    }
  } else {
    // A sole item leaves the text that followed it behind the opening bracket; its comma, if it
    // had one, goes with it.
    after_open += r.after_value;
    if (r.after_comma) {
      after_open += *r.after_comma;
    }
  }
  // The erase comes last because r refers into the vector.
  items.erase(items.begin() + static_cast<std::ptrdiff_t>(i));
}

// Appends `item` keeping the text that stood before the closing bracket before it.
template <class T>
void append_item(std::vector<T>& items, std::string& after_open, T item, const JsoncLayout& layout,
                 std::string_view line_break) {
  // A one-line container gets no space after the new comma, so "[1]" becomes "[1,2]".
  std::string sep = layout.multi_line ? std::string(line_break) + layout.child_indent : "";
  if (!items.empty()) {
    T& last = items.back();
    // The text before the closing bracket moves from the old last item to the new one, and the old
    // one gains a comma: in "[\n  1\n]" the line feed after 1 moves behind 2, giving "[\n  1,\n
    // 2\n]".
    if (!last.after_comma) {
      item.after_value = std::move(last.after_value);
      last.after_value.clear();
      item.after_comma.reset();
    } else {
      // With a trailing comma the closing text sits behind that comma; moving it gives the new
      // item a trailing comma as well.
      item.after_value.clear();
      item.after_comma = std::move(*last.after_comma);
    }
    last.after_comma = std::move(sep);
  } else {
    // In an empty container the text between the brackets ends up before the closing one.
    item.after_value = std::move(after_open);
    item.after_comma.reset();
    after_open = std::move(sep);
  }
  items.push_back(std::move(item));
}

// Lets the value renderer do the escaping, then cuts off both quotes, because a key of this kind
// holds its text without them.
Result<jsonc::Key> render_key_token(const std::string& key, std::string_view line_break) {
  auto node = TRY(jsonc_render_value(json::Value(key), "", line_break));
  return jsonc::Key{jsonc::KeyKind::DoubleQuoted, node.text.substr(1, node.text.size() - 2)};
}

}  // namespace

std::string jsonc_line_indent(std::string_view text) {
  const std::size_t lf = text.rfind('\n');
  if (lf == std::string_view::npos) {
    return {};
  }
  const std::string_view rest = text.substr(lf + 1);
  // For a blank rest, end is npos and substr takes it whole; in "\n  // x" it stops after the two
  // spaces.
  const std::size_t end = rest.find_first_not_of(" \t\r\v\f");
  return std::string(rest.substr(0, end));
}

std::string jsonc_merge_trivia(std::string_view first, std::string_view second,
                               bool prefer_second) {
  // A comment on one side beats blank text on the other; two slots with comments are joined in
  // order.
  if (core::trim_ascii_space(first).empty()) {
    return std::string(!core::trim_ascii_space(second).empty() || prefer_second ? second : first);
  }
  if (!core::trim_ascii_space(second).empty()) {
    return std::string(first) + std::string(second);
  }
  return std::string(first);
}

JsoncLayout jsonc_array_layout(const std::vector<jsonc::Element>& elements,
                               std::string_view after_open, std::string_view indent) {
  return layout_of(elements, after_open, indent);
}

JsoncLayout jsonc_object_layout(const std::vector<jsonc::Member>& members,
                                std::string_view after_open, std::string_view indent) {
  return layout_of(members, after_open, indent);
}

void jsonc_remove_array_element(std::vector<jsonc::Element>& elements, std::string& after_open,
                                std::size_t index) {
  remove_item(elements, after_open, index);
}

void jsonc_remove_object_member(std::vector<jsonc::Member>& members, std::string& after_open,
                                std::size_t index) {
  remove_item(members, after_open, index);
}

Result<jsonc::Node> jsonc_render_value(const json::Value& value, std::string_view indent,
                                       std::string_view line_break) {
  std::string pretty;
  try {
    pretty = json::dump_pretty(value);
  } catch (const std::exception& e) {
    return fail(AppError::config(fmt::format("Failed to serialize JSONC value: {}", e.what())));
  }
  std::string text;
  if (!has_lf(pretty)) {
    text = std::move(pretty);
  } else {
    // JSON escapes line feeds inside strings, so the ones found here are layout. The extra quarter
    // is room for the added indentation.
    text.reserve(pretty.size() + pretty.size() / 4);
    std::size_t start = 0;
    while (true) {
      const std::size_t lf = pretty.find('\n', start);
      // The first line follows a key, comma or bracket and gets no prefix. With an indent of two
      // spaces, an object holding "a" gets that member at four spaces and its closing brace at
      // two.
      if (start > 0) {
        text += line_break;
        text += indent;
      }
      text.append(pretty, start, lf == std::string::npos ? std::string::npos : lf - start);
      if (lf == std::string::npos) {
        break;
      }
      start = lf + 1;
    }
  }
  auto doc = TRY(jsonc::verify_jsonc_round_trip(text));
  return std::move(doc.root);
}

Status jsonc_append_array_element(std::vector<jsonc::Element>& elements, std::string& after_open,
                                  const json::Value& value, const JsoncLayout& layout,
                                  std::string_view line_break) {
  jsonc::Element e;
  // Rendered before the list is touched, so a failure here leaves the array as it was.
  e.value = TRY(jsonc_render_value(value, layout.child_indent, line_break));
  append_item(elements, after_open, std::move(e), layout, line_break);
  return {};
}

Result<std::string> jsonc_decode_key(const jsonc::Key& key) {
  auto decoded = jsonc::decode_key(key);
  if (!decoded) {
    return fail(AppError::config(fmt::format("Failed to decode JSONC key: {}", decoded.error())));
  }
  return std::move(*decoded);
}

Result<bool> jsonc_reconcile_value(jsonc::Node& node, const json::Value& current,
                                   const json::Value& next, std::string_view indent,
                                   std::string_view line_break) {
  // Equal values return before the node is touched, which keeps its spelling, spacing and
  // comments.
  if (values_equal(current, next)) {
    return false;
  }

  // Elements are matched by position, not content: going from [1, 2, 3] to [1, 3] rewrites the
  // second element to 3 and then removes the third, so a comment right after 2 then stands after
  // 3.
  if (node.kind == jsonc::NodeKind::Array && current.is_array() && next.is_array()) {
    // Measured before the edits, since removals and appends change the slots it is read from.
    const JsoncLayout layout = jsonc_array_layout(node.elements, node.after_open, indent);
    bool changed = false;
    const std::size_t common = std::min(next.size(), node.elements.size());
    for (std::size_t i = 0; i < common; ++i) {
      const json::Value& cur = i < current.size() ? current[i] : kNull;
      changed |= TRY(jsonc_reconcile_value(node.elements[i].value, cur, next[i],
                                           layout.child_indent, line_break));
    }
    while (node.elements.size() > next.size()) {
      jsonc_remove_array_element(node.elements, node.after_open, node.elements.size() - 1);
      changed = true;
    }
    while (node.elements.size() < next.size()) {
      // The element count is also the index of the next value to append.
      TRY_VOID(jsonc_append_array_element(node.elements, node.after_open,
                                          next[node.elements.size()], layout, line_break));
      changed = true;
    }
    return changed;
  }

  if (node.kind == jsonc::NodeKind::Object && current.is_object() && next.is_object()) {
    const JsoncLayout layout = jsonc_object_layout(node.members, node.after_open, indent);
    bool changed = false;
    std::unordered_set<std::string> seen;
    // Separate hints, because the old and new values may order their keys differently.
    std::size_t next_hint = 0;
    std::size_t current_hint = 0;
    std::size_t i = 0;
    while (i < node.members.size()) {
      const std::string key = TRY(jsonc_decode_key(node.members[i].key));
      const json::Value* nv = find_member(next, key, next_hint);
      // Repeated spellings of a dropped key are removed one by one; i stays put because the next
      // member moves into its place.
      if (nv == nullptr) {
        jsonc_remove_object_member(node.members, node.after_open, i);
        changed = true;
        continue;
      }
      const json::Value* cv = find_member(current, key, current_hint);
      const json::Value& cur = cv != nullptr ? *cv : kNull;
      // The first occurrence of a key carries the edit. A later duplicate is left as written when
      // the value does not change, and the edit is refused when it does.
      if (seen.insert(key).second) {
        changed |= TRY(jsonc_reconcile_value(node.members[i].value, cur, *nv, layout.child_indent,
                                             line_break));
      } else if (!values_equal(cur, *nv)) {
        return fail(AppError::config(fmt::format("Cannot edit duplicate JSONC key: {}", key)));
      }
      ++i;
    }
    // A new member follows its siblings' spacing after ":"; in a one-line object written
    // without that space (the compact form) its value is compact too.
    std::string colon_space = " ";
    // A line break or comment after the last colon is not copied; an empty slot passes the test
    // and is copied as no space.
    if (!node.members.empty() &&
        node.members.back().after_colon.find_first_not_of(" \t") == std::string::npos) {
      colon_space = node.members.back().after_colon;
    }
    // For example, {"a":1} gaining b with the value {"c":2} becomes {"a":1,"b":{"c":2}}.
    const bool compact = !layout.multi_line && !node.members.empty() && colon_space.empty();
    for (const auto& [key, value] : next.items()) {
      if (seen.count(key) != 0) {
        continue;
      }
      jsonc::Member m;
      m.key = TRY(render_key_token(key, line_break));
      m.after_colon = colon_space;
      if (compact) {
        m.value = TRY(jsonc::verify_jsonc_round_trip(json::dump_compact(value))).root;
      } else {
        m.value = TRY(jsonc_render_value(value, layout.child_indent, line_break));
      }
      append_item(node.members, node.after_open, std::move(m), layout, line_break);
      changed = true;
    }
    return changed;
  }

  // Scalars and changes of kind replace the node whole: comments inside it go, while those around
  // it stay in the parent's slots. If rendering fails, the node is unchanged.
  node = TRY(jsonc_render_value(next, indent, line_break));
  return true;
}

Result<JsoncDocument> jsonc_parse_document(std::string_view text, JsoncRootKind root_kind) {
  auto tree = jsonc::read(text);
  if (!tree) {
    return fail(
        AppError::config(fmt::format("Failed to parse JSONC config: {}", tree.error().message)));
  }
  json::Value value = jsonc::to_value(tree->root);
  if (root_kind == JsoncRootKind::Array && !value.is_array()) {
    return fail(AppError::config("JSONC config root must be a JSON array"));
  }
  if (root_kind == JsoncRootKind::Object && !value.is_object()) {
    return fail(AppError::config("JSONC config root must be a JSON object"));
  }
  JsoncDocument doc;
  doc.text = std::string(text);
  doc.tree = std::move(*tree);
  // The copy must be made before value is moved from; rendering later compares the two to detect a
  // return to the start.
  doc.initial = value;
  doc.value = std::move(value);
  return doc;
}

Result<bool> jsonc_set_root_value(JsoncDocument& doc, const json::Value& value) {
  if (doc.tree.root.kind == jsonc::NodeKind::Array) {
    if (!value.is_array()) {
      return fail(AppError::config("JSONC config root must be a JSON array"));
    }
  } else if (!value.is_object()) {
    return fail(AppError::config("JSONC config root must be a JSON object"));
  }
  // One CRLF anywhere in the opened text makes new line breaks CRLF; breaks already in the tree
  // are not converted.
  const std::string_view line_break = doc.text.find("\r\n") != std::string::npos ? "\r\n" : "\n";
  const bool changed = TRY(jsonc_reconcile_value(doc.tree.root, doc.value, value, "", line_break));
  // Replaced after the reconcile, because doc.value is the old state the tree is compared with; an
  // error returns before this line.
  doc.value = value;
  return changed;
}

Result<std::size_t> jsonc_count_top_level_key(const JsoncDocument& doc, std::string_view name) {
  if (doc.tree.root.kind != jsonc::NodeKind::Object) {
    return fail(AppError::config("JSONC config root must be a JSON object"));
  }
  std::size_t count = 0;
  for (const auto& m : doc.tree.root.members) {
    // Names are compared decoded, so a key spelled with escapes counts as its plain form.
    if (TRY(jsonc_decode_key(m.key)) == name) {
      ++count;
    }
  }
  return count;
}

Result<std::string> jsonc_render_checked(const JsoncDocument& doc) {
  std::string rendered = jsonc::render(doc.tree);
  auto reread = jsonc::verify_jsonc_round_trip(rendered);
  if (!reread) {
    return fail(AppError::config(
        fmt::format("Refusing to write invalid JSONC config after round-trip serialization: {}",
                    reread.error().display())));
  }
  // Valid JSONC is not enough: the reread value must equal the intended one, with 1 and 1.0
  // treated as different.
  if (!values_equal(jsonc::to_value(reread->root), doc.value)) {
    return fail(AppError::config(
        "Refusing to write JSONC config: serialized output does not match the intended state"));
  }
  // A change that was later undone can still have altered the tree, for example by removing a key
  // and adding it back at the end; returning the opened text discards that.
  if (values_equal(doc.value, doc.initial)) {
    return doc.text;
  }
  return rendered;
}

}  // namespace tallowby::live
