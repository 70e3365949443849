#include "services/speedtest/speedtest.hpp"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/unicode.hpp"
#include "proxy/http_client.hpp"
#include "services/tools_install/join_all.hpp"

namespace tallowby::services::speedtest {
namespace {

EndpointLatency failed(std::string url, std::string error) {
  EndpointLatency out;
  out.url = std::move(url);
  out.error = std::move(error);
  return out;
}

}  // namespace

// A named namespace: a class or coroutine frame of this file holds the type, and g++ asks
// a field's type to have linkage wherever the file is not the unit's main file.
namespace speedtest_detail {

struct Probe {
  std::size_t position = 0;
  std::string url;  // trimmed text, as reported
  std::string target;  // the parsed URL in its normalised form, as sent
};

}  // namespace speedtest_detail

namespace {

using speedtest_detail::Probe;

std::string failure_text(const tallowby::proxy::SendError& e) {
  switch (e.failure) {
    case tallowby::proxy::SendFailure::Timeout:
    case tallowby::proxy::SendFailure::HeadDeadline:
      return "请求超时";
    case tallowby::proxy::SendFailure::ConnectionRefused:
    case tallowby::proxy::SendFailure::Connect:
      return "连接失败";
    default:
      return e.text;
  }
}

awaitable<EndpointLatency> probe_endpoint(std::shared_ptr<tallowby::proxy::HttpClient> client, Probe probe,
                                          std::chrono::seconds timeout) {
  EndpointLatency out;
  out.url = probe.url;
  tallowby::proxy::HttpClientRequest warm{.method = "GET", .url = probe.target, .timeout = timeout};
  {
    auto discarded = co_await client->send(std::move(warm));
    (void)discarded;  // the outcome of the warm-up is not reported, and its body is not read
  }
  const auto start = std::chrono::steady_clock::now();
  tallowby::proxy::HttpClientRequest timed{.method = "GET", .url = probe.target, .timeout = timeout};
  auto answer = co_await client->send(std::move(timed));
  if (answer) {
    out.latency = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                              start)
            .count());
    out.status = answer->status;
  } else {
    out.error = failure_text(answer.error());
  }
  co_return out;
}

}  // namespace

json::Value EndpointLatency::to_json() const {
  json::Value out = json::Value::object();
  out["url"] = url;
  out["latency"] = latency ? json::Value(*latency) : json::Value(nullptr);
  out["status"] = status ? json::Value(*status) : json::Value(nullptr);
  out["error"] = error ? json::Value(*error) : json::Value(nullptr);
  return out;
}

std::chrono::seconds clamp_timeout(std::optional<std::uint64_t> timeout_secs) {
  if (!timeout_secs) {
    return std::chrono::seconds(8);
  }
  return std::chrono::seconds(std::clamp<std::uint64_t>(*timeout_secs, 2, 30));
}

awaitable<std::vector<EndpointLatency>> test_endpoints(ClientForUrl client_for,
                                                       std::vector<std::string> urls,
                                                       std::optional<std::uint64_t> timeout_secs) {
  std::vector<EndpointLatency> slots(urls.size());
  std::vector<Probe> probes;
  for (std::size_t i = 0; i < urls.size(); ++i) {
    const std::string_view trimmed = core::trim_white_space(urls[i]);
    if (trimmed.empty()) {
      slots[i] = failed(urls[i], "URL 不能为空");
      continue;
    }
    auto parsed = boost::urls::parse_absolute_uri(trimmed);
    if (!parsed) {
      slots[i] = failed(std::string(trimmed), fmt::format("URL 无效: {}", parsed.error().message()));
      continue;
    }
    // Only http and https reach the client: the client library also speaks file, FTP and
    // other protocols, which an endpoint list must not be able to touch.
    const auto scheme = parsed->scheme_id();
    if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) {
      slots[i] = failed(std::string(trimmed), fmt::format("不支持的 URL 协议: {}", parsed->scheme()));
      continue;
    }
    std::string target(parsed->buffer());
    if (parsed->has_authority() && parsed->encoded_path().empty()) {
      target = fmt::format("{}://{}/", parsed->scheme(), parsed->encoded_authority());
      if (parsed->has_query()) {
        target += "?" + std::string(parsed->encoded_query());
      }
    }
    probes.push_back({.position = i, .url = std::string(trimmed), .target = std::move(target)});
  }
  if (probes.empty()) {
    co_return slots;
  }
  const auto timeout = clamp_timeout(timeout_secs);
  std::vector<awaitable<EndpointLatency>> tasks;
  tasks.reserve(probes.size());
  for (const auto& p : probes) {
    tasks.push_back(probe_endpoint(client_for(p.url), p, timeout));
  }
  auto records = co_await tools_install::join_all(std::move(tasks));
  for (std::size_t k = 0; k < probes.size(); ++k) {
    slots[probes[k].position] = std::move(records[k]);
  }
  co_return slots;
}

}  // namespace tallowby::services::speedtest
