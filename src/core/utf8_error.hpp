#pragma once
// Why bytes are not UTF-8, in the words decoders of the tool ecosystem print, for messages that
// carry the decoder's description ("Invalid UTF-8 in config: ...").

#include <string>
#include <string_view>

namespace tallowby::core {

// "invalid utf-8 sequence of <n> bytes from index <i>" (the bad bytes that start at the first
// invalid offset), or "incomplete utf-8 byte sequence from index <i>" when the text ends inside
// a sequence. Empty for valid text.
std::string utf8_error_description(std::string_view s);

}  // namespace tallowby::core
