#pragma once
// Random identifiers.

#include <string>

namespace tallowby::core {

// A random version 4 UUID, lower-case and hyphenated (36 characters).
std::string random_uuid_v4();

}  // namespace tallowby::core
