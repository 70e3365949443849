#include "proxy/upstream_pool.hpp"

#include <algorithm>
#include <charconv>

#include "core/log.hpp"
#include "core/unicode.hpp"

namespace tallowby::proxy {
namespace {

constexpr std::string_view kUpstreamPoolLog = "tallowby_lib::proxy::upstream_pool";

std::string_view upstream_pool_trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

template <class F>
void for_each_element(std::string_view value, F&& f) {
  std::size_t start = 0;
  while (true) {
    std::size_t comma = value.find(',', start);
    f(upstream_pool_trim(value.substr(start, comma == std::string_view::npos ? comma : comma - start)));
    if (comma == std::string_view::npos) return;
    start = comma + 1;
  }
}

std::string_view probe_reason(ProbeVerdict v) {
  switch (v) {
    case ProbeVerdict::Closed:
      return "closed by the upstream";
    case ProbeVerdict::PendingBytes:
      return "unexpected pending bytes";
    case ProbeVerdict::ReadError:
      return "read error";
    case ProbeVerdict::Idle:
      break;
  }
  return "";
}

}  // namespace

UpstreamPoolKey upstream_pool_key(std::string_view scheme, std::string_view host,
                                  std::optional<std::uint16_t> port,
                                  std::optional<std::string_view> proxy) {
  UpstreamPoolKey key;
  key.scheme = scheme.empty() ? "https" : std::string(scheme);
  key.host = std::string(host);
  key.port = port ? *port : (key.scheme == "https" ? 443 : 80);
  if (proxy) key.proxy = std::string(*proxy);
  return key;
}

bool UpstreamPool::expired(const Entry& e, PoolClock now) {
  if (now.mono - e.since.mono >= e.ttl) return true;
  // A wall clock that went backwards expires nothing.
  return now.wall >= e.since.wall && now.wall - e.since.wall >= e.ttl;
}

UpstreamPool::Conn UpstreamPool::checkout(const UpstreamPoolKey& key, PoolClock now,
                                          Discarded& discarded) {
  std::lock_guard lock(mu_);
  while (true) {
    auto it = idle_.find(key);
    if (it == idle_.end() || it->second.empty()) return nullptr;
    Entry e = std::move(it->second.back());
    it->second.pop_back();
    if (it->second.empty()) idle_.erase(it);
    --total_;
    std::string_view reason;
    if (expired(e, now)) {
      reason = "idle longer than the TTL";
    } else {
      ProbeVerdict v = e.conn->probe();
      if (v == ProbeVerdict::Idle) return std::move(e.conn);
      reason = probe_reason(v);
    }
    TLOG_DEBUG(kUpstreamPoolLog, "[UpstreamPool] idle upstream connection discarded: {}", reason);
    discarded.push_back(std::move(e.conn));
  }
}

void UpstreamPool::purge_locked(PoolClock now, Discarded& out) {
  for (auto it = idle_.begin(); it != idle_.end();) {
    auto& q = it->second;
    for (auto e = q.begin(); e != q.end();) {
      if (expired(*e, now)) {
        out.push_back(std::move(e->conn));
        e = q.erase(e);
        --total_;
      } else {
        ++e;
      }
    }
    it = q.empty() ? idle_.erase(it) : std::next(it);
  }
}

UpstreamPool::Discarded UpstreamPool::checkin(const UpstreamPoolKey& key, Conn conn, bool reusable,
                                              std::uint64_t allowance, PoolClock now,
                                              bool& start_reaper) {
  Discarded out;
  start_reaper = false;
  if (!reusable || allowance == 0) {
    out.push_back(std::move(conn));
    return out;
  }
  std::lock_guard lock(mu_);
  purge_locked(now, out);
  auto ttl = limits_.ttl;
  if (allowance != kUnbounded && std::chrono::seconds(allowance) < ttl) {
    ttl = std::chrono::seconds(allowance);
  }
  auto& q = idle_[key];
  q.push_back(Entry{std::move(conn), now, ttl});
  ++total_;
  while (q.size() > limits_.per_key) {
    out.push_back(std::move(q.front().conn));
    q.pop_front();
    --total_;
  }
  while (total_ > limits_.total) {
    auto oldest = std::ranges::min_element(
        idle_, {}, [](const auto& kv) { return kv.second.front().since.mono; });
    out.push_back(std::move(oldest->second.front().conn));
    oldest->second.pop_front();
    --total_;
    if (oldest->second.empty()) idle_.erase(oldest);
  }
  if (!reaper_running_ && total_ > 0) {
    reaper_running_ = true;
    start_reaper = true;
  }
  return out;
}

UpstreamPool::Discarded UpstreamPool::purge_expired(PoolClock now, bool& empty) {
  Discarded out;
  std::lock_guard lock(mu_);
  purge_locked(now, out);
  empty = total_ == 0;
  if (empty) reaper_running_ = false;
  return out;
}

UpstreamPool::Discarded UpstreamPool::take_all() {
  Discarded out;
  std::lock_guard lock(mu_);
  for (auto& [key, entries] : idle_) {
    for (auto& e : entries) out.push_back(std::move(e.conn));
  }
  idle_.clear();
  total_ = 0;
  reaper_running_ = false;  // a reaper still running ends at its next look
  return out;
}

std::size_t UpstreamPool::idle_count() const {
  std::lock_guard lock(mu_);
  return total_;
}

std::size_t UpstreamPool::idle_count(const UpstreamPoolKey& key) const {
  std::lock_guard lock(mu_);
  auto it = idle_.find(key);
  return it == idle_.end() ? 0 : it->second.size();
}

std::chrono::milliseconds UpstreamPool::reaper_interval() const {
  return std::max(limits_.ttl / 4, std::chrono::milliseconds(1));
}

bool header_has_token(std::string_view value, std::string_view token) {
  if (!is_visible_header_value(value)) return false;
  bool found = false;
  for_each_element(value,
                   [&](std::string_view el) { found = found || core::ascii_iequals(el, token); });
  return found;
}

bool is_chunked_last(const HeaderList& headers) {
  auto values = header_values(headers, "transfer-encoding");
  if (values.empty() || !is_visible_header_value(values.back())) return false;
  std::string_view last = values.back();
  std::size_t comma = last.rfind(',');
  return core::ascii_iequals(upstream_pool_trim(comma == std::string_view::npos ? last : last.substr(comma + 1)),
                             "chunked");
}

std::optional<std::uint64_t> keep_alive_timeout_param(std::string_view param) {
  std::size_t eq = param.find('=');
  if (eq == std::string_view::npos || !core::ascii_iequals(upstream_pool_trim(param.substr(0, eq)), "timeout")) {
    return std::nullopt;
  }
  std::string_view v = upstream_pool_trim(param.substr(eq + 1));
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty() || !std::ranges::all_of(v, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc()) return std::nullopt;
  return n;
}

std::optional<std::uint64_t> find_keep_alive_timeout(const HeaderList& headers) {
  std::optional<std::uint64_t> found;
  for (std::string_view v : header_values(headers, "keep-alive")) {
    if (!is_visible_header_value(v)) continue;
    for_each_element(v, [&](std::string_view el) {
      if (auto n = keep_alive_timeout_param(el)) found = n;
    });
  }
  return found;
}

bool connection_close_requested(const HeaderList& headers) {
  return std::ranges::any_of(header_values(headers, "connection"),
                             [](std::string_view v) { return header_has_token(v, "close"); });
}

std::uint64_t track_response(std::uint64_t allowance, const ResponseHead& head,
                             std::string_view method) {
  if (allowance == 0) return 0;
  const HeaderList& h = *head.headers;
  if (head.status == 101 || (method == "CONNECT" && head.status >= 200 && head.status < 300)) {
    return 0;
  }
  if (connection_close_requested(h)) return 0;
  if (head.version == 10) {
    bool keep = std::ranges::any_of(header_values(h, "connection"), [](std::string_view v) {
      return header_has_token(v, "keep-alive");
    });
    if (!keep) return 0;
  } else if (head.version != 11) {
    return 0;
  }
  bool bodiless = (head.status >= 100 && head.status < 200) || head.status == 204 ||
                  head.status == 304 || method == "HEAD";
  if (!bodiless) {
    if (header_value(h, "transfer-encoding")) {
      if (!is_chunked_last(h)) return 0;
    } else if (!header_value(h, "content-length")) {
      return 0;
    }
  }
  if (auto t = find_keep_alive_timeout(h)) {
    return *t == 0 ? 0 : *t - 1;  // saturating: 0 and 1 forbid reuse
  }
  return allowance;
}

}  // namespace tallowby::proxy
