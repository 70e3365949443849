#pragma once
// Lossless TOML documents: text is parsed into a tree that remembers every byte it was read
// from (whitespace, comments, line breaks, quoting and number styles, table order), so that the
// parts nobody touched render exactly as read. The live-file writers edit other tools'
// configuration files through it; new items get a plain default layout.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace tallowby::toml {

// Nesting limit for text being read: tables along a key path plus arrays and inline tables.
inline constexpr int kMaxDepth = 128;

// Whitespace and comments before and after an item. An unset side renders with the default
// that fits where the item stands.
struct Decor {
  std::optional<std::string> prefix;
  std::optional<std::string> suffix;

  void clear() {
    prefix.reset();
    suffix.reset();
  }
  bool operator==(const Decor&) const = default;
};

class Key {
 public:
  Key() = default;
  explicit Key(std::string name) : name_(std::move(name)) {}

  const std::string& get() const { return name_; }
  // The key as written (bare, "basic" or 'literal'); the default form when not read from text.
  std::string display_repr() const;
  const std::optional<std::string>& repr() const { return repr_; }
  void set_repr(std::optional<std::string> r) { repr_ = std::move(r); }
  // For a key/value line: prefix = whatever precedes the key on its line plus the blank and
  // comment lines above it; suffix = the whitespace between the key and "=".
  Decor& decor() { return decor_; }
  const Decor& decor() const { return decor_; }

 private:
  std::string name_;
  std::optional<std::string> repr_;
  Decor decor_;
};

class Value;
class Table;
class Item;
namespace detail {
struct ValueAccess;
}

struct TableEntry;

// A table: the root, a [header] table, one element of an array of tables, a table made by
// dotted keys, or the content of an inline table.
class Table {
 public:
  Table() = default;

  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  bool contains(std::string_view key) const { return find_entry(key) != nullptr; }

  Item* get(std::string_view key);
  const Item* get(std::string_view key) const;
  Key* key(std::string_view key);
  const Key* key(std::string_view key) const;

  // Puts `item` under `key`. An existing key keeps its slot (its place among the other keys
  // and its own decor); a new key is appended after the last key of the table.
  Item& insert(std::string_view key, Item item);
  // Takes the key out; the other keys keep their order.
  std::optional<Item> remove(std::string_view key);
  void clear();
  // Appends a slot as the reader builds it (the key must not be present yet).
  TableEntry& append_entry(TableEntry e);

  // The slots in order. Elements may be edited (decor, items) but keys must not be renamed
  // through this view.
  std::span<TableEntry> entries() { return entries_; }
  std::span<const TableEntry> entries() const { return entries_; }

  // Header line decor ([header] tables): blank and comment lines above the header, and what
  // follows the closing bracket on its line.
  Decor& decor() { return decor_; }
  const Decor& decor() const { return decor_; }
  // An implicit table prints no header of its own while it holds no key/value lines.
  bool implicit() const { return implicit_; }
  void set_implicit(bool v) { implicit_ = v; }
  // A dotted table is written through dotted keys (a.b = 1) in its parent's body.
  bool dotted() const { return dotted_; }
  void set_dotted(bool v) { dotted_ = v; }
  // Order of the header among the headers of the file; new tables have none and render
  // after the table that precedes them in the tree.
  std::optional<std::size_t> position() const { return position_; }
  void set_position(std::optional<std::size_t> p) { position_ = p; }

  // Resets the decor of every key and value of the body (including dotted sub-tables) to the
  // defaults, so the body renders in the plain layout.
  void fmt();

  // Key-path access through tables (standard, implicit, dotted) and inline tables.
  Item* get_path(std::span<const std::string> path);
  const Item* get_path(std::span<const std::string> path) const;
  // Creates missing intermediate keys as implicit tables. Fails (nullptr) when a step holds
  // something other than a table or an inline table, or the path is empty.
  Item* insert_path(std::span<const std::string> path, Item item);
  std::optional<Item> remove_path(std::span<const std::string> path);

  // Rendering internals that travel with the table.
  struct HeaderText {
    std::vector<std::string> raw_segments;
    std::vector<std::string> raw_names;
    std::optional<std::string> eol;
  };
  HeaderText& header_text() { return header_; }
  const HeaderText& header_text() const { return header_; }
  // Inline tables: the whitespace before the closing brace (all of the inside when empty);
  // unset renders " " before the brace of a non-empty table and nothing in an empty one.
  const std::optional<std::string>& closing_space() const { return closing_; }
  void set_closing_space(std::optional<std::string> ws) { closing_ = std::move(ws); }

