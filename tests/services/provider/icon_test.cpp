// The custom-icon check: only a small PNG, in canonical base64 of the standard alphabet, that
// decodes to its end.

#include "services/provider/icon.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include "models/base64_text.hpp"

namespace tallowby::services::provider {
namespace {

// A real PNG of the given size (RGBA, every pixel opaque red).
std::string png_bytes(png_uint_32 width, png_uint_32 height) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t n) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<char*>(data), n);
      },
      nullptr);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<png_byte> row(width * 4);
  for (png_uint_32 x = 0; x < width; ++x) {
    row[x * 4] = 255;
    row[x * 4 + 3] = 255;
  }
  for (png_uint_32 y = 0; y < height; ++y) {
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::string data_url(const std::string& bytes) {
  return std::string(kPngDataUrlPrefix) + models::base64_encode(bytes);
}

TEST(IconCheck, Cases) {
  const std::string small = png_bytes(16, 16);
  std::string truncated = small.substr(0, small.size() - 12);  // no end chunk
  std::string bad_crc = small;
  bad_crc[bad_crc.size() / 2] ^= 0x5a;
  // A PNG whose length is no multiple of 3 ends its base64 in padding.
  std::string padded_png;
  for (png_uint_32 side = 2; padded_png.size() % 3 == 0; ++side) {
    padded_png = png_bytes(side, side);
  }
  std::string unpadded = data_url(padded_png);
  while (unpadded.back() == '=') {
    unpadded.pop_back();
  }
  const std::string jpeg = "\xff\xd8\xff\xe0" + std::string(40, '\0');
  std::string wrapped = data_url(small);
  wrapped.insert(40, "\n");
  struct Case {
    const char* name;
    std::string url;
    bool valid;
  };
  const Case cases[] = {
      {"16x16", data_url(small), true},
      {"1x1", data_url(png_bytes(1, 1)), true},
      {"256x256", data_url(png_bytes(256, 256)), true},
      {"257x10", data_url(png_bytes(257, 10)), false},
      {"10x257", data_url(png_bytes(10, 257)), false},
      {"jpeg bytes in a png url", data_url(jpeg), false},
      {"jpeg data url", "data:image/jpeg;base64," + models::base64_encode(jpeg), false},
      {"png bytes under another type", "data:image/gif;base64," + models::base64_encode(small),
       false},
      {"missing padding", unpadded, false},
      {"line break in base64", wrapped, false},
      {"truncated stream", data_url(truncated), false},
      {"damaged chunk", data_url(bad_crc), false},
      {"prefix only", std::string(kPngDataUrlPrefix), false},
      {"longer than 64 KiB", data_url(small) + std::string(kMaxIconDataUrlBytes, 'A'), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validate_icon_data(c.url), c.valid) << c.name;
  }
}

TEST(IconCheck, ProviderIconOnlyChecksDataUrls) {
  EXPECT_TRUE(validate_provider_icon(std::nullopt));
  EXPECT_TRUE(validate_provider_icon("openai"));
  EXPECT_TRUE(validate_provider_icon("data"));
  EXPECT_TRUE(validate_provider_icon(data_url(png_bytes(2, 2))));
  auto refused = validate_provider_icon("data:text/plain;base64,aGk=");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().key, "provider.icon.invalid");
  EXPECT_EQ(refused.error().en, "The custom icon is invalid, please upload it again");
}

}  // namespace
}  // namespace tallowby::services::provider
