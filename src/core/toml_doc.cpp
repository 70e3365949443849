// The TOML document model and its renderer. Parsing lives in toml_parse.cpp.

#include "core/toml_doc.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>

#include "core/toml_internal.hpp"

namespace tallowby::toml {

namespace detail {

std::uint64_t next_order() {
  // Slots sort by creation: everything read from a text gets smaller numbers than any slot
  // added later, so new keys land after the keys already in a table.
  static std::atomic<std::uint64_t> counter{1};
  return counter.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace detail

namespace {

constexpr std::size_t kIndexThreshold = 24;

bool is_bare_key(std::string_view k) {
  if (k.empty()) {
    return false;
  }
  for (char c : k) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) {
      return false;
    }
  }
  return true;
}

// Decodes one UTF-8 sequence at `i` (text already valid); returns the code point.
char32_t decode_at(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  int len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  char32_t cp = b & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (int k = 1; k < len && i + k < s.size(); ++k) {
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  }
  i += len;
  return cp;
}

void escape_into(std::string_view s, std::string& out) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    char32_t cp = decode_at(s, i);
    switch (cp) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\r':
        out += "\\r";
        continue;
      default:
        break;
    }
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
      out += fmt::format("\\u{:04X}", static_cast<unsigned>(cp));
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  out += '"';
}

bool has_override_control(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp = decode_at(s, i);
    if ((cp < 0x20 && cp != '\t') || (cp >= 0x7F && cp <= 0x9F) || cp == '\'') {
      return true;
    }
  }
  return false;
}

// ---- rendering ----------------------------------------------------------------------------

struct Leaf {
  std::uint64_t order;
  std::vector<const Key*> path;  // dotted tables between the body's table and the entry
  const TableEntry* entry;
};

// The key/value lines of a table body. Inside an inline table, tables and arrays of tables
// that were put there as items (not written with dotted keys) also render as values.
void collect_leaves(const Table& t, std::vector<const Key*>& path, std::vector<Leaf>& out,
                    bool& any_dotted, bool inline_ctx) {
  for (const TableEntry& e : t.entries()) {
    const Table* sub = e.item.as_table();
    if (sub != nullptr && sub->dotted()) {
      any_dotted = true;
      path.push_back(&e.key);
      collect_leaves(*sub, path, out, any_dotted, inline_ctx);
      path.pop_back();
    } else if (e.item.is_value() || (inline_ctx && !e.item.is_none())) {
      out.push_back(Leaf{e.order, path, &e});
    }
  }
}

std::vector<Leaf> body_leaves(const Table& t, bool inline_ctx) {
  std::vector<Leaf> leaves;
  std::vector<const Key*> path;
  bool any_dotted = false;
  collect_leaves(t, path, leaves, any_dotted, inline_ctx);
  if (any_dotted) {
    std::stable_sort(leaves.begin(), leaves.end(),
                     [](const Leaf& a, const Leaf& b) { return a.order < b.order; });
  }
  return leaves;
}

bool names_match(const std::vector<std::string>& names, const std::vector<const Key*>& path,
                 const Key& last) {
  if (names.size() != path.size() + 1) {
    return false;
  }
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (names[i] != path[i]->get()) {
      return false;
    }
  }
  return names.back() == last.get();
}

void append_joined(const std::vector<std::string>& parts, std::string& out) {
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      out += '.';
    }
    out += parts[i];
  }
}

void write_key_text(const std::vector<const Key*>& path, const TableEntry& e, std::string& out) {
  if (!e.raw_segments.empty() && names_match(e.raw_names, path, e.key)) {
    append_joined(e.raw_segments, out);
    return;
  }
  for (const Key* k : path) {
    out += k->display_repr();
    out += '.';
  }
  out += e.key.display_repr();
}

void write_value(const Value& v, std::string& out);
void write_inline_table(const Table& t, std::string& out);

void write_inline_item(const Item& item, std::string& out) {
  if (const Value* v = item.as_value()) {
    write_value(*v, out);
  } else if (const Table* t = item.as_table()) {
    write_inline_table(*t, out);
  } else if (const ArrayOfTables* aot = item.as_array_of_tables()) {
    out += '[';
    for (std::size_t i = 0; i < aot->tables().size(); ++i) {
      out += i > 0 ? ", " : "";
      write_inline_table(aot->tables()[i], out);
    }
    out += ']';
  }
}

