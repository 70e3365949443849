#include "tools/antigravity/protobuf.hpp"

namespace tallowby::tools::antigravity {

namespace {

std::optional<std::uint64_t> read_varint(std::string_view bytes, std::size_t& pos) {
  std::uint64_t v = 0;
  for (unsigned shift = 0; shift < 64; shift += 7) {
    if (pos >= bytes.size()) {
      return std::nullopt;
    }
    const auto b = static_cast<unsigned char>(bytes[pos++]);
    v |= std::uint64_t{b & 0x7fu} << shift;
    if ((b & 0x80u) == 0) {
      return v;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<ProtobufField> read_protobuf_field(std::string_view bytes, std::size_t pos) {
  const auto tag = read_varint(bytes, pos);
  if (!tag) {
    return std::nullopt;
  }
  ProtobufField f;
  f.number = *tag >> 3;
  f.wire_type = static_cast<std::uint32_t>(*tag & 7);
  if (f.wire_type == 2) {
    const auto len = read_varint(bytes, pos);
    if (!len || *len > bytes.size() - pos) {
      return std::nullopt;
    }
    f.payload = bytes.substr(pos, static_cast<std::size_t>(*len));
    pos += static_cast<std::size_t>(*len);
  }
  f.next = pos;
  return f;
}

}  // namespace tallowby::tools::antigravity
