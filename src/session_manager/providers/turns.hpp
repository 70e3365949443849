#pragma once
// Turn numbering of a loaded session: every message without a turn id gets "t{n}", where n
// counts the user turns seen so far (injected messages and blank ones are no turn).

#include <vector>

#include "session_manager/model.hpp"

namespace tallowby::session_manager::providers {

void count_user_turns(std::vector<SessionMessage>& messages);

}  // namespace tallowby::session_manager::providers
