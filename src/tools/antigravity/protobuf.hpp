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
  std::uint32_t wire_type = 0;
  std::string_view payload;  // length-delimited fields only; empty for the others
  std::size_t next = 0;      // position after the field (after the tag for other wire types)
};

// The field at `pos`; none when the bytes end inside its tag, length or payload.
std::optional<ProtobufField> read_protobuf_field(std::string_view bytes, std::size_t pos);

}  // namespace tallowby::tools::antigravity
