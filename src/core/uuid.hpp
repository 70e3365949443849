#pragma once
// Random identifiers: the one version-4 UUID maker of the program (request logs, sessions,
// gateway tokens, the DeepSeek harness device id).

#include <string>

namespace tallowby::core {

// A random version-4 UUID, 36 lower-case characters with hyphens.
std::string random_uuid_v4();

// The same format from a per-thread generator seeded once from the system's secure source:
// unique and unpredictable enough for labels (a proxied request's session), never for secrets.
std::string label_uuid_v4();

}  // namespace tallowby::core
