#include "proxy/content_encoding.hpp"

#include <brotli/decode.h>
#include <fmt/format.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "core/log.hpp"
#include "core/unicode.hpp"

namespace tallowby::proxy {
namespace {

constexpr std::string_view kTarget = "tallowby_lib::proxy::content_encoding";

std::string_view trim_ws(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && ws(s.front())) {
    s.remove_prefix(1);
  }
  while (!s.empty() && ws(s.back())) {
    s.remove_suffix(1);
  }
  return s;
}

std::vector<std::string_view> tokens_of(std::string_view header) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= header.size()) {
    std::size_t comma = header.find(',', start);
    if (comma == std::string_view::npos) {
      comma = header.size();
    }
    std::string_view piece = trim_ws(header.substr(start, comma - start));
    if (!piece.empty() && piece != "identity") {
      out.push_back(piece);
    }
    start = comma + 1;
  }
  return out;
}

bool supported(std::string_view t) {
  return t == "br" || t == "zstd" || t == "zst" || t == "gzip" || t == "x-gzip" || t == "deflate";
}

ContentDecodeError io_error(std::string text) {
  return ContentDecodeError{ContentDecodeError::Kind::Io, std::move(text), 0};
}

// zlib-family decoding; window_bits selects gzip (31), zlib (15) or raw deflate (-15).
DecodeOutcome inflate_all(std::string_view in, int window_bits, std::uint64_t read_limit,
                          std::uint64_t limit) {
  z_stream zs{};
  if (inflateInit2(&zs, window_bits) != Z_OK) {
    return std::unexpected(io_error("inflate init failed"));
  }
  std::string out;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  char buf[32 * 1024];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END && !(rc == Z_BUF_ERROR && zs.avail_in > 0)) {
      std::string msg = zs.msg != nullptr ? zs.msg : "corrupt deflate stream";
      if (rc == Z_BUF_ERROR) {
        msg = "unexpected end of file";
      }
      inflateEnd(&zs);
      return std::unexpected(io_error(msg));
    }
    out.append(buf, sizeof buf - zs.avail_out);
    if (out.size() >= read_limit && out.size() > limit) {
      inflateEnd(&zs);
      return std::unexpected(ContentDecodeError{ContentDecodeError::Kind::TooLarge, {}, limit});
    }
    if (rc != Z_STREAM_END && zs.avail_in == 0 && zs.avail_out != 0) {
      inflateEnd(&zs);
      return std::unexpected(io_error("unexpected end of file"));
    }
  }
  inflateEnd(&zs);
  return out;
}

DecodeOutcome brotli_all(std::string_view in, std::uint64_t limit) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (st == nullptr) {
    return std::unexpected(io_error("brotli decoder init failed"));
  }
  std::string out;
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(in.data());
  std::size_t avail_in = in.size();
  std::uint8_t buf[4096];
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (true) {
    std::uint8_t* next_out = buf;
    std::size_t avail_out = sizeof buf;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
    if (out.size() > limit) {
      BrotliDecoderDestroyInstance(st);
      return std::unexpected(ContentDecodeError{ContentDecodeError::Kind::TooLarge, {}, limit});
    }
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      break;
    }
    if (r == BROTLI_DECODER_RESULT_ERROR) {
      std::string msg = BrotliDecoderErrorString(BrotliDecoderGetErrorCode(st));
      BrotliDecoderDestroyInstance(st);
      return std::unexpected(io_error(msg));
    }
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
      BrotliDecoderDestroyInstance(st);
      return std::unexpected(io_error("unexpected end of file"));
    }
  }
  BrotliDecoderDestroyInstance(st);
  return out;
}

