#pragma once
// The JSON reader's failure, on its own so that light headers can name it.

#include <cstddef>
#include <string>

namespace tallowby::json {

// A failure of the JSON text reader: the bare message (e.g. "trailing comma")
// and the position where the reader stood when it found it: line from 1,
// column = bytes consumed on that line (0 right after a line feed).
struct ParseError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;
  // "<message> at line <l> column <c>"
  std::string display() const;
};

}  // namespace tallowby::json
