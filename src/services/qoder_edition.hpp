#pragma once
// After a settings save changed which Qoder edition is managed (or the folder of the edition in
// effect): the MCP servers, skills and prompt meant for Qoder are written again into the
// edition now in effect. The edition used before is left as it is.

namespace tallowby::services {

struct AppContext;

// Three independent steps (MCP servers, skills under the skills read lock, the enabled prompt);
// each failure is logged at warning level and the next step still runs.
void sync_qoder_edition_switch(const AppContext& ctx);

}  // namespace tallowby::services
