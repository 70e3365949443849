#pragma once
// Grok Build's members of the tool writer record: the live reader, the shape check, the
// endpoint and the switch write (grok/direct: the model projection with the Grok CLI login of
// an official card).

#include "tools/tool_writers.hpp"
#include "tools/writer_deps.hpp"

namespace tallowby::tools::grok {

ToolWriters make_writers(const WriterDeps& deps);

}  // namespace tallowby::tools::grok