DecodeOutcome zstd_all(std::string_view in, std::uint64_t limit) {
  ZSTD_DStream* ds = ZSTD_createDStream();
  if (ds == nullptr) {
    return std::unexpected(io_error("zstd decoder init failed"));
  }
  std::string out;
  ZSTD_inBuffer input{in.data(), in.size(), 0};
  std::vector<char> buf(ZSTD_DStreamOutSize());
  std::size_t last = 1;
  while (input.pos < input.size || last != 0) {
    ZSTD_outBuffer output{buf.data(), buf.size(), 0};
    last = ZSTD_decompressStream(ds, &output, &input);
    if (ZSTD_isError(last)) {
      std::string msg = ZSTD_getErrorName(last);
      ZSTD_freeDStream(ds);
      return std::unexpected(io_error(msg));
    }
    out.append(buf.data(), output.pos);
    if (out.size() > limit) {
      ZSTD_freeDStream(ds);
      return std::unexpected(ContentDecodeError{ContentDecodeError::Kind::TooLarge, {}, limit});
    }
    if (input.pos == input.size && output.pos == 0 && last != 0) {
      ZSTD_freeDStream(ds);
      return std::unexpected(io_error("incomplete zstd frame"));
    }
  }
  ZSTD_freeDStream(ds);
  return out;
}

DecodeOutcome decode_step(std::string_view token, std::string_view in, std::uint64_t limit) {
  const std::uint64_t read_limit =
      limit == std::numeric_limits<std::uint64_t>::max() ? limit : limit + 1;
  if (token == "br") {
    return brotli_all(in, limit);
  }
  if (token == "zstd" || token == "zst") {
    return zstd_all(in, limit);
  }
  if (token == "gzip" || token == "x-gzip") {
    return inflate_all(in, 16 + MAX_WBITS, read_limit, limit);
  }
  auto zlib = inflate_all(in, MAX_WBITS, read_limit, limit);
  if (zlib) {
    return zlib;
  }
  TLOG_DEBUG(kTarget, "deflate 按 zlib 解压失败（{}），回退 raw deflate", zlib.error().display());
  return inflate_all(in, -MAX_WBITS, read_limit, limit);
}

}  // namespace

std::string ContentDecodeError::display() const {
  if (kind == Kind::TooLarge) {
    return fmt::format("解压输出超过上限 {} 字节", limit);
  }
  return text;
}

std::optional<std::string> content_encoding_of(const HeaderList& headers) {
  std::string joined;
  for (std::string_view v : header_values(headers, "content-encoding")) {
    const bool ok = std::ranges::all_of(v, [](char c) {
      auto u = static_cast<unsigned char>(c);
      return u == '\t' || (u >= 0x20 && u <= 0x7E);
    });
    if (!ok) {
      continue;
    }
    std::string_view t = trim_ws(v);
    if (t.empty()) {
      continue;
    }
    if (!joined.empty()) {
      joined += ", ";
    }
    joined += t;
  }
  joined = core::ascii_lower(joined);
  if (tokens_of(joined).empty()) {
    return std::nullopt;
  }
  return joined;
}

bool is_supported_content_encoding(std::string_view header) {
  auto tokens = tokens_of(header);
  return !tokens.empty() && std::ranges::all_of(tokens, supported);
}

std::optional<DecodeOutcome> decode_content_encoding(std::string_view header, std::string_view body,
                                                     std::uint64_t limit) {
  auto tokens = tokens_of(header);
  if (tokens.empty()) {
    return std::nullopt;
  }
  if (!std::ranges::all_of(tokens, supported)) {
    TLOG_WARN(kTarget, "不支持的 content-encoding: {}，跳过解压", header);
    return std::nullopt;
  }
  std::string current;
  bool first = true;
  for (auto it = tokens.rbegin(); it != tokens.rend(); ++it) {
    auto step = decode_step(*it, first ? body : std::string_view(current), limit);
    if (!step) {
      return DecodeOutcome(std::unexpected(std::move(step.error())));
    }
    current = std::move(*step);
    first = false;
  }
  return DecodeOutcome(std::move(current));
}

}  // namespace tallowby::proxy
