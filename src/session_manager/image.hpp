#pragma once
// The bytes of an image shown in a session: inline data read through its content reference, or
// a local file that lies in the session's root, side-car output or project directory. Nothing
// above 20 MiB is read.

#include <string>

#include "core/result.hpp"
#include "session_manager/content.hpp"

namespace tallowby::session_manager {

inline constexpr std::uint64_t kMaxImageBytes = 20ull * 1024 * 1024;

Result<std::string> read_session_image(const SessionRegistry& registry, const ContentSource& source,
                                       const ImageRef& image);

}  // namespace tallowby::session_manager
