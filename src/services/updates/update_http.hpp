#pragma once
// The update client: a libcurl client of its own for the manifest and the packages, apart from
// the program's shared clients and its global outbound proxy (only the system's proxy
// variables apply). Redirects are not followed; the system's trust roots, or a given CA file.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "core/result.hpp"

namespace tallowby::services::updates {

struct UpdateHttpClient {
  std::chrono::milliseconds connect_timeout{5'000};
  // The longest wait for the next piece of a response.
  std::chrono::milliseconds stall_timeout{18'000};
  // PEM trust roots in place of the system's; empty: the system's.
  std::string ca_file;
  // Set: a running transfer stops (the program is ending).
  const std::atomic<bool>* cancel = nullptr;
};

inline constexpr std::chrono::seconds kManifestTimeout{9};
inline constexpr std::chrono::seconds kPackageTimeout{300};
inline constexpr std::uint64_t kManifestLimit = 32'768;

// GET `url`; the body, or one of the fixed texts: "暂时连不上更新服务器", "更新服务器返回 HTTP {}",
// "更新文件大小异常", "更新下载中断", "更新文件超过大小限制". Blocking.
Result<std::string> fetch_limited(const UpdateHttpClient& client, const std::string& url,
                                  std::chrono::milliseconds total_timeout, std::uint64_t limit);

}  // namespace tallowby::services::updates
