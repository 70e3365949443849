/*
 * Fetches image bytes for a session from one of two places. Inline images are read through their
 * content reference and decoded from base64, with or without a "data:" header. Local files must
 * have an absolute path and a listed extension, and must resolve to a place below one of the
 * session's permitted directories. The project directory is tried last, because finding it can
 * mean scanning the provider's sessions; a found one is kept in a cache shared between threads.
 */
#include "session_manager/image.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <mutex>

#include "core/fs.hpp"
#include "models/base64_text.hpp"
#include "session_manager/content.hpp"
#include "session_manager/registry.hpp"
#include "session_manager/text.hpp"

namespace tallowby::session_manager {

namespace fs = std::filesystem;

namespace {

// The base64 form of 20 MiB (20,971,520 bytes) has 27,962,028 characters, just under this bound.
constexpr std::size_t kMaxInlineChars = 27962032;
constexpr std::string_view kImageTooLarge = "图片超过 20MB，无法预览";
constexpr std::string_view kBadData = "图片数据格式无效";

AppError image_text_error(std::string_view t) { return AppError::message(std::string(t)); }

// Both sides are canonical paths here.
bool image_is_below(const fs::path& base, const fs::path& p) { return core::fs::is_path_within(base, p); }

Result<std::string> decode_inline(std::string_view text) {
  std::string_view payload = text;
  if (text.starts_with("data:")) {
    const auto comma = text.find(',');
    if (comma == std::string_view::npos) {
      return fail(image_text_error(kBadData));
    }
    payload = text.substr(comma + 1);
  }
  // Checked before decoding, so oversized text costs no decode. White space still counts here.
  if (payload.size() > kMaxInlineChars) {
    return fail(image_text_error(kImageTooLarge));
  }
  // Unbroken base64 decodes at the first try. Only a failure pays for a copy without white space,
  // which rescues data wrapped over several lines.
  auto bytes = models::base64_decode(trim_white_space(payload));
  if (!bytes) {
    std::string compact;
    std::copy_if(payload.begin(), payload.end(), std::back_inserter(compact), [](char c) {
      return c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r';
    });
    bytes = models::base64_decode(compact);
  }
  if (!bytes) {
    return fail(image_text_error(kBadData));
  }
  // The character bound alone is not exact: 27,962,032 characters can decode to 20,971,524 bytes,
  // four over the limit.
  if (bytes->size() > kMaxImageBytes) {
    return fail(image_text_error(kImageTooLarge));
  }
  return std::move(*bytes);
}

// "%20" becomes a space, while an incomplete or non-hex sequence such as "%4" at the end or "%zz"
// is copied as it stands.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The session's project directory, found once per session by listing the tool's sessions.
std::optional<fs::path> project_dir(const SessionRegistry& registry, const ContentSource& source) {
  static std::mutex mutex;
  static std::map<std::pair<std::string, std::string>, fs::path> cache;  // guarded by `mutex`
  const auto key = std::pair{source.provider_id, source.source_path};
  {
    // The lock covers the lookup but not the scan below, so a slow scan does not block other
    // threads. Two threads may scan for the same key; emplace then keeps the first result.
    // Failures are not cached and are tried again.
    std::lock_guard lock(mutex);
    if (auto it = cache.find(key); it != cache.end()) {
      return it->second;
    }
  }
  for (const auto& e : registry.table()) {
    if (e.id != source.provider_id || !e.scan) {
      continue;
    }
    bool incomplete = false;
    for (const auto& s : e.scan(incomplete)) {
      if (s.source_path != source.source_path || !s.project_dir) {
        continue;
      }
      std::error_code ec;
      auto dir = fs::canonical(*s.project_dir, ec);
      if (!ec && fs::is_directory(dir, ec)) {
        std::lock_guard lock(mutex);
        cache.emplace(key, dir);
        return dir;
      }
    }
  }
  return std::nullopt;
}

Result<std::string> read_local_image(const SessionRegistry& registry, const ContentSource& source,
                                     std::string_view text) {
  fs::path path;
  if (text.starts_with("file://")) {
    auto rest = text.substr(7);
    // Drops nine characters, not ten, to keep the slash: "localhost/a.png" becomes "/a.png".
    // Another host name leaves no leading slash and is refused.
    if (rest.starts_with("localhost/")) {
      rest.remove_prefix(9);
    }
    if (!rest.starts_with('/')) {
      return fail(image_text_error("图片路径无效"));
    }
    path = percent_decode(rest);
  } else {
    // A plain path is taken literally, so "%20" in it remains part of the file name.
    path = std::string(text);
  }
  if (!path.is_absolute()) {
    return fail(image_text_error("图片路径无效"));
  }
  auto ext = ascii_lower(path.extension().string());
  if (ext == ".svg") {
    return fail(image_text_error("SVG 图片不直接显示"));
  }
  static constexpr std::string_view kExts[] = {".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp"};
  if (std::find(std::begin(kExts), std::end(kExts), ext) == std::end(kExts)) {
    return fail(image_text_error("不支持的图片格式"));
  }
  std::error_code ec;
  // Resolves symbolic links and "..", so the directory test judges where the file really lies. It
  // also fails for a missing file.
  const auto canon = fs::canonical(path, ec);
  if (ec) {
    return fail(image_text_error("图片文件不存在"));
  }
  std::vector<fs::path> allowed;
  if (const auto* f = std::get_if<FileSource>(&source.kind)) {
    allowed.push_back(f->root);
    if (auto side = sidecar_directory(source)) {
      allowed.push_back(std::move(*side));
    }
  }
  for (const auto& e : registry.table()) {
    if (e.id == source.provider_id && e.image_dirs) {
      for (auto& dir : e.image_dirs()) {
        allowed.push_back(std::move(dir));
      }
    }
  }
  bool inside = false;
  for (const auto& dir : allowed) {
    // A directory that cannot be resolved is skipped and does not fail the request.
    auto c = fs::canonical(dir, ec);
    if (!ec && image_is_below(c, canon)) {
      inside = true;
    }
  }
  if (!inside) {
    auto project = project_dir(registry, source);
    if (!project || !image_is_below(*project, canon)) {
      return fail(image_text_error("图片不在会话项目或工具目录内，无法预览"));
    }
  }
  // Reads the resolved path, the same one the directory test accepted.
  return read_file_with_limit(canon, kMaxImageBytes, kImageTooLarge);
}

}  // namespace

Result<std::string> read_session_image(const SessionRegistry& registry, const ContentSource& source,
                                       const ImageRef& image) {
  if (const auto* in = std::get_if<InlineImage>(&image.source)) {
    const auto text = TRY(read_referenced_content(source, in->content));
    return decode_inline(text);
  }
  return read_local_image(registry, source, std::get<LocalFileImage>(image.source).path);
}

}  // namespace tallowby::session_manager
