#include "models/record.hpp"

#include <fmt/format.h>

#include "models/record_impl.hpp"

namespace tallowby::models {

std::string RecordError::display() const {
  if (!position) {
    return message;
  }
  return fmt::format("{} at line {} column {}", message, position->line, position->column);
}

RecordError RecordError::from_parse(const json::ParseError& e) {
  return RecordError{e.message, json::Position{e.line, e.column}};
}

std::string msg_invalid_type(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string msg_invalid_type_of(const json::Value& found, std::string_view expected) {
  return msg_invalid_type(json::describe_found(found), expected);
}

std::string msg_invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}

std::string msg_invalid_length(std::size_t len, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", len, expected);
}

std::string msg_missing_field(std::string_view key) {
  return fmt::format("missing field `{}`", key);
}

std::string msg_duplicate_field(std::string_view key) {
  return fmt::format("duplicate field `{}`", key);
}

std::string msg_unknown_variant(std::string_view name, const std::vector<std::string>& names) {
  return fmt::format("unknown variant `{}`, expected {}", name, name_list(names));
}

std::string msg_untagged_mismatch(std::string_view type_name) {
  return fmt::format("data did not match any variant of untagged enum {}", type_name);
}

std::string name_list(const std::vector<std::string>& names) {
  switch (names.size()) {
    case 0:
      return "there are no variants";
    case 1:
      return fmt::format("`{}`", names[0]);
    case 2:
      return fmt::format("`{}` or `{}`", names[0], names[1]);
    default:
      break;
  }
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      out += ", ";
    }
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

FieldDesc::FieldDesc(std::string k, std::ptrdiff_t off, const MemberOps* member_ops)
    : key(std::move(k)), offset(off), ops(member_ops) {
  if (member_ops->reset != nullptr) {
    presence = Presence::Optional;
    default_kind = DefaultKind::Reset;
    write_kind = WriteKind::Present;
  }
}
FieldDesc::FieldDesc(const FieldDesc&) = default;
FieldDesc::FieldDesc(FieldDesc&&) noexcept = default;
FieldDesc& FieldDesc::operator=(const FieldDesc&) = default;
FieldDesc& FieldDesc::operator=(FieldDesc&&) noexcept = default;
FieldDesc::~FieldDesc() = default;

std::string struct_text(std::string_view name) { return fmt::format("struct {}", name); }

std::string struct_array_text(std::string_view name, std::size_t fields) {
  return fmt::format("struct {} with {} {}", name, fields, fields == 1 ? "element" : "elements");
}

namespace detail {

json::Value number_value(const json::Number& n) {
  switch (n.kind) {
    case json::NumberKind::Unsigned:
      return json::Value(n.u);
    case json::NumberKind::Signed:
      return json::Value(n.i);
    case json::NumberKind::Float:
      break;
  }
  return json::Value(n.f);
}

json::Number value_number(const json::Value& v) {
  json::Number n;
  if (v.is_number_unsigned()) {
    n.kind = json::NumberKind::Unsigned;
    n.u = v.get<std::uint64_t>();
  } else if (v.is_number_integer()) {
    n.kind = json::NumberKind::Signed;
    n.i = v.get<std::int64_t>();
  } else {
    n.kind = json::NumberKind::Float;
    n.f = v.get<double>();
  }
  return n;
}

bool number_to_int(const json::Number& n, __int128 min, __int128 max, std::string_view text,
                   __int128& out, std::string& err) {
  __int128 x = 0;
  switch (n.kind) {
    case json::NumberKind::Unsigned:
      x = n.u;
      break;
    case json::NumberKind::Signed:
      x = n.i;
      break;
    case json::NumberKind::Float:
      err = msg_invalid_type(json::describe_found(json::Value(n.f)), text);
      return false;
  }
  if (x < min || x > max) {
    err = msg_invalid_value(json::describe_found(number_value(n)), text);
    return false;
  }
  out = x;
  return true;
}

bool fail_invalid_type_text(json::Reader& rd, std::string_view expected) {
  switch (rd.peek()) {
    case json::Next::Null:
      if (!rd.read_null()) {
        return false;
      }
      return rd.fail(msg_invalid_type("null", expected));
    case json::Next::True:
    case json::Next::False: {
      bool b = false;
      if (!rd.read_bool(b)) {
        return false;
      }
      return rd.fail(msg_invalid_type(json::describe_found(json::Value(b)), expected));
    }
    case json::Next::Number: {
      json::Number n;
      if (!rd.read_number(n)) {
        return false;
      }
      return rd.fail(msg_invalid_type(json::describe_found(number_value(n)), expected));
    }
    case json::Next::String: {
      std::string s;
      if (!rd.read_string(s)) {
        return false;
      }
      return rd.fail(msg_invalid_type(json::describe_found(json::Value(std::move(s))), expected));
    }
    case json::Next::Array:
      return rd.fail_at_peek(msg_invalid_type("sequence", expected));
    case json::Next::Object:
      return rd.fail_at_peek(msg_invalid_type("map", expected));
    default:
      // End of text or a byte that starts no value: the parser's own message.
      return rd.skip_value();
  }
}

void add_alt_keys(FieldDesc& f, const Alt& o) {
  f.alt_keys.insert(f.alt_keys.end(), o.keys.begin(), o.keys.end());
}

// ---------------------------------------------------------------------------------------
// Containers

namespace {

struct TextFill {
  json::Reader& rd;
  const MemberOps& elem;
};

bool fill_from_text(void* ctx, void* element) {
  auto& f = *static_cast<TextFill*>(ctx);
  return f.elem.read_text(f.rd, element);
}

struct ValueFill {
  const json::Value& v;
  const MemberOps& elem;
  ValueCtx& c;
};

bool fill_from_value(void* ctx, void* element) {
  auto& f = *static_cast<ValueFill*>(ctx);
  return f.elem.read_value(f.v, element, f.c);
}

void set_written_entry(void* ctx, const std::string& key, const void* value) {
  auto& [o, elem] = *static_cast<std::pair<json::Value*, const MemberOps*>*>(ctx);
  (*o)[key] = elem->write(value);
}

}  // namespace

bool read_option_text(json::Reader& rd, void* opt, const OptionOps& ops) {
  if (rd.peek() == json::Next::Null) {
    ops.reset(opt);
    return rd.read_null();
  }
  return ops.elem->read_text(rd, ops.emplace(opt));
}

bool read_option_value(const json::Value& v, void* opt, const OptionOps& ops, ValueCtx& c) {
  if (v.is_null()) {
    ops.reset(opt);
    return true;
  }
  return ops.elem->read_value(v, ops.emplace(opt), c);
}

json::Value write_option(const void* opt, const OptionOps& ops) {
  const void* held = ops.get(opt);
  return held != nullptr ? ops.elem->write(held) : json::Value(nullptr);
}

bool read_seq_text(json::Reader& rd, void* seq, const SeqOps& ops) {
  if (rd.peek() != json::Next::Array) {
    return fail_invalid_type_text(rd, "a sequence");
  }
  ops.clear(seq);
  TextFill fill{rd, *ops.elem};
  return json::read_array(rd, [&] { return ops.append(seq, &fill, &fill_from_text); });
}

bool read_seq_value(const json::Value& v, void* seq, const SeqOps& ops, ValueCtx& c) {
  if (!v.is_array()) {
    return c.fail(msg_invalid_type_of(v, "a sequence"));
  }
  ops.clear(seq);
  ops.reserve(seq, v.size());
  for (const auto& el : v) {
    ValueFill fill{el, *ops.elem, c};
    if (!ops.append(seq, &fill, &fill_from_value)) {
      return false;
    }
  }
  return true;
}

json::Value write_seq(const void* seq, const SeqOps& ops) {
  json::Value a = json::Value::array();
  const std::size_t n = ops.size(seq);
  for (std::size_t i = 0; i < n; ++i) {
    a.push_back(ops.elem->write(ops.at(seq, i)));
  }
  return a;
}

bool read_map_text(json::Reader& rd, void* map, const MapOps& ops) {
  if (rd.peek() != json::Next::Object) {
    return fail_invalid_type_text(rd, "a map");
  }
  ops.clear(map);
  TextFill fill{rd, *ops.elem};
  return json::read_object(
      rd, [&](std::string& key) { return ops.put(map, key, &fill, &fill_from_text); });
}

bool read_map_value(const json::Value& v, void* map, const MapOps& ops, ValueCtx& c) {
  if (!v.is_object()) {
    return c.fail(msg_invalid_type_of(v, "a map"));
  }
  ops.clear(map);
  for (auto it = v.begin(); it != v.end(); ++it) {
    ValueFill fill{it.value(), *ops.elem, c};
    if (!ops.put(map, it.key(), &fill, &fill_from_value)) {
      return false;
    }
  }
  return true;
}

void write_map_into(const void* map, const MapOps& ops, json::Value& object) {
  std::pair<json::Value*, const MemberOps*> ctx{&object, ops.elem};
  ops.each(map, &ctx, &set_written_entry);
}

bool assign_json_extras(void* m, json::Value&& obj, ValueCtx&) {
  *static_cast<json::Value*>(m) = std::move(obj);
  return true;
}

void write_json_extras(const void* m, json::Value& o) {
  const auto& kept = *static_cast<const json::Value*>(m);
  if (!kept.is_object()) {
    return;
  }
  for (auto it = kept.begin(); it != kept.end(); ++it) {
    o[it.key()] = it.value();
  }
}

// ---- enumerations

namespace {

bool find_variant(const std::vector<std::string>& names, std::string_view name,
                  std::size_t& index) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) {
      index = i;
      return true;
    }
  }
  return false;
}

}  // namespace

