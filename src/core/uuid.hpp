#pragma once
// Random identifiers: the one version-4 UUID maker of the program (request logs, sessions,
// gateway tokens, the DeepSeek harness device id).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tallowby::core {

// A random version-4 UUID, 36 lower-case characters with hyphens.
std::string random_uuid_v4();

// The same format from a per-thread generator seeded once from the system's secure source:
// unique and unpredictable enough for labels (a proxied request's session), never for secrets.
std::string label_uuid_v4();

using UuidBytes = std::array<std::uint8_t, 16>;
// The 16 bytes of a UUID written as 32 hex digits, as the 36-character hyphenated form, that
// form in braces, or after "urn:uuid:"; hex digits in either case. Anything else is none.
std::optional<UuidBytes> parse_uuid(std::string_view text);

}  // namespace tallowby::core
