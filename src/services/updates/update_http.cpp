#include "services/updates/update_http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>

namespace tallowby::services::updates {

namespace {

struct Transfer {
  std::uint64_t limit = 0;
  std::string body;
  bool declared_too_long = false;
  bool grew_too_long = false;
  bool head_seen = false;
  long status = 0;
  CURL* easy = nullptr;
};

// Before the first body byte: the status and the declared length are known.
bool check_head(Transfer& t) {
  if (t.head_seen) {
    return true;
  }
  t.head_seen = true;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &t.status);
  if (t.status != 200) {
    return false;
  }
  curl_off_t declared = -1;
  if (curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) == CURLE_OK &&
      declared >= 0 && static_cast<std::uint64_t>(declared) > t.limit) {
    t.declared_too_long = true;
    return false;
  }
  return true;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  if (!check_head(t)) {
    return 0;
  }
  if (t.body.size() + len > t.limit) {
    t.grew_too_long = true;
    return 0;
  }
  t.body.append(data, len);
  return len;
}

AppError update_http_text(std::string t) { return AppError::message(std::move(t)); }

}  // namespace

Result<std::string> fetch_limited(const UpdateHttpClient& client, const std::string& url,
                                  std::chrono::milliseconds total_timeout, std::uint64_t limit) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    return fail(update_http_text("curl_easy_init failed"));
  }
  CURL* e = curl.get();
  Transfer t;
  t.limit = limit;
  t.easy = e;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https,http");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(client.connect_timeout.count()));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(total_timeout.count()));
  // A transfer that moves no byte for the stall time is cut.
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME,
                   static_cast<long>(std::max<long>(1, client.stall_timeout.count() / 1000)));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!client.ca_file.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, client.ca_file.c_str());
  }
  if (client.cancel != nullptr) {
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, client.cancel);
    curl_easy_setopt(
        e, CURLOPT_XFERINFOFUNCTION,
        +[](void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
          return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0;
        });
  }
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  const CURLcode rc = curl_easy_perform(e);
  if (!t.head_seen) {
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &t.status);
  }
  if (t.status == 0) {
    return fail(update_http_text("暂时连不上更新服务器"));
  }
  if (t.status != 200) {
    return fail(update_http_text(fmt::format("更新服务器返回 HTTP {}", t.status)));
  }
  if (!t.head_seen) {
    // An empty body: the declared length still counts.
    t.body.clear();
    if (!check_head(t)) {
      return fail(update_http_text("更新文件大小异常"));
    }
  }
  if (t.declared_too_long) {
    return fail(update_http_text("更新文件大小异常"));
  }
  if (t.grew_too_long) {
    return fail(update_http_text("更新文件超过大小限制"));
  }
  if (rc != CURLE_OK) {
    return fail(update_http_text("更新下载中断"));
  }
  return std::move(t.body);
}

}  // namespace tallowby::services::updates