void write_inline_table(const Table& t, std::string& out) {
  out += '{';
  std::vector<Leaf> leaves = body_leaves(t, true);
  static const Decor kNoDecor;
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    const TableEntry& e = *leaves[i].entry;
    const Value* v = e.item.as_value();
    const Decor& vd = v != nullptr ? v->decor() : kNoDecor;
    if (i > 0) {
      out += ',';
    }
    out += e.key.decor().prefix.value_or(" ");
    write_key_text(leaves[i].path, e, out);
    out += e.key.decor().suffix.value_or(" ");
    out += '=';
    out += vd.prefix.value_or(" ");
    write_inline_item(e.item, out);
    out += vd.suffix.value_or("");
  }
  out += t.closing_space().value_or(leaves.empty() ? "" : " ");
  out += '}';
}

void write_array(const Array& a, std::string& out) {
  out += '[';
  const auto& vals = a.values();
  for (std::size_t i = 0; i < vals.size(); ++i) {
    if (i > 0) {
      out += ',';
    }
    out += vals[i].decor().prefix.value_or(i == 0 ? "" : " ");
    write_value(vals[i], out);
    out += vals[i].decor().suffix.value_or("");
  }
  if (a.trailing_comma() && !vals.empty()) {
    out += ',';
  }
  out += a.trailing();
  out += ']';
}

void write_value(const Value& v, std::string& out) {
  if (const Array* a = v.as_array()) {
    write_array(*a, out);
  } else if (const Table* t = v.as_inline_table()) {
    write_inline_table(*t, out);
  } else {
    out += detail::ValueAccess::repr(v);
  }
}

struct Renderer {
  const std::string& nl;
  std::string out;
  std::size_t base = 0;

  // Every line starts after a line break; a last line read without one gets it here when
  // something is written after it.
  void line_start() {
    if (out.size() > base && out.back() != '\n') {
      out += nl;
    }
  }

  void body(const Table& t) {
    for (const Leaf& leaf : body_leaves(t, false)) {
      const TableEntry& e = *leaf.entry;
      const Value& v = *e.item.as_value();
      line_start();
      out += e.key.decor().prefix.value_or("");
      write_key_text(leaf.path, e, out);
      out += e.key.decor().suffix.value_or(" ");
      out += '=';
      out += v.decor().prefix.value_or(" ");
      write_value(v, out);
      out += v.decor().suffix.value_or("");
      out += e.eol.value_or(nl);
    }
  }

  void header(const Table& t, const std::vector<const Key*>& path, bool array_element) {
    line_start();
    if (t.decor().prefix) {
      out += *t.decor().prefix;
    } else if (out.size() > base) {
      out += nl;
    }
    out += array_element ? "[[" : "[";
    const auto& h = t.header_text();
    bool raw_ok = !h.raw_segments.empty() && h.raw_names.size() == path.size();
    for (std::size_t i = 0; raw_ok && i < path.size(); ++i) {
      raw_ok = h.raw_names[i] == path[i]->get();
    }
    if (raw_ok) {
      append_joined(h.raw_segments, out);
    } else {
      for (std::size_t i = 0; i < path.size(); ++i) {
        if (i > 0) {
          out += '.';
        }
        out += path[i]->display_repr();
      }
    }
    out += array_element ? "]]" : "]";
    out += t.decor().suffix.value_or("");
    out += h.eol.value_or(nl);
  }
};

struct HeaderRec {
  std::size_t position;
  const Table* table;
  std::vector<const Key*> path;
  bool array_element;
};

void walk_tables(const Table& t, std::vector<const Key*>& path, std::size_t& last,
                 std::vector<HeaderRec>& out) {
  for (const TableEntry& e : t.entries()) {
    if (const Table* sub = e.item.as_table()) {
      path.push_back(&e.key);
      if (!sub->dotted()) {
        if (sub->position()) {
          last = *sub->position();
        }
        out.push_back(HeaderRec{last, sub, path, false});
      }
      walk_tables(*sub, path, last, out);
      path.pop_back();
    } else if (const ArrayOfTables* aot = e.item.as_array_of_tables()) {
      path.push_back(&e.key);
      for (const Table& el : aot->tables()) {
        if (el.position()) {
          last = *el.position();
        }
        out.push_back(HeaderRec{last, &el, path, true});
        walk_tables(el, path, last, out);
      }
      path.pop_back();
    }
  }
}

std::vector<HeaderRec> ordered_headers(const Table& root) {
  std::vector<HeaderRec> recs;
  std::vector<const Key*> path;
  std::size_t last = root.position().value_or(0);
  walk_tables(root, path, last, recs);
  std::stable_sort(recs.begin(), recs.end(),
                   [](const HeaderRec& a, const HeaderRec& b) { return a.position < b.position; });
  return recs;
}

