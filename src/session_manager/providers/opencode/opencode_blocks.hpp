#pragma once
// OpenCode's message parts (text, reasoning, tools, files, patches, steps) as blocks of the
// common model, whichever store the parts come from. ZCode keeps its parts in the same form.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "session_manager/model.hpp"

namespace tallowby::session_manager::providers::opencode {

// A part that is a whole JSON file: its path below the storage folder, joined with "/".
struct PartFile {
  std::string rel_path;
};
// A part in column "data" of a row, at `pointer_prefix` (empty: the whole column).
struct PartRow {
  std::string table;
  std::string row_id;
  std::string pointer_prefix;
};
using OpenCodePartSource = std::variant<PartFile, PartRow>;

struct OpenCodePart {
  OpenCodePartSource source;
  json::Value data;  // only an object yields blocks
};

// The reference to the full text at `pointer` inside the part.
ContentRef opencode_block_content_ref(const OpenCodePart& part, std::string_view pointer);

// One message with its blocks and, for assistant messages, its usage from `info`.
SessionMessage opencode_message_from_parts(std::string role, std::string id,
                                           std::optional<std::int64_t> ts, const json::Value& info,
                                           const std::vector<OpenCodePart>& parts);

}  // namespace tallowby::session_manager::providers::opencode
