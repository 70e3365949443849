#include "services/accounts/workbuddy/wbipc.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/json_expiry.hpp"
#include "core/log.hpp"
#include "core/uuid.hpp"
#include "core/version.hpp"
#include "models/base64_text.hpp"
#include "services/accounts/workbuddy/billing.hpp"

namespace tallowby::services::accounts::workbuddy {

namespace {

constexpr std::string_view kWbipcQuotaLog = "tallowby_lib::services::workbuddy_account::quota";
constexpr std::size_t kReadBuffer = 8192;

using Clock = std::chrono::steady_clock;

std::unexpected<WbipcError> failed(std::string message) {
  return std::unexpected(WbipcError{WbipcErrorKind::Failed, std::move(message)});
}
std::unexpected<WbipcError> not_signed_in() {
  return std::unexpected(WbipcError{WbipcErrorKind::NotSignedIn, {}});
}

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

void append_field(std::string& out, std::string_view field) {
  const auto n = static_cast<std::uint32_t>(field.size());
  out.push_back(static_cast<char>((n >> 24) & 0xff));
  out.push_back(static_cast<char>((n >> 16) & 0xff));
  out.push_back(static_cast<char>((n >> 8) & 0xff));
  out.push_back(static_cast<char>(n & 0xff));
  out.append(field);
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

bool is_blank_line(std::string_view line) {
  for (char c : line) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') {
      return false;
    }
  }
  return true;
}

class Connection {
 public:
  Connection(int fd, Clock::time_point deadline) : fd_(fd), deadline_(deadline) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { ::close(fd_); }

  std::expected<void, WbipcError> write_message(const json::Value& message) {
    std::string bytes = json::dump_compact(message);
    bytes.push_back('\n');
    std::size_t done = 0;
    while (done < bytes.size()) {
      if (auto ready = wait(POLLOUT); !ready) {
        return std::unexpected(ready.error());
      }
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) {
          continue;
        }
        return failed(fmt::format("写 WorkBuddy 本地接口失败: {}", errno_text(errno)));
      }
      done += static_cast<std::size_t>(n);
    }
    return {};
  }

  std::expected<json::Value, WbipcError> read_message() {
    for (;;) {
      auto line = read_line();
      if (!line) {
        return std::unexpected(line.error());
      }
      if (is_blank_line(*line)) {
        continue;
      }
      auto parsed = json::parse(*line);
      if (!parsed) {
        return failed("WorkBuddy 本地接口回了看不懂的数据");
      }
      return std::move(*parsed);
    }
  }

  std::expected<json::Value, WbipcError> read_response(std::int64_t id) {
    for (;;) {
      auto message = read_message();
      if (!message) {
        return message;
      }
      if (!message->is_object()) {
        continue;
      }
      const json::Value* got = json::find_member(*message, "id");
      if (got == nullptr || !got->is_number_integer() ||
          (got->is_number_unsigned() ? got->get<std::uint64_t>() != static_cast<std::uint64_t>(id)
                                     : got->get<std::int64_t>() != id)) {
        continue;
      }
      if (const json::Value* error = json::find_member(*message, "error")) {
        const std::string* code = error->is_object() ? json::find_string(*error, "code") : nullptr;
        if (code != nullptr && *code == "E_NOT_CONNECTED") {
          return not_signed_in();
        }
        return failed(fmt::format("WorkBuddy 本地接口拒绝了请求（{}）",
                                  code != nullptr && !code->empty() ? *code : "unknown"));
      }
      const json::Value* result = json::find_member(*message, "result");
      return result != nullptr ? *result : json::Value(nullptr);
    }
  }

  std::expected<std::string, WbipcError> http_fetch(const std::string& channel, std::int64_t id,
                                                    std::string_view path,
                                                    const json::Value& body) {
    json::Value params = json::Value::object();
    params["method"] = "POST";
    params["path"] = std::string(path);
    params["headers"] = {{"content-type", "application/json"}, {"accept", "application/json"}};
    params["body_b64"] = models::base64_encode(json::dump_compact(body));
    json::Value request = json::Value::object();
    request["jsonrpc"] = "2.0";
    request["id"] = id;
    request["method"] = channel + "/http.fetch";
    request["mode"] = "call";
    request["params"] = std::move(params);
    if (auto w = write_message(request); !w) {
      return std::unexpected(w.error());
    }
    auto result = read_response(id);
    if (!result) {
      return std::unexpected(result.error());
    }
    std::int64_t status = 0;
    if (const json::Value* s = result->is_object() ? json::find_member(*result, "status") : nullptr;
        s != nullptr && s->is_number_integer()) {
      status = s->is_number_unsigned() ? static_cast<std::int64_t>(s->get<std::uint64_t>())
                                       : std::max<std::int64_t>(s->get<std::int64_t>(), 0);
    }
    if (status == 401 || status == 403) {
      return not_signed_in();
    }
    if (status >= 200 && status <= 299) {
      const std::string* b64 = json::find_string(*result, "body_b64");
      if (b64 == nullptr) {
        return failed("额度接口回包为空");
      }
      auto bytes = models::base64_decode(*b64);
      if (!bytes) {
        return failed("额度接口回包为空");
      }
      return std::move(*bytes);
    }
    return failed(fmt::format("额度接口返回 HTTP {}", status));
  }

 private:
  std::expected<void, WbipcError> wait(short events) {
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
      if (left <= 0) {
        return failed(std::string(kWbipcTimeout));
      }
      pollfd p{fd_, events, 0};
      const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
      if (r > 0) {
        return {};
      }
      if (r < 0 && errno != EINTR) {
        return failed(fmt::format("读 WorkBuddy 本地接口失败: {}", errno_text(errno)));
      }
    }
  }

  std::expected<std::string, WbipcError> read_line() {
    std::string line;
    for (;;) {
      const auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        if (line.size() + nl + 1 > kWbipcLineLimit + 1) {
          return failed("WorkBuddy 本地接口的回包太大");
        }
        line.append(buffer_, 0, nl + 1);
        buffer_.erase(0, nl + 1);
        line.pop_back();
        return line;
      }
      line += buffer_;
      buffer_.clear();
      if (line.size() >= kWbipcLineLimit + 1) {
        return failed("WorkBuddy 本地接口的回包太大");
      }
      if (auto ready = wait(POLLIN); !ready) {
        return std::unexpected(ready.error());
      }
      char chunk[kReadBuffer];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) {
          continue;
        }
        return failed(fmt::format("读 WorkBuddy 本地接口失败: {}", errno_text(errno)));
      }
      if (n == 0) {
        return failed("WorkBuddy 本地接口断开了");
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  int fd_;
  Clock::time_point deadline_;
  std::string buffer_;
};