bool read_enum_text(json::Reader& rd, const std::vector<std::string>& names, std::size_t& index) {
  auto pick = [&](std::string_view name) { return find_variant(names, name, index); };
  std::string name;
  switch (rd.peek()) {
    case json::Next::String: {
      if (!rd.read_string(name)) {
        return false;
      }
      return pick(name) || rd.fail(msg_unknown_variant(name, names));
    }
    case json::Next::Object: {
      bool more = false;
      if (!rd.begin_object() || !rd.next_key(name, more)) {
        return false;
      }
      if (!more) {
        return rd.fail_at_peek("expected value");
      }
      if (!pick(name)) {
        return rd.fail(msg_unknown_variant(name, names));
      }
      if (!rd.read_colon()) {
        return false;
      }
      if (rd.peek() != json::Next::Null) {
        return fail_invalid_type_text(rd, "unit");
      }
      if (!rd.read_null()) {
        return false;
      }
      if (rd.peek() != json::Next::ObjectEnd) {
        return rd.fail_at_peek("expected value");
      }
      return rd.end_object();
    }
    case json::Next::End:
      return rd.skip_value();
    default:
      return rd.fail_at_peek("expected value");
  }
}

bool read_enum_value(const json::Value& v, const std::vector<std::string>& names, ValueCtx& c,
                     std::size_t& index) {
  auto pick = [&](std::string_view name) { return find_variant(names, name, index); };
  if (v.is_string()) {
    const auto& name = v.get_ref<const std::string&>();
    return pick(name) || c.fail(msg_unknown_variant(name, names));
  }
  if (v.is_object()) {
    if (v.size() != 1) {
      return c.fail(msg_invalid_value("map", "map with a single key"));
    }
    auto it = v.begin();
    if (!pick(it.key())) {
      return c.fail(msg_unknown_variant(it.key(), names));
    }
    if (!it.value().is_null()) {
      return c.fail(msg_invalid_type_of(it.value(), "unit"));
    }
    return true;
  }
  if (c.mode == ValueMode::Buffered && v.is_number_integer()) {
    const bool non_negative = v.is_number_unsigned() || v.get<std::int64_t>() >= 0;
    if (non_negative && v.get<std::uint64_t>() < names.size()) {
      index = v.get<std::uint64_t>();
      return true;
    }
    return c.fail(msg_invalid_value(json::describe_found(v),
                                    "variant index 0 <= i < " + std::to_string(names.size())));
  }
  return c.fail(msg_invalid_type_of(v, "string or map"));
}

