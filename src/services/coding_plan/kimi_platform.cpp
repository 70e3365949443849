#include "services/coding_plan/kimi_platform.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/fs.hpp"
#include "core/unicode.hpp"
#include "core/uuid.hpp"
#include "core/version.hpp"
#include "proxy/upstream_body.hpp"

namespace tallowby::services::coding_plan {

namespace {

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !core::is_valid_utf8(v)) {
    return std::nullopt;
  }
  return std::string(v);
}

}  // namespace

std::string kimi_device_name(const std::optional<std::string>& computername,
                             const std::optional<std::string>& hostname) {
  const std::string raw = computername ? *computername : hostname ? *hostname : "Unknown";
  std::string kept;
  for (char c : raw) {
    if (c >= 32 && c <= 126 && kept.size() < 128) {
      kept.push_back(c);
    }
  }
  return kept.empty() ? std::string("Unknown") : kept;
}

std::string kimi_device_name_from_env() {
  return kimi_device_name(env_text("COMPUTERNAME"), env_text("HOSTNAME"));
}

std::string_view kimi_os_version() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "macos";
#else
  return "linux";
#endif
}

std::string_view kimi_device_model() {
#if defined(__x86_64__) || defined(_M_X64)
#define TALLOWBY_KIMI_ARCH "x86_64"
#elif defined(__aarch64__) || defined(_M_ARM64)
#define TALLOWBY_KIMI_ARCH "aarch64"
#else
#define TALLOWBY_KIMI_ARCH "unknown"
#endif
#if defined(_WIN32)
  return "windows " TALLOWBY_KIMI_ARCH;
#elif defined(__APPLE__)
  return "macos " TALLOWBY_KIMI_ARCH;
#else
  return "linux " TALLOWBY_KIMI_ARCH;
#endif
#undef TALLOWBY_KIMI_ARCH
}

std::expected<tallowby::proxy::HttpClientRequest, std::string> kimi_platform_headers(
    tallowby::proxy::HttpClientRequest request, std::string_view device_id) {
  if (!tallowby::proxy::is_visible_header_value(device_id)) {
    return std::unexpected(std::string("invalid header: X-Msh-Device-Id"));
  }
  const std::string version = core::kAppVersion;
  request.timeout = kKimiAccountTimeout;
  request.headers.push_back({"Accept", "application/json"});
  request.headers.push_back({"User-Agent", "tallowby/" + version});
  request.headers.push_back({"X-Msh-Platform", "kimi_code_cli"});
  request.headers.push_back({"X-Msh-Version", version});
  request.headers.push_back({"X-Msh-Device-Id", std::string(device_id)});
  request.headers.push_back({"X-Msh-Device-Name", kimi_device_name_from_env()});
  request.headers.push_back({"X-Msh-Device-Model", std::string(kimi_device_model())});
  request.headers.push_back({"X-Msh-Os-Version", std::string(kimi_os_version())});
  return request;
}

std::expected<std::string, std::string> create_kimi_device_id(const std::filesystem::path& path) {
  std::string id = core::random_uuid_v4();
  if (auto written = core::fs::write_file_atomic(path, id); !written) {
    return std::unexpected(written.error().display());
  }
  return id;
}

std::expected<std::string, std::string> read_kimi_device_id(const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / "device_id";
  std::error_code dir_ec;
  if (std::filesystem::is_directory(path, dir_ec)) {
    return std::unexpected(
        fmt::format("Cannot read Kimi device identity: {}", std::strerror(EISDIR)));
  }
  auto read = core::fs::read_file_bytes(path);
  if (!read) {
    if (read.error() == std::errc::no_such_file_or_directory) {
      return create_kimi_device_id(path);
    }
    return std::unexpected(fmt::format("Cannot read Kimi device identity: {}",
                                       AppError::io(path.string(), read.error()).display()));
  }
  const std::string content = std::move(*read);
  if (!core::is_valid_utf8(content)) {
    return std::unexpected(
        std::string("Cannot read Kimi device identity: stream did not contain valid UTF-8"));
  }
  const std::string_view id = core::trim_white_space(content);
  if (id.empty()) {
    return create_kimi_device_id(path);
  }
  return std::string(id);
}

}  // namespace tallowby::services::coding_plan
