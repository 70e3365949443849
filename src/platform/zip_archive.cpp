#include "platform/zip_archive.hpp"

#include <sys/stat.h>
#include <zip.h>

namespace tallowby::platform {

namespace {

AppError zip_failure(zip_error_t* err) { return AppError::message(zip_error_strerror(err)); }

AppError archive_failure(zip_t* za) { return zip_failure(zip_get_error(za)); }

}  // namespace

struct ZipArchive::Impl {
  zip_t* za = nullptr;
  ~Impl() {
    if (za != nullptr) {
      zip_discard(za);
    }
  }
};

Result<ZipArchive> ZipArchive::open(std::string_view data) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(data.data(), data.size(), 0, &err);
  if (src == nullptr) {
    auto e = zip_failure(&err);
    zip_error_fini(&err);
    return fail(std::move(e));
  }
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err);
  if (za == nullptr) {
    zip_source_free(src);
    auto e = zip_failure(&err);
    zip_error_fini(&err);
    return fail(std::move(e));
  }
  zip_error_fini(&err);
  auto* impl = new Impl;
  impl->za = za;
  return ZipArchive(impl);
}

ZipArchive::ZipArchive(ZipArchive&& o) noexcept : impl_(std::exchange(o.impl_, nullptr)) {}
ZipArchive& ZipArchive::operator=(ZipArchive&& o) noexcept {
  if (this != &o) {
    delete impl_;
    impl_ = std::exchange(o.impl_, nullptr);
  }
  return *this;
}
ZipArchive::~ZipArchive() { delete impl_; }

namespace {

ZipEntryInfo info_of(zip_t* za, zip_uint64_t index, const zip_stat_t& st) {
  ZipEntryInfo info;
  info.name = st.name != nullptr ? st.name : "";
  info.size = (st.valid & ZIP_STAT_SIZE) != 0 ? st.size : 0;
  bool folder = !info.name.empty() && info.name.back() == '/';
  bool link = false;
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attributes) == 0 &&
      opsys == ZIP_OPSYS_UNIX) {
    const mode_t mode = static_cast<mode_t>(attributes >> 16);
    if (mode != 0) {
      link = S_ISLNK(mode);
      folder = folder || S_ISDIR(mode);
    }
  }
  info.regular = !folder && !link;
  return info;
}

}  // namespace

std::vector<ZipEntryInfo> ZipArchive::entries() const {
  std::vector<ZipEntryInfo> out;
  const zip_int64_t n = zip_get_num_entries(impl_->za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    if (zip_stat_index(impl_->za, static_cast<zip_uint64_t>(i), 0, &st) == 0) {
      out.push_back(info_of(impl_->za, static_cast<zip_uint64_t>(i), st));
    }
  }
  return out;
}

Result<ZipEntryInfo> ZipArchive::stat(std::string_view name) const {
  const std::string key(name);
  const zip_int64_t index = zip_name_locate(impl_->za, key.c_str(), 0);
  if (index < 0) {
    return fail(archive_failure(impl_->za));
  }
  zip_stat_t st;
  if (zip_stat_index(impl_->za, static_cast<zip_uint64_t>(index), 0, &st) != 0) {
    return fail(archive_failure(impl_->za));
  }
  return info_of(impl_->za, static_cast<zip_uint64_t>(index), st);
}

Result<std::string> ZipArchive::read(std::string_view name, std::uint64_t limit) const {
  const std::string key(name);
  zip_file_t* f = zip_fopen(impl_->za, key.c_str(), 0);
  if (f == nullptr) {
    return fail(archive_failure(impl_->za));
  }
  std::string out;
  char buf[64 * 1024];
  while (out.size() < limit) {
    const auto want =
        static_cast<zip_uint64_t>(std::min<std::uint64_t>(sizeof(buf), limit - out.size()));
    const zip_int64_t got = zip_fread(f, buf, want);
    if (got < 0) {
      auto e = zip_failure(zip_file_get_error(f));
      zip_fclose(f);
      return fail(std::move(e));
    }
    if (got == 0) {
      break;
    }
    out.append(buf, static_cast<std::size_t>(got));
  }
  zip_fclose(f);
  return out;
}

Result<std::string> build_zip(const std::vector<std::pair<std::string, std::string>>& files,
                              const ZipBuildOptions& options) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (out == nullptr) {
    return fail(zip_failure(&err));
  }
  zip_source_keep(out);
  zip_t* za = zip_open_from_source(out, ZIP_TRUNCATE, &err);
  if (za == nullptr) {
    zip_source_free(out);
    return fail(zip_failure(&err));
  }
  // DOS date 1980-01-01 (day 1, month 1, year 0), time 00:00:00.
  constexpr zip_uint16_t kDosDate1980 = (1 << 5) | 1;
  for (const auto& [name, bytes] : files) {
    zip_int64_t index = -1;
    zip_source_t* s = nullptr;
    if (!name.empty() && name.back() == '/') {
      index = zip_dir_add(za, name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      s = zip_source_buffer(za, bytes.data(), bytes.size(), 0);
      index = s == nullptr ? -1 : zip_file_add(za, name.c_str(), s, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
      if (index >= 0) {
        s = nullptr;  // the archive owns it now
        zip_set_file_compression(za, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0);
      }
    }
    if (index >= 0 && options.fixed_time &&
        zip_file_set_dostime(za, static_cast<zip_uint64_t>(index), 0, kDosDate1980, 0) != 0) {
      index = -1;
    }
    if (index < 0) {
      auto e = archive_failure(za);
      zip_source_free(s);
      zip_discard(za);
      zip_source_free(out);
      return fail(std::move(e));
    }
  }
  if (zip_close(za) != 0) {
    auto e = archive_failure(za);
    zip_discard(za);
    zip_source_free(out);
    return fail(std::move(e));
  }
  std::string data;
  if (files.empty()) {
    // libzip writes nothing for an archive without entries; readers expect at least the end
    // of the central directory, so an empty archive is that record alone.
    zip_source_free(out);
    std::string empty(22, '\0');
    empty.replace(0, 4, "PK\x05\x06", 4);
    return empty;
  }
  if (zip_source_open(out) == 0) {
    zip_stat_t st;
    zip_source_stat(out, &st);
    data.resize(st.size);
    zip_source_read(out, data.data(), st.size);
    zip_source_close(out);
  }
  zip_source_free(out);
  return data;
}

}  // namespace tallowby::platform
