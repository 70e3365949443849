#pragma once
// Compressors for building encoded test bodies.

#include <zlib.h>

#include <string>
#include <string_view>

namespace tallowby::proxy::testing {

// window_bits: 31 gzip, 15 zlib, -15 raw deflate.
inline std::string zlib_family(std::string_view in, int window_bits) {
  z_stream zs{};
  deflateInit2(&zs, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, in.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}
inline std::string gzip(std::string_view in) { return zlib_family(in, 31); }

}  // namespace tallowby::proxy::testing