bool has_body(const Table& t) {
  for (const TableEntry& e : t.entries()) {
    if (e.item.is_value()) {
      return true;
    }
    if (const Table* sub = e.item.as_table(); sub != nullptr && sub->dotted() && has_body(*sub)) {
      return true;
    }
  }
  return false;
}

void override_table_into(const Table& t, std::string& out);

void override_item_into(const Item& item, std::string& out) {
  if (const Value* v = item.as_value()) {
    if (const std::string* s = v->as_string()) {
      out += toml_override_string(*s);
    } else if (const Array* a = v->as_array()) {
      out += '[';
      bool first = true;
      for (const Value& el : a->values()) {
        if (!first) {
          out += ',';
        }
        first = false;
        override_item_into(Item(el), out);
      }
      out += ']';
    } else if (const Table* t = v->as_inline_table()) {
      override_table_into(*t, out);
    } else {
      out += v->to_text();
    }
  } else if (const Table* t = item.as_table()) {
    override_table_into(*t, out);
  } else if (const ArrayOfTables* aot = item.as_array_of_tables()) {
    out += '[';
    for (std::size_t i = 0; i < aot->tables().size(); ++i) {
      if (i > 0) {
        out += ',';
      }
      override_table_into(aot->tables()[i], out);
    }
    out += ']';
  }
}

void override_table_into(const Table& t, std::string& out) {
  out += '{';
  bool first = true;
  for (const TableEntry& e : t.entries()) {
    if (e.item.is_none()) {
      continue;
    }
    if (!first) {
      out += ',';
    }
    first = false;
    out += toml_override_assignment(e.key.get(), e.item);
  }
  out += '}';
}

}  // namespace

// ---- Key ------------------------------------------------------------------------------------

std::string Key::display_repr() const { return repr_ ? *repr_ : key_repr(name_); }

std::string key_repr(std::string_view key) {
  if (is_bare_key(key)) {
    return std::string(key);
  }
  return basic_string_repr(key);
}

std::string basic_string_repr(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  escape_into(s, out);
  return out;
}

// ---- Table ----------------------------------------------------------------------------------

TableEntry* Table::find_entry(std::string_view key) {
  return const_cast<TableEntry*>(std::as_const(*this).find_entry(key));
}

const TableEntry* Table::find_entry(std::string_view key) const {
  if (!index_.empty()) {
    auto it = index_.find(std::string(key));
    if (it != index_.end() && it->second < entries_.size() &&
        entries_[it->second].key.get() == key) {
      return &entries_[it->second];
    }
    return nullptr;
  }
  for (const TableEntry& e : entries_) {
    if (e.key.get() == key) {
      return &e;
    }
  }
  return nullptr;
}

void Table::rebuild_index() {
  index_.clear();
  if (entries_.size() < kIndexThreshold) {
    return;
  }
  index_.reserve(entries_.size() * 2);
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    index_.emplace(entries_[i].key.get(), i);
  }
}

Item* Table::get(std::string_view key) {
  TableEntry* e = find_entry(key);
  return e != nullptr ? &e->item : nullptr;
}
const Item* Table::get(std::string_view key) const {
  const TableEntry* e = find_entry(key);
  return e != nullptr ? &e->item : nullptr;
}
Key* Table::key(std::string_view key) {
  TableEntry* e = find_entry(key);
  return e != nullptr ? &e->key : nullptr;
}
const Key* Table::key(std::string_view key) const {
  const TableEntry* e = find_entry(key);
  return e != nullptr ? &e->key : nullptr;
}

Item& Table::insert(std::string_view key, Item item) {
  if (TableEntry* e = find_entry(key)) {
    e->item = std::move(item);
    return e->item;
  }
  TableEntry e;
  e.key = Key(std::string(key));
  e.item = std::move(item);
  e.order = detail::next_order();
  entries_.push_back(std::move(e));
  if (!index_.empty()) {
    index_.emplace(std::string(key), entries_.size() - 1);
  } else if (entries_.size() >= kIndexThreshold) {
    rebuild_index();
  }
  return entries_.back().item;
}

TableEntry& Table::append_entry(TableEntry e) {
  std::string name = e.key.get();
  entries_.push_back(std::move(e));
  if (!index_.empty()) {
    index_.emplace(std::move(name), entries_.size() - 1);
  } else if (entries_.size() >= kIndexThreshold) {
    rebuild_index();
  }
  return entries_.back();
}

