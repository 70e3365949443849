#include "proxy/raw_client/chunked.hpp"

#include <algorithm>
#include <cstring>

#include "core/hex.hpp"

namespace tallowby::proxy::raw_client {
namespace {

constexpr std::size_t kExtensionLimit = 4096;

}  // namespace

bool ChunkedDecoder::line_text(std::string_view in, std::size_t& i, std::size_t& count,
                               std::size_t limit, const char* bare_lf, const char* too_long) {
  const char* start = in.data() + i;
  const auto* cr = static_cast<const char*>(std::memchr(start, '\r', in.size() - i));
  const std::size_t n = cr != nullptr ? static_cast<std::size_t>(cr - start) : in.size() - i;
  if (std::memchr(start, '\n', n) != nullptr) {
    return fail(bare_lf);
  }
  count += n;
  i += n;
  if (count > limit) {
    return fail(too_long);
  }
  if (cr == nullptr) {
    return false;
  }
  ++i;
  return true;
}

bool ChunkedDecoder::fail(const char* why) {
  state_ = State::Failed;
  error_ = why;
  return false;
}

bool ChunkedDecoder::fail_over_limit(const char* why) {
  over_limit_ = true;
  return fail(why);
}

ChunkedDecoder::Step ChunkedDecoder::decode(std::string_view in, char* out, std::size_t room) {
  Step step;
  std::size_t i = 0;
  const auto next_is = [&](char want, const char* why) {
    if (in[i] != want) return fail(why);
    ++i;
    return true;
  };
  while (i < in.size() && state_ != State::Done && state_ != State::Failed) {
    switch (state_) {
      case State::Size: {
        const char c = in[i];
        if (const int d = core::hex_digit_value(c); d >= 0) {
          if (size_ > (UINT64_MAX >> 4)) {
            fail("chunk size overflow");
            break;
          }
          size_ = size_ * 16 + static_cast<std::uint64_t>(d);
          ++digits_;
          ++i;
        } else if (digits_ == 0) {
          fail("bad chunk size");
        } else if (c == '\r') {
          state_ = State::SizeLf;
          ++i;
        } else if (c == ';' || c == ' ' || c == '\t') {
          state_ = State::Extension;
          line_ = 0;
          ++i;
        } else {
          fail("bad chunk size");
        }
        break;
      }
      case State::Extension:
        if (line_text(in, i, line_, kExtensionLimit, "bad chunk extension",
                      "chunk extension too long")) {
          state_ = State::SizeLf;
        }
        break;
      case State::SizeLf:
        if (next_is('\n', "bad chunk line end")) {
          state_ = size_ == 0 ? State::TrailerStart : State::Data;
          trailers_ = 0;
          trailer_lines_ = 0;
        }
        break;
      case State::Data: {
        if (step.produced == room) {  // the caller's room is full
          step.used = i;
          return step;
        }
        const std::size_t n = static_cast<std::size_t>(
            std::min<std::uint64_t>(size_, std::min(in.size() - i, room - step.produced)));
        std::memcpy(out + step.produced, in.data() + i, n);
        step.produced += n;
        size_ -= n;
        i += n;
        if (size_ == 0) state_ = State::DataCr;
        break;
      }
      case State::DataCr:
        if (next_is('\r', "bad chunk data end")) state_ = State::DataLf;
        break;
      case State::DataLf:
        if (next_is('\n', "bad chunk data end")) {
          state_ = State::Size;
          size_ = 0;
          digits_ = 0;
        }
        break;
      case State::TrailerStart:
        if (in[i] == '\r') {
          state_ = State::FinalLf;
          ++i;
        } else if (++trailer_lines_ > kTrailerLineLimit) {
          fail_over_limit("too many trailers");
        } else {
          state_ = State::Trailer;
        }
        break;
      case State::Trailer:
        if (line_text(in, i, trailers_, kTrailerLimit, "bad trailer line end",
                      "trailers too long")) {
          state_ = State::TrailerLf;
        } else if (trailers_ > kTrailerLimit) {
          over_limit_ = true;
        }
        break;
      case State::TrailerLf:
        if (next_is('\n', "bad trailer line end")) state_ = State::TrailerStart;
        break;
      case State::FinalLf:
        if (next_is('\n', "bad chunked body end")) state_ = State::Done;
        break;
      case State::Done:
      case State::Failed:
        break;
    }
  }
  step.used = i;
  return step;
}

}  // namespace tallowby::proxy::raw_client
