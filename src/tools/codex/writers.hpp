#pragma once
// Codex's entry in the tool writer table.

#include <filesystem>

#include "tools/tool_writers.hpp"
#include "tools/writer_deps.hpp"

namespace tallowby::tools::codex {

// The Codex folder the deps point at: the settings' `codexConfigDir`, else "<home>/.codex".
std::filesystem::path codex_dir_for(const WriterDeps& deps);

ToolWriters make_writers(const WriterDeps& deps);

}  // namespace tallowby::tools::codex