// ---- records

namespace {

void* member_at(void* record, std::ptrdiff_t offset) { return static_cast<char*>(record) + offset; }
const void* member_at(const void* record, std::ptrdiff_t offset) {
  return static_cast<const char*>(record) + offset;
}

bool read_field_text(const FieldDesc& f, json::Reader& rd, void* record) {
  void* m = member_at(record, f.offset);
  if (!f.custom_read) {
    return f.ops->read_text(rd, m);
  }
  json::Value v;
  if (!rd.read_value(v)) {
    return false;
  }
  std::string error;
  return f.custom_read(f.custom_state.get(), v, m, error) || rd.fail(std::move(error));
}

bool read_field_value(const FieldDesc& f, const json::Value& v, void* record, ValueCtx& c) {
  void* m = member_at(record, f.offset);
  if (!f.custom_read) {
    return f.ops->read_value(v, m, c);
  }
  std::string error;
  return f.custom_read(f.custom_state.get(), v, m, error) || c.fail(std::move(error));
}

void apply_field_default(const FieldDesc& f, void* record) {
  void* m = member_at(record, f.offset);
  switch (f.default_kind) {
    case DefaultKind::Keep:
      break;
    case DefaultKind::Reset:
      f.ops->reset(m);
      break;
    case DefaultKind::Hook:
      f.apply_default(f.default_state.get(), m);
      break;
  }
}

bool field_written(const FieldDesc& f, const void* record) {
  const void* m = member_at(record, f.offset);
  switch (f.write_kind) {
    case WriteKind::Always:
      return true;
    case WriteKind::Never:
      return false;
    case WriteKind::Present:
      return f.ops->present(m);
    case WriteKind::WhenTrue:
      return *static_cast<const bool*>(m);
    case WriteKind::Hook:
      break;
  }
  return f.should_write(f.write_state.get(), m);
}

json::Value write_field(const FieldDesc& f, const void* record) {
  const void* m = member_at(record, f.offset);
  return f.custom_write ? f.custom_write(f.custom_state.get(), m) : f.ops->write(m);
}

}  // namespace