std::optional<Item> Table::remove(std::string_view key) {
  TableEntry* e = find_entry(key);
  if (e == nullptr) {
    return std::nullopt;
  }
  Item out = std::move(e->item);
  entries_.erase(entries_.begin() + (e - entries_.data()));
  if (!index_.empty()) {
    rebuild_index();
  }
  return out;
}

void Table::clear() {
  entries_.clear();
  index_.clear();
}

void Table::fmt() {
  for (TableEntry& e : entries_) {
    e.key.decor().clear();
    e.raw_segments.clear();
    e.raw_names.clear();
    e.eol.reset();
    if (Value* v = e.item.as_value()) {
      v->decor().clear();
    } else if (Table* t = e.item.as_table(); t != nullptr && t->dotted()) {
      t->fmt();
    }
  }
}

Item* Table::get_path(std::span<const std::string> path) {
  return const_cast<Item*>(std::as_const(*this).get_path(path));
}

const Item* Table::get_path(std::span<const std::string> path) const {
  if (path.empty()) {
    return nullptr;
  }
  const Table* t = this;
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    const Item* it = t->get(path[i]);
    if (it == nullptr || (t = it->as_table_like()) == nullptr) {
      return nullptr;
    }
  }
  return t->get(path.back());
}

Item* Table::insert_path(std::span<const std::string> path, Item item) {
  if (path.empty()) {
    return nullptr;
  }
  Table* t = this;
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    Item* it = t->get(path[i]);
    if (it == nullptr) {
      Table fresh;
      fresh.set_implicit(true);
      it = &t->insert(path[i], Item(std::move(fresh)));
    }
    t = it->as_table_like();
    if (t == nullptr) {
      return nullptr;
    }
  }
  return &t->insert(path.back(), std::move(item));
}

std::optional<Item> Table::remove_path(std::span<const std::string> path) {
  if (path.empty()) {
    return std::nullopt;
  }
  Item* parent_item = nullptr;
  Table* t = this;
  if (path.size() > 1) {
    parent_item = get_path(path.first(path.size() - 1));
    if (parent_item == nullptr || (t = parent_item->as_table_like()) == nullptr) {
      return std::nullopt;
    }
  }
  return t->remove(path.back());
}

// ---- Array ----------------------------------------------------------------------------------

std::size_t Array::size() const { return values_.size(); }
bool Array::empty() const { return values_.empty(); }
void Array::push(Value v) { values_.push_back(std::move(v)); }
void Array::fmt() {
  for (Value& v : values_) {
    v.decor().clear();
  }
  trailing_.clear();
  trailing_comma_ = false;
}

// ---- Value ----------------------------------------------------------------------------------

Value::Value(const Value& other)
    : kind_(other.kind_),
      repr_(other.repr_),
      text_(other.text_),
      int_(other.int_),
      float_(other.float_),
      decor_(other.decor_),
      array_(other.array_ ? std::make_unique<Array>(*other.array_) : nullptr),
      table_(other.table_ ? std::make_unique<Table>(*other.table_) : nullptr) {}

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    Value copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Value::~Value() = default;

Value Value::scalar(ValueKind kind, std::string repr, std::string text, std::int64_t i, double d) {
  Value v;
  v.kind_ = kind;
  v.repr_ = std::move(repr);
  v.text_ = std::move(text);
  v.int_ = i;
  v.float_ = d;
  return v;
}

Value Value::string(std::string s) {
  std::string repr = basic_string_repr(s);
  return scalar(ValueKind::String, std::move(repr), std::move(s), 0, 0);
}

Value Value::integer(std::int64_t i) {
  return scalar(ValueKind::Integer, std::to_string(i), {}, i, 0);
}

Value Value::floating(double d) {
  std::string repr;
  if (std::isnan(d)) {
    repr = std::signbit(d) ? "-nan" : "nan";
  } else if (std::isinf(d)) {
    repr = d < 0 ? "-inf" : "inf";
  } else {
    repr = fmt::format("{}", d);
    if (repr.find_first_of(".eE") == std::string::npos) {
      repr += ".0";
    }
  }
  return scalar(ValueKind::Float, std::move(repr), {}, 0, d);
}

Value Value::boolean(bool b) { return scalar(ValueKind::Boolean, b ? "true" : "false", {}, b, 0); }

std::optional<Value> Value::datetime(std::string_view text) {
  if (!detail::is_datetime(text)) {
    return std::nullopt;
  }
  return scalar(ValueKind::Datetime, std::string(text), {}, 0, 0);
}

Value Value::array(Array a) {
  Value v;
  v.kind_ = ValueKind::Array;
  v.array_ = std::make_unique<Array>(std::move(a));
  return v;
}

