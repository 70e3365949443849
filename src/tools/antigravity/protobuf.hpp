#pragma once
// The one protocol-buffers wire reader the program needs: top-level fields of Antigravity's
// summary index (and the blobs other readers decode) without a schema.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tallowby::tools::antigravity {

struct ProtobufField {
  std::uint64_t number = 0;
  std::uint32_t wire_type = 0;  // 0 varint, 1 fixed64, 2 length-delimited, 5 fixed32
  std::string_view payload;     // length-delimited fields only; empty for the others
  std::uint64_t value = 0;      // varint, fixed64 and fixed32 fields (little-endian)
  std::size_t next = 0;         // position after the field
};

// The field at `pos`; none when the bytes end inside its tag, length or value, or for a wire
// type this reader does not know (groups, 6, 7).
std::optional<ProtobufField> read_protobuf_field(std::string_view bytes, std::size_t pos);

}  // namespace tallowby::tools::antigravity
