#pragma once
// Gemini CLI's member of the tool writer table.

#include <filesystem>

#include "tools/tool_writers.hpp"
#include "tools/writer_deps.hpp"

namespace tallowby::tools::gemini {

ToolWriters make_writers(const WriterDeps& deps);

// Gemini CLI's live settings as a card holds them: {"env": the `.env` variables, "config":
// settings.json or {}}; "gemini.env.missing" without a `.env`.
Result<json::Value> gemini_read_live(const std::filesystem::path& home);

}  // namespace tallowby::tools::gemini
