#pragma once
// How far a pattern's match can start before one of its keywords: read from the pattern's own
// form (RE2 syntax), so that a scan may search only around the keyword occurrences instead of
// the whole text. Used by the secret scan when it compiles its patterns.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallowby::proxy::privacy_filter {

// The most bytes from a match's start to the start of a keyword inside it: every match of
// `pattern` holds one of `keywords` (lower-case; ASCII letters compared without regard to case)
// starting at most that many bytes after the match start. Absent when the pattern's form does
// not prove it (an unknown construct, an optional or unbounded part before every keyword, a
// branch without a keyword). The bound holds for texts in which no letter outside ASCII folds to
// an ASCII one (U+212A KELVIN SIGN, U+017F LATIN SMALL LETTER LONG S).
std::optional<std::size_t> keyword_lead(std::string_view pattern,
                                        const std::vector<std::string>& keywords);

}  // namespace tallowby::proxy::privacy_filter