std::expected<std::unique_ptr<Connection>, WbipcError> connect_endpoint(
    const std::string& endpoint, Clock::time_point deadline) {
  struct stat st {};
  if (endpoint.empty() || endpoint.front() != '/') {
    return failed("WBIPC 端点不是命名管道");
  }
  if (::stat(endpoint.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      return std::unexpected(WbipcError{WbipcErrorKind::NotRunning, {}});
    }
    return failed(fmt::format("连不上 WorkBuddy 本地接口: {}", errno_text(errno)));
  }
  if (!S_ISSOCK(st.st_mode)) {
    return failed("WBIPC 端点不是命名管道");
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (endpoint.size() >= sizeof addr.sun_path) {
    return failed(fmt::format("连不上 WorkBuddy 本地接口: {}", errno_text(ENAMETOOLONG)));
  }
  std::memcpy(addr.sun_path, endpoint.data(), endpoint.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return failed(fmt::format("连不上 WorkBuddy 本地接口: {}", errno_text(errno)));
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == ECONNREFUSED || err == ENOENT) {
      return std::unexpected(WbipcError{WbipcErrorKind::NotRunning, {}});
    }
    return failed(fmt::format("连不上 WorkBuddy 本地接口: {}", errno_text(err)));
  }
  return std::make_unique<Connection>(fd, deadline);
}

std::expected<std::string, WbipcError> handshake_and_broker(Connection& c,
                                                            const WbipcEndpoint& endpoint,
                                                            const WbipcRoles& roles) {
  std::string hex = core::random_uuid_v4();
  std::erase(hex, '-');
  std::string raw;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    raw.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  const std::string client_nonce = models::base64url_encode(raw);
  json::Value hello = json::Value::object();
  hello["type"] = "session_hello";
  hello["protocol_min"] = 1;
  hello["protocol_max"] = 1;
  hello["client_nonce"] = client_nonce;
  hello["ticket_id"] = wbipc_ticket_id(endpoint.ticket);
  hello["client"] = {{"kind", "external"}, {"id", "tallowby"}, {"version", core::kAppVersion}};
  if (auto w = c.write_message(hello); !w) {
    return std::unexpected(w.error());
  }
  auto challenge = c.read_message();
  if (!challenge) {
    return std::unexpected(challenge.error());
  }
  const std::string* type = challenge->is_object() ? json::find_string(*challenge, "type") : nullptr;
  if (type == nullptr) {
    return failed("WorkBuddy 本地接口握手异常");
  }
  if (*type == "session_hello_error") {
    const std::string* code = json::find_string(*challenge, "code");
    return failed(fmt::format("WorkBuddy 本地接口拒绝了握手（{}）", code ? *code : "rejected"));
  }
  if (*type != "session_challenge") {
    return failed("WorkBuddy 本地接口握手异常");
  }
  const std::string* server_nonce = json::find_string(*challenge, "server_nonce");
  if (server_nonce == nullptr || server_nonce->empty()) {
    return failed("WorkBuddy 本地接口握手异常");
  }
  std::string server_proof;
  if (const std::string* p = json::find_string(*challenge, "server_proof")) {
    server_proof = models::base64url_decode_unpadded(*p).value_or("");
  }
  const std::string expected =
      wbipc_proof(endpoint.ticket, roles.server, endpoint.endpoint, client_nonce, *server_nonce);
  // Our proof is never sent to a peer that did not prove it holds the ticket.
  if (server_proof.size() != 32 || !constant_time_equal(server_proof, expected)) {
    return failed("WorkBuddy 本地接口没能证明自己，已停止");
  }
  json::Value prove = json::Value::object();
  prove["type"] = "session_prove";
  prove["client_proof"] = models::base64url_encode(
      wbipc_proof(endpoint.ticket, roles.client, endpoint.endpoint, client_nonce, *server_nonce));
  if (auto w = c.write_message(prove); !w) {
    return std::unexpected(w.error());
  }
  auto ack = c.read_message();
  if (!ack) {
    return std::unexpected(ack.error());
  }
  const std::string* ack_type = ack->is_object() ? json::find_string(*ack, "type") : nullptr;
  if (ack_type == nullptr || *ack_type != "session_hello_ack") {
    return failed("WorkBuddy 本地接口握手被拒绝");
  }
  json::Value broker = json::Value::object();
  broker["jsonrpc"] = "2.0";
  broker["id"] = 1;
  broker["method"] = "broker/GetPipe";
  broker["params"] = {{"pipe", "wb.request"}};
  if (auto w = c.write_message(broker); !w) {
    return std::unexpected(w.error());
  }
  auto granted = c.read_response(1);
  if (!granted) {
    return std::unexpected(granted.error());
  }
  const std::string* channel = granted->is_object() ? json::find_string(*granted, "channel") : nullptr;
  if (channel == nullptr) {
    return failed("WorkBuddy 本地接口没有可用的请求通道");
  }
  const json::Value* methods = json::find_member(*granted, "methods");
  bool can_fetch = false;
  if (methods != nullptr && methods->is_array()) {
    for (const auto& m : *methods) {
      can_fetch = can_fetch || (m.is_string() && m.get_ref<const std::string&>() == "http.fetch");
    }
  }
  if (!can_fetch) {
    return not_signed_in();
  }
  return *channel;
}

}  // namespace