 private:
  TableEntry* find_entry(std::string_view key);
  const TableEntry* find_entry(std::string_view key) const;

  void rebuild_index();

  std::vector<TableEntry> entries_;
  // Key -> slot, kept only for large tables so that reading big files stays linear.
  std::unordered_map<std::string, std::size_t> index_;
  Decor decor_;
  bool implicit_ = false;
  bool dotted_ = false;
  std::optional<std::size_t> position_;
  HeaderText header_;
  std::optional<std::string> closing_;
};

class Array {
 public:
  std::vector<Value>& values() { return values_; }
  const std::vector<Value>& values() const { return values_; }
  std::size_t size() const;
  bool empty() const;
  void push(Value v);
  // Whitespace and comments between the last element (or its comma) and the closing bracket.
  const std::string& trailing() const { return trailing_; }
  void set_trailing(std::string t) { trailing_ = std::move(t); }
  bool trailing_comma() const { return trailing_comma_; }
  void set_trailing_comma(bool v) { trailing_comma_ = v; }
  // Default decor for every element (elements render as "[a, b, c]").
  void fmt();

 private:
  std::vector<Value> values_;
  std::string trailing_;
  bool trailing_comma_ = false;
};

enum class ValueKind : std::uint8_t {
  String,
  Integer,
  Float,
  Boolean,
  Datetime,
  Array,
  InlineTable
};

class Value {
 public:
  Value() = default;
  Value(const Value& other);
  Value& operator=(const Value& other);
  Value(Value&&) noexcept = default;
  Value& operator=(Value&&) noexcept = default;
  ~Value();

  // New values in their default written form: strings as escaped basic strings, floats in
  // the shortest form that reads back (with ".0" on whole numbers).
  static Value string(std::string s);
  static Value integer(std::int64_t i);
  static Value floating(double d);
  static Value boolean(bool b);
  // A date-time kept as text; none when the text is not a TOML date, time or date-time.
  static std::optional<Value> datetime(std::string_view text);
  static Value array(Array a = {});
  static Value inline_table(Table t = {});

  ValueKind kind() const { return kind_; }
  bool is_string() const { return kind_ == ValueKind::String; }
  bool is_array() const { return kind_ == ValueKind::Array; }
  bool is_inline_table() const { return kind_ == ValueKind::InlineTable; }

  const std::string* as_string() const { return is_string() ? &text_ : nullptr; }
  std::optional<std::int64_t> as_integer() const;
  std::optional<double> as_float() const;
  std::optional<bool> as_bool() const;
  // The date-time text as written.
  const std::string* as_datetime() const;
  Array* as_array();
  const Array* as_array() const;
  Table* as_inline_table();
  const Table* as_inline_table() const;

  Decor& decor() { return decor_; }
  const Decor& decor() const { return decor_; }

  // The value as written, without the decor around it (arrays and inline tables with their
  // inner layout).
  std::string to_text() const;

  // Scalar internals for the reader.
  static Value scalar(ValueKind kind, std::string repr, std::string text, std::int64_t i, double d);

 private:
  ValueKind kind_ = ValueKind::Boolean;
  std::string repr_;  // scalars: the text as written
  std::string text_;  // strings: decoded content
  std::int64_t int_ = 0;
  double float_ = 0;
  Decor decor_;
  std::unique_ptr<Array> array_;
  std::unique_ptr<Table> table_;
  friend struct detail::ValueAccess;
};

class ArrayOfTables {
 public:
  std::vector<Table>& tables() { return tables_; }
  const std::vector<Table>& tables() const { return tables_; }
  void push(Table t) { tables_.push_back(std::move(t)); }
  std::size_t size() const { return tables_.size(); }

 private:
  std::vector<Table> tables_;
};

// An owning pointer that copies its pointee: keeps table slots small while items stay values.
template <class T>
class Box {
 public:
  explicit Box(T v) : p_(std::make_unique<T>(std::move(v))) {}
  Box(const Box& o) : p_(std::make_unique<T>(*o.p_)) {}
  Box& operator=(const Box& o) {
    if (this != &o) {
      p_ = std::make_unique<T>(*o.p_);
    }
    return *this;
  }
  Box(Box&&) noexcept = default;
  Box& operator=(Box&&) noexcept = default;
  T* get() const { return p_.get(); }

 private:
  std::unique_ptr<T> p_;
};

