/*
 * Decodes one protocol-buffers field at a time from a byte string. A caller walks a message by
 * passing each field's `next` as the following `pos`, and payloads are views into the caller's
 * bytes, which must outlive them.
 */
#include "tools/antigravity/protobuf.hpp"

namespace tallowby::tools::antigravity {

namespace {

// Joins seven bits per byte, lowest first: AC 02 gives 44 + (2 << 7) = 300. Ten bytes are the
// limit; a tenth that still asks for more gives none.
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
  // The low three bits are the wire type: tag 0x12 is 18, so field 2 with type 2.
  f.number = *tag >> 3;
  f.wire_type = static_cast<std::uint32_t>(*tag & 7);
  switch (f.wire_type) {
    case 0: {
      const auto v = read_varint(bytes, pos);
      if (!v) {
        return std::nullopt;
      }
      f.value = *v;
      break;
    }
    case 1:
    case 5: {
      const std::size_t width = f.wire_type == 1 ? 8 : 4;
      if (bytes.size() - pos < width) {
        return std::nullopt;
      }
      for (std::size_t i = 0; i < width; ++i) {
        f.value |= std::uint64_t{static_cast<unsigned char>(bytes[pos + i])} << (8 * i);
      }
      pos += width;
      break;
    }
    case 2: {
      const auto len = read_varint(bytes, pos);
      // Compared with the bytes left rather than as `pos + len`, which a huge length could
      // overflow.
      if (!len || *len > bytes.size() - pos) {
        return std::nullopt;
      }
      f.payload = bytes.substr(pos, static_cast<std::size_t>(*len));
      pos += static_cast<std::size_t>(*len);
      break;
    }
    default:
      return std::nullopt;
  }
  f.next = pos;
  return f;
}

}  // namespace tallowby::tools::antigravity
