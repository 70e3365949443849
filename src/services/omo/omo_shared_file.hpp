#pragma once
// The shared OMO file (~/.omo/omo.jsonc or omo.json) as one edit sees it: the text that was
// parsed and the document to render, written back only while the file still holds that text.

#include <filesystem>
#include <string>

#include "core/result.hpp"
#include "live/jsonc_editor.hpp"

namespace tallowby::services::omo {

struct SharedFile {
  std::filesystem::path path;
  live::JsoncDocument doc;
};

// Config "OMO config contains duplicate [opencode] sections" when the key is there twice.
Result<SharedFile> parse_shared_omo_file(const std::filesystem::path& path);
// Renders the edited document (comments kept, checked to read back) and writes it only while
// the file still holds the text that was parsed: Config "OMO config changed on disk. Please
// reload and try again." otherwise, the file left as it is. Answers the rendered text.
Result<std::string> write_shared_omo_file(const SharedFile& file);

}  // namespace tallowby::services::omo
