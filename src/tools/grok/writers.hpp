#pragma once
// Grok Build's members of the tool writer record: the live reader, the shape check and the
// endpoint. The switch writes (model projection plus the Grok CLI login of an official card) are
// added by the direct-provider writer, which builds on grok/projection and grok/auth.

#include "tools/tool_writers.hpp"
#include "tools/writer_deps.hpp"

namespace tallowby::tools::grok {

ToolWriters make_writers(const WriterDeps& deps);

}  // namespace tallowby::tools::grok
