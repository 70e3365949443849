#pragma once
// Deleting a session: the one operation that changes a tool's files. Refuses the tools whose
// stores must not be edited from outside, checks the source (the tool's roots, or the tool's
// own database) before anything is touched, runs the tool's deleter and forgets the session in
// the search index.

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tallowby::session_manager {

class SessionRegistry;
class SessionIndex;

Result<bool> delete_session_by_provider(const SessionRegistry& registry, SessionIndex* index,
                                        std::string_view provider_id, const std::string& session_id,
                                        const std::string& source_path);

}  // namespace tallowby::session_manager