class Item {
 public:
  Item() = default;
  Item(Value v) : v_(std::move(v)) {}              // NOLINT(google-explicit-constructor)
  Item(Table t) : v_(Box<Table>(std::move(t))) {}  // NOLINT(google-explicit-constructor)
  Item(ArrayOfTables a) : v_(Box<ArrayOfTables>(std::move(a))) {}  // NOLINT

  bool is_none() const { return v_.index() == 0; }
  bool is_value() const { return v_.index() == 1; }
  bool is_table() const { return v_.index() == 2; }
  bool is_array_of_tables() const { return v_.index() == 3; }

  Value* as_value() { return std::get_if<Value>(&v_); }
  const Value* as_value() const { return std::get_if<Value>(&v_); }
  Table* as_table() { return boxed<Table>(); }
  const Table* as_table() const { return boxed<Table>(); }
  ArrayOfTables* as_array_of_tables() { return boxed<ArrayOfTables>(); }
  const ArrayOfTables* as_array_of_tables() const { return boxed<ArrayOfTables>(); }

  // A [header]/dotted table or an inline table value.
  bool is_table_like() const { return as_table_like() != nullptr; }
  Table* as_table_like();
  const Table* as_table_like() const;

  // Turns an inline-table value into a standard table (body in the default layout, header
  // without decor); does nothing for other items.
  void make_table();

 private:
  template <class T>
  T* boxed() const {
    const Box<T>* b = std::get_if<Box<T>>(&v_);
    return b != nullptr ? b->get() : nullptr;
  }

  std::variant<std::monostate, Value, Box<Table>, Box<ArrayOfTables>> v_;
};

// One key/value slot of a table. `key` and `item` are the public face; the remaining members
// remember how the line was written so that it renders back unchanged.
struct TableEntry {
  Key key;
  Item item;
  // Sort key among the lines of one table body (dotted keys may interleave).
  std::uint64_t order = 0;
  // The dotted key exactly as written on its line: each segment with the whitespace between
  // it and the dots; names let the renderer check the path still matches.
  std::vector<std::string> raw_segments;
  std::vector<std::string> raw_names;
  // Line break that ended the line (empty at the end of the text); unset for new entries.
  std::optional<std::string> eol;
};

// A [header] table (or array-of-tables element) as met in file order.
struct TableRef {
  std::vector<std::string> path;
  const Table* table = nullptr;
  bool array_element = false;
};

class Document {
 public:
  Document() = default;

  Table& root() { return root_; }
  const Table& root() const { return root_; }

  // "\n" or "\r\n": the line break of the text read (its first one), used for new lines.
  const std::string& newline() const { return newline_; }
  void set_newline(std::string nl) { newline_ = std::move(nl); }
  bool bom() const { return bom_; }
  void set_bom(bool v) { bom_ = v; }
  // Blank and comment lines after the last key or header.
  const std::string& trailing() const { return trailing_; }
  void set_trailing(std::string t) { trailing_ = std::move(t); }

  // Header tables in the order they render (file order for tables read from text).
  std::vector<TableRef> tables() const;

  std::string to_string() const;

 private:
  Table root_;
  std::string newline_ = "\n";
  bool bom_ = false;
  std::string trailing_;
};

struct ParseError {
  std::string message;
  std::size_t offset = 0;  // byte offset into the text
  std::size_t line = 1;    // from 1
  std::size_t column = 1;  // from 1, in characters
  // "<message> at line <l> column <c>"
  std::string display() const;
};

std::expected<Document, ParseError> parse(std::string_view text);

// A copy of an item with its formatting cleared (the whitespace and comments around a value; a
// table's own and that of its values, an inline table's inner layout), so that it renders in
// the default layout wherever it is put. An array of tables is copied unchanged.
Item undecorated_copy(const Item& item);

// Written-form comparison of two values: identical text once the decor is stripped.
bool values_equal(const Value& a, const Value& b);

// A key in its default written form: bare when it may be, else a basic string.
std::string key_repr(std::string_view key);
// A basic string literal with escapes.
std::string basic_string_repr(std::string_view s);

// Command-line override forms of values: strings as 'literal' strings (or escaped basic
// strings when they hold a single quote or a control character), arrays and tables compact.
std::string toml_override_string(std::string_view s);
std::string toml_override_table(const Table& t);
std::string toml_override_value(const Item& item);
// "key=value" without spaces; the key bare when it is only ASCII letters, digits, '-' and '_'.
std::string toml_override_assignment(std::string_view key, const Item& item);

}  // namespace tallowby::toml