Value Value::inline_table(Table t) {
  Value v;
  v.kind_ = ValueKind::InlineTable;
  t.set_implicit(false);
  t.set_position(std::nullopt);
  v.table_ = std::make_unique<Table>(std::move(t));
  return v;
}

std::optional<std::int64_t> Value::as_integer() const {
  return kind_ == ValueKind::Integer ? std::optional(int_) : std::nullopt;
}
std::optional<double> Value::as_float() const {
  return kind_ == ValueKind::Float ? std::optional(float_) : std::nullopt;
}
std::optional<bool> Value::as_bool() const {
  return kind_ == ValueKind::Boolean ? std::optional(int_ != 0) : std::nullopt;
}
const std::string* Value::as_datetime() const {
  return kind_ == ValueKind::Datetime ? &repr_ : nullptr;
}
Array* Value::as_array() { return kind_ == ValueKind::Array ? array_.get() : nullptr; }
const Array* Value::as_array() const { return kind_ == ValueKind::Array ? array_.get() : nullptr; }
Table* Value::as_inline_table() { return kind_ == ValueKind::InlineTable ? table_.get() : nullptr; }
const Table* Value::as_inline_table() const {
  return kind_ == ValueKind::InlineTable ? table_.get() : nullptr;
}

std::string Value::to_text() const {
  std::string out;
  write_value(*this, out);
  return out;
}

// ---- Item -----------------------------------------------------------------------------------

Table* Item::as_table_like() { return const_cast<Table*>(std::as_const(*this).as_table_like()); }

const Table* Item::as_table_like() const {
  if (const Table* t = as_table()) {
    return t;
  }
  if (const Value* v = as_value()) {
    return v->as_inline_table();
  }
  return nullptr;
}

void Item::make_table() {
  Value* v = as_value();
  if (v == nullptr || !v->is_inline_table()) {
    return;
  }
  Table t = std::move(*v->as_inline_table());
  t.fmt();
  t.decor().clear();
  t.set_implicit(false);
  t.set_dotted(false);
  t.set_position(std::nullopt);
  t.header_text() = {};
  t.set_closing_space(std::nullopt);
  v_ = Box<Table>(std::move(t));
}

// ---- Document -------------------------------------------------------------------------------

std::vector<TableRef> Document::tables() const {
  std::vector<TableRef> out;
  for (const HeaderRec& rec : ordered_headers(root_)) {
    TableRef ref;
    for (const Key* k : rec.path) {
      ref.path.push_back(k->get());
    }
    ref.table = rec.table;
    ref.array_element = rec.array_element;
    out.push_back(std::move(ref));
  }
  return out;
}

std::string Document::to_string() const {
  Renderer r{newline_, {}, 0};
  if (bom_) {
    r.out = "\xEF\xBB\xBF";
    r.base = 3;
  }
  r.body(root_);
  for (const HeaderRec& rec : ordered_headers(root_)) {
    if (!rec.array_element && rec.table->implicit() && !has_body(*rec.table)) {
      continue;
    }
    r.header(*rec.table, rec.path, rec.array_element);
    r.body(*rec.table);
  }
  r.out += trailing_;
  return std::move(r.out);
}

// ---- free functions -------------------------------------------------------------------------

std::string ParseError::display() const {
  return fmt::format("{} at line {} column {}", message, line, column);
}

bool values_equal(const Value& a, const Value& b) { return a.to_text() == b.to_text(); }

std::string toml_override_string(std::string_view s) {
  if (has_override_control(s)) {
    return basic_string_repr(s);
  }
  std::string out;
  out.reserve(s.size() + 2);
  out += '\'';
  out += s;
  out += '\'';
  return out;
}

std::string toml_override_table(const Table& t) {
  std::string out;
  override_table_into(t, out);
  return out;
}

std::string toml_override_value(const Item& item) {
  std::string out;
  override_item_into(item, out);
  return out;
}

std::string toml_override_assignment(std::string_view key, const Item& item) {
  std::string out = is_bare_key(key) ? std::string(key) : toml_override_string(key);
  out += '=';
  override_item_into(item, out);
  return out;
}

Item undecorated_copy(const Item& item) {
  Item copy = item;
  if (Value* value = copy.as_value()) {
    value->decor().clear();
    if (Table* inline_table = value->as_inline_table()) {
      inline_table->fmt();
    }
  } else if (Table* table = copy.as_table()) {
    table->decor().clear();
    table->fmt();
  }
  return copy;
}

}  // namespace tallowby::toml
