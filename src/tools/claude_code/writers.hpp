#pragma once
// Claude Code's member of the tool writer table: every card written into its settings file goes
// through one journaled write (settings_write.hpp), and the sweeper that removes the entries a
// switch blanked lives with the record.

#include "tools/claude_code/tombstones.hpp"
#include "tools/tool_writers.hpp"
#include "tools/writer_deps.hpp"

namespace tallowby::tools::claude_code {

ToolWriters make_writers(const WriterDeps& deps);
// The same with the sweeper's clock and delays given (tests).
ToolWriters make_writers(const WriterDeps& deps, TombstoneTiming timing);

}  // namespace tallowby::tools::claude_code
