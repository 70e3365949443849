#pragma once
// One Antigravity transcript as the messages of the common model: user requests without
// their wrappers, assistant thinking, text and tool calls, tool results matched to the calls
// waiting for them, and system records (checkpoints, errors, sub-agent messages).

#include <string>
#include <vector>

#include "core/result.hpp"
#include "session_manager/model.hpp"

namespace tallowby::session_manager::providers::agy {

Result<std::vector<SessionMessage>> load_agy_messages(const std::string& transcript);

}  // namespace tallowby::session_manager::providers::agy