RecordCore::RecordCore(std::string name, void (*reset)(void*))
    : name_(std::move(name)), reset_(reset) {}
RecordCore::RecordCore(const RecordCore&) = default;
RecordCore::RecordCore(RecordCore&&) noexcept = default;
RecordCore& RecordCore::operator=(const RecordCore&) = default;
RecordCore& RecordCore::operator=(RecordCore&&) noexcept = default;
RecordCore::~RecordCore() = default;

void RecordCore::add_field(FieldDesc&& f) {
  const int pos = static_cast<int>(fields_.size());
  index_.emplace(f.key, pos);
  for (const auto& k : f.alt_keys) {
    index_.emplace(k, pos);
  }
  fields_.push_back(std::move(f));
}

void RecordCore::set_after_read(std::function<std::optional<std::string>(void*)> hook) {
  after_read_ = std::move(hook);
}

int RecordCore::find(std::string_view key) const {
  auto it = index_.find(key);
  return it == index_.end() ? -1 : it->second;
}

bool RecordCore::read(json::Reader& rd, void* out) const {
  switch (rd.peek()) {
    case json::Next::Object:
      return read_map(rd, out);
    case json::Next::Array:
      if (array_form()) {
        return read_seq(rd, out);
      }
      break;
    default:
      break;
  }
  return fail_invalid_type_text(rd, struct_text(name_));
}

bool RecordCore::from(const json::Value& v, void* out, ValueCtx& c) const {
  if (v.is_object()) {
    return from_map(v, out, c);
  }
  if (v.is_array() && array_form()) {
    return from_seq(v, out, c);
  }
  return c.fail(msg_invalid_type_of(v, struct_text(name_)));
}

json::Value RecordCore::write(const void* r) const {
  json::Value o = json::Value::object();
  for (const auto& f : fields_) {
    if (field_written(f, r)) {
      o[f.key] = write_field(f, r);
    }
  }
  if (extras_) {
    extras_->write(member_at(r, extras_->offset), o);
  }
  return o;
}

bool RecordCore::after_read_fails(void* out, std::string& error) const {
  if (!after_read_) {
    return false;
  }
  auto err = after_read_(out);
  if (!err) {
    return false;
  }
  error = std::move(*err);
  return true;
}