std::string debug_text(const WbipcError& e) {
  switch (e.kind) {
    case WbipcErrorKind::NotRunning:
      return "NotRunning";
    case WbipcErrorKind::NotSignedIn:
      return "NotSignedIn";
    case WbipcErrorKind::Failed:
      return fmt::format("Failed(\"{}\")", e.message);
  }
  return "Failed";
}

std::string wbipc_ticket_id(std::string_view ticket) {
  const auto digest = core::crypto::sha256(ticket);
  return core::crypto::hex_lower(std::span(digest.data(), 8));
}

std::string wbipc_proof(std::string_view ticket, std::string_view role, std::string_view endpoint,
                        std::string_view client_nonce, std::string_view server_nonce) {
  std::string message;
  append_field(message, role);
  append_field(message, "1");
  append_field(message, endpoint);
  append_field(message, client_nonce);
  append_field(message, server_nonce);
  const auto mac = core::crypto::hmac_sha256(ticket, message);
  return std::string(mac.begin(), mac.end());
}

std::expected<models::WorkBuddyQuotaSnapshot, WbipcError> query_quota_via_wbipc(
    const WbipcEndpoint& endpoint, bool enterprise, const WbipcRoles& roles,
    Clock::time_point deadline) {
  auto connection = connect_endpoint(endpoint.endpoint, deadline);
  if (!connection) {
    return std::unexpected(connection.error());
  }
  Connection& c = **connection;
  auto channel = handshake_and_broker(c, endpoint, roles);
  if (!channel) {
    return std::unexpected(channel.error());
  }
  const std::int64_t queried_at = core::now_unix_millis();
  const json::Value empty = json::Value::object();
  if (enterprise) {
    auto body = c.http_fetch(*channel, 2, kEnterpriseUsagePath, empty);
    if (!body) {
      return std::unexpected(body.error());
    }
    auto snapshot = parse_workbuddy_enterprise_usage(*body, queried_at);
    if (!snapshot) {
      return failed(snapshot.error());
    }
    return *snapshot;
  }
  auto body = c.http_fetch(*channel, 2, kSummaryPath, empty);
  if (!body) {
    return std::unexpected(body.error());
  }
  auto snapshot = parse_workbuddy_summary(*body, queried_at);
  if (!snapshot) {
    return failed(snapshot.error());
  }
  std::vector<std::string> bodies;
  std::optional<WbipcError> problem;
  std::int64_t id = 3;
  for (const auto& request : credit_expiry_requests(*body, local_date_text())) {
    auto got = c.http_fetch(*channel, id++, request.path, request.body);
    if (!got) {
      problem = got.error();
      break;
    }
    bodies.push_back(std::move(*got));
  }
  if (!problem) {
    const std::int64_t now = core::now_unix_millis();
    auto expiries = parse_credit_expiries(bodies, now);
    if (expiries) {
      snapshot->expiries = std::move(*expiries);
      return *snapshot;
    }
    problem = WbipcError{WbipcErrorKind::Failed, expiries.error()};
  }
  TLOG_WARN(kWbipcQuotaLog, "[WorkBuddyAccount] 查积分到期时间失败: {}", debug_text(*problem));
  return *snapshot;
}

}  // namespace tallowby::services::accounts::workbuddy
