#pragma once
// A chunked answer body decoded as it arrives: the framing (sizes, extensions, the line ends,
// trailers) read and dropped, the data copied once into the caller's room. A stream of small
// events comes as one chunk per event; a general parser's per-chunk callbacks cost more than the
// copy itself.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tallowby::proxy::raw_client {

class ChunkedDecoder {
 public:
  struct Step {
    std::size_t used = 0;      // bytes of `in` taken
    std::size_t produced = 0;  // bytes of data written to `out`
  };
  // Reads `in` as far as it goes, or until `room` bytes of data were written. Stops at the end
  // of the body (`done`) or at a framing error (`error`), leaving what follows in `in`.
  Step decode(std::string_view in, char* out, std::size_t room);
  bool done() const { return state_ == State::Done; }
  // Why the framing is wrong; empty while it is not.
  std::string_view error() const { return error_; }

 private:
  enum class State : std::uint8_t {
    Size,
    Extension,
    SizeLf,
    Data,
    DataCr,
    DataLf,
    TrailerStart,
    Trailer,
    TrailerLf,
    FinalLf,
    Done,
    Failed,
  };
  bool fail(const char* why);
  // Reads line text (an extension, a trailer) up to its CR, counting it against `limit` in
  // `count`; true once the CR is taken. A bare LF in it is an error.
  bool line_text(std::string_view in, std::size_t& i, std::size_t& count, std::size_t limit,
                 const char* bare_lf, const char* too_long);

  State state_ = State::Size;
  std::uint64_t size_ = 0;
  std::size_t digits_ = 0;
  std::size_t line_ = 0;      // bytes of the current extension or trailer text
  std::size_t trailers_ = 0;  // bytes of all trailers
  const char* error_ = "";
};

}  // namespace tallowby::proxy::raw_client