bool RecordCore::settle(void* out, const std::vector<char>& seen, json::Value&& extras,
                        ValueCtx& c) const {
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (seen[i]) {
      continue;
    }
    if (fields_[i].presence == Presence::Required) {
      return c.fail(msg_missing_field(fields_[i].key));
    }
    apply_field_default(fields_[i], out);
  }
  if (extras_) {
    ValueCtx bc{ValueMode::Buffered, {}};
    if (!extras_->assign(member_at(out, extras_->offset), std::move(extras), bc)) {
      return c.fail(std::move(bc.error));
    }
  }
  std::string error;
  if (after_read_fails(out, error)) {
    return c.fail(std::move(error));
  }
  return true;
}

bool RecordCore::read_map(json::Reader& rd, void* out) const {
  reset_(out);
  if (!rd.begin_object()) {
    return false;
  }
  std::vector<char> seen(fields_.size(), 0);
  json::Value extras = json::Value::object();
  std::string key;
  for (;;) {
    bool more = false;
    if (!rd.next_key(key, more)) {
      return false;
    }
    if (!more) {
      break;
    }
    int i = find(key);
    if (i >= 0) {
      if (seen[i]) {
        return rd.fail(msg_duplicate_field(fields_[i].key));
      }
      seen[i] = 1;
      if (!rd.read_colon() || !read_field_text(fields_[i], rd, out)) {
        return false;
      }
    } else if (extras_) {
      json::Value v;
      if (!rd.read_colon() || !rd.read_value(v)) {
        return false;
      }
      extras[key] = std::move(v);
    } else if (!rd.read_colon() || !rd.skip_value()) {
      return false;
    }
  }
  if (!rd.end_object()) {
    return false;
  }
  ValueCtx c;
  if (!settle(out, seen, std::move(extras), c)) {
    return rd.fail(std::move(c.error));
  }
  return true;
}

bool RecordCore::read_seq(json::Reader& rd, void* out) const {
  reset_(out);
  if (!rd.begin_array()) {
    return false;
  }
  bool ended = false;
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (!ended) {
      bool more = false;
      if (!rd.next_element(more)) {
        return false;
      }
      ended = !more;
    }
    if (ended) {
      if (!fields_[i].array_default) {
        return rd.fail(msg_invalid_length(i, struct_array_text(name_, fields_.size())));
      }
      apply_field_default(fields_[i], out);
      continue;
    }
    if (!read_field_text(fields_[i], rd, out)) {
      return false;
    }
  }
  if (!rd.end_array()) {
    return false;
  }
  std::string error;
  if (after_read_fails(out, error)) {
    return rd.fail(std::move(error));
  }
  return true;
}

bool RecordCore::from_map(const json::Value& v, void* out, ValueCtx& c) const {
  reset_(out);
  std::vector<char> seen(fields_.size(), 0);
  json::Value extras = json::Value::object();
  for (auto it = v.begin(); it != v.end(); ++it) {
    int i = find(it.key());
    if (i >= 0) {
      if (seen[i]) {
        return c.fail(msg_duplicate_field(fields_[i].key));
      }
      seen[i] = 1;
      if (!read_field_value(fields_[i], it.value(), out, c)) {
        return false;
      }
    } else if (extras_) {
      extras[it.key()] = it.value();
    }
  }
  return settle(out, seen, std::move(extras), c);
}

bool RecordCore::from_seq(const json::Value& v, void* out, ValueCtx& c) const {
  reset_(out);
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (i >= v.size()) {
      if (!fields_[i].array_default) {
        return c.fail(msg_invalid_length(i, struct_array_text(name_, fields_.size())));
      }
      apply_field_default(fields_[i], out);
      continue;
    }
    if (!read_field_value(fields_[i], v[i], out, c)) {
      return false;
    }
  }
  if (v.size() > fields_.size()) {
    if (c.mode == ValueMode::Buffered) {
      return c.fail(msg_invalid_length(
          v.size(), std::to_string(fields_.size()) +
                        (fields_.size() == 1 ? " element in sequence" : " elements in sequence")));
    }
    return c.fail(msg_invalid_length(v.size(), "fewer elements in array"));
  }
  std::string error;
  if (after_read_fails(out, error)) {
    return c.fail(std::move(error));
  }
  return true;
}

}  // namespace detail

TALLOWBY_RECORD_COMMON_MEMBERS_();

}  // namespace tallowby::models
