#include "services/provider/icon.hpp"

#include <png.h>

#include <cstdlib>
#include <cstring>

#include "models/base64_text.hpp"

namespace tallowby::services::provider {
namespace {

// Every allocation of one decode, the output buffer included, is charged against the limit;
// libpng fails the decode when an allocation is refused.
struct Budget {
  std::size_t used = 0;
};

constexpr std::size_t kAllocHeader = alignof(std::max_align_t);

png_voidp budget_malloc(png_structp png, png_alloc_size_t size) {
  auto* budget = static_cast<Budget*>(png_get_mem_ptr(png));
  if (size > kIconDecoderMemoryLimit - budget->used) {
    return nullptr;
  }
  auto* block = static_cast<unsigned char*>(std::malloc(size + kAllocHeader));
  if (block == nullptr) {
    return nullptr;
  }
  std::memcpy(block, &size, sizeof(size));
  budget->used += size;
  return block + kAllocHeader;
}

void budget_free(png_structp png, png_voidp ptr) {
  if (ptr == nullptr) {
    return;
  }
  auto* budget = static_cast<Budget*>(png_get_mem_ptr(png));
  unsigned char* block = static_cast<unsigned char*>(ptr) - kAllocHeader;
  png_alloc_size_t size = 0;
  std::memcpy(&size, block, sizeof(size));
  budget->used -= size;
  std::free(block);
}

struct MemoryReader {
  const unsigned char* data;
  std::size_t size;
  std::size_t pos;
};

void read_bytes(png_structp png, png_bytep out, png_size_t length) {
  auto* reader = static_cast<MemoryReader*>(png_get_io_ptr(png));
  if (length > reader->size - reader->pos) {
    png_error(png, "read past the end of the data");
  }
  std::memcpy(out, reader->data + reader->pos, length);
  reader->pos += length;
}

[[noreturn]] void on_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void on_warning(png_structp, png_const_charp) {}

// What the decode holds that the failure path must give back.
struct Held {
  png_bytep image = nullptr;
  png_bytepp rows = nullptr;
};

// Only plain C state lives across setjmp here; the caller's objects stay outside.
bool decode(png_structp png, png_infop info, MemoryReader* reader, Held* held) {
  if (setjmp(png_jmpbuf(png))) {
    return false;
  }
  png_set_read_fn(png, reader, read_bytes);
  png_set_user_limits(png, kMaxIconSide, kMaxIconSide);
  png_read_info(png, info);
  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  if (width < 1 || height < 1 || width > kMaxIconSide || height > kMaxIconSide) {
    return false;
  }
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const png_size_t row_bytes = png_get_rowbytes(png, info);
  held->image = static_cast<png_bytep>(png_malloc(png, row_bytes * height));
  held->rows = static_cast<png_bytepp>(png_malloc(png, sizeof(png_bytep) * height));
  for (png_uint_32 y = 0; y < height; ++y) {
    held->rows[y] = held->image + y * row_bytes;
  }
  png_read_image(png, held->rows);
  png_read_end(png, nullptr);
  return true;
}

bool decodes_as_small_png(const std::string& bytes) {
  constexpr std::size_t kSignature = 8;
  if (bytes.size() < kSignature ||
      png_sig_cmp(reinterpret_cast<png_const_bytep>(bytes.data()), 0, kSignature) != 0) {
    return false;
  }
  Budget budget;
  png_structp png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, nullptr, on_error, on_warning,
                                             &budget, budget_malloc, budget_free);
  if (png == nullptr) {
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return false;
  }
  MemoryReader reader{reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), 0};
  Held held;
  const bool ok = decode(png, info, &reader, &held);
  png_free(png, held.rows);
  png_free(png, held.image);
  png_destroy_read_struct(&png, &info, nullptr);
  return ok;
}

}  // namespace

bool validate_icon_data(std::string_view data_url) {
  if (data_url.size() < kPngDataUrlPrefix.size() || data_url.size() > kMaxIconDataUrlBytes ||
      !data_url.starts_with(kPngDataUrlPrefix)) {
    return false;
  }
  auto bytes = models::base64_decode(data_url.substr(kPngDataUrlPrefix.size()));
  return bytes && decodes_as_small_png(*bytes);
}

Status validate_provider_icon(const std::optional<std::string>& icon) {
  if (!icon || icon->size() < 5 || !icon->starts_with("data:")) {
    return {};
  }
  if (validate_icon_data(*icon)) {
    return {};
  }
  return fail(AppError::localized("provider.icon.invalid", "自定义图标无效，请重新上传",
                                  "The custom icon is invalid, please upload it again"));
}

}  // namespace tallowby::services::provider
