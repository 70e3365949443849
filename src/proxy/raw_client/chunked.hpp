#pragma once
// A chunked body (an upstream's answer, a tool's request) decoded as it arrives: the framing
// (sizes, extensions, the line ends, trailers) read and dropped, the data copied once into the
// caller's room. A stream of small events comes as one chunk per event; a general parser's
// per-chunk callbacks cost more than the copy itself. The trailers are bounded as a head is
// (kTrailerLimit bytes, kTrailerLineLimit lines), so the bytes held for them never grow.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tallowby::proxy::raw_client {

// The trailers a body may carry, all lines together, and how many lines.
inline constexpr std::size_t kTrailerLimit = 64 * 1024;
inline constexpr std::size_t kTrailerLineLimit = 128;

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
  // The error is a bound passed (the trailers' size or count), not broken framing.
  bool over_limit() const { return over_limit_; }
  // Data of the current chunk that its size line announced and that is not written out yet;
  // while the size is still being read, what its digits say so far (more only make it larger).
  // A reader with a bound refuses a body that announces more than it takes before the data
  // comes.
  std::uint64_t data_ahead() const { return state_ <= State::Data ? size_ : 0; }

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
  bool fail_over_limit(const char* why);
  // Reads line text (an extension, a trailer) up to its CR, counting it against `limit` in
  // `count`; true once the CR is taken. A bare LF in it is an error.
  bool line_text(std::string_view in, std::size_t& i, std::size_t& count, std::size_t limit,
                 const char* bare_lf, const char* too_long);

  State state_ = State::Size;
  std::uint64_t size_ = 0;
  std::size_t digits_ = 0;
  std::size_t line_ = 0;      // bytes of the current extension or trailer text
  std::size_t trailers_ = 0;  // bytes of all trailers
  std::size_t trailer_lines_ = 0;
  bool over_limit_ = false;
  const char* error_ = "";
};

}  // namespace tallowby::proxy::raw_client
