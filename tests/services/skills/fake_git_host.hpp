#pragma once
// A loopback git host for the repository tests: plain HTTP or HTTPS with a certificate of an
// authority made at test time. Routes answer by path: canned answers (a head and body chunks
// with pauses between them), the refs advertisement of a real repository through Debian git's
// `git http-backend` run as CGI, and zip archives made with `git archive`. Every request head
// is recorded. One request per connection.

#include <fcntl.h>
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/async.hpp"
#include "core/runtime.hpp"
#include "test_pki.hpp"

namespace tallowby::services::skills::testing {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;

struct FakeRequest {
  std::string path;
  std::string query;
  std::string head;
};

// The head goes out first; each chunk follows after `pause`.
struct FakeAnswer {
  std::string head;
  std::vector<std::string> chunks;
  std::chrono::milliseconds pause{0};
};

inline FakeAnswer answer(int status, std::string body, std::string type = "application/json",
                         bool with_length = true) {
  FakeAnswer a;
  a.head = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + type + "\r\n";
  if (with_length) {
    a.head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  a.head += "Connection: close\r\n\r\n";
  a.chunks.push_back(std::move(body));
  return a;
}

inline FakeAnswer redirect(const std::string& location) {
  FakeAnswer a;
  a.head = "HTTP/1.1 302 Found\r\nLocation: " + location +
           "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  return a;
}

inline std::string run_capture(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) {
    return out;
  }
  char buf[8192];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
    out.append(buf, n);
  }
  ::pclose(p);
  return out;
}

inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return out + "'";
}

// `git http-backend` for `path` (as "/owner/name.git/info/refs") over repositories in `root`.
inline FakeAnswer git_backend(const fs::path& root, const std::string& path,
                              const std::string& query) {
  const std::string cgi = run_capture(
      "GIT_PROJECT_ROOT=" + shell_quote(root.string()) + " GIT_HTTP_EXPORT_ALL=1 PATH_INFO=" +
      shell_quote(path) + " QUERY_STRING=" + shell_quote(query) +
      " REQUEST_METHOD=GET git http-backend 2>/dev/null");
  const auto split = cgi.find("\r\n\r\n");
  if (split == std::string::npos) {
    return answer(500, "cgi failed", "text/plain");
  }
  std::string headers = cgi.substr(0, split + 2);
  std::string body = cgi.substr(split + 4);
  std::string status = "200 OK";
  if (auto at = headers.find("Status: "); at != std::string::npos) {
    const auto end = headers.find("\r\n", at);
    status = headers.substr(at + 8, end - at - 8);
    headers.erase(at, end + 2 - at);
  }
  FakeAnswer a;
  a.head = "HTTP/1.1 " + status + "\r\n" + headers + "Content-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  a.chunks.push_back(std::move(body));
  return a;
}

inline void git(const fs::path& repo, const std::string& args) {
  const std::string cmd = "git -C " + shell_quote(repo.string()) +
                          " -c user.email=t@t -c user.name=t -c init.defaultBranch=main " + args +
                          " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

inline void write_file(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A work tree with its bare copy at `root`/owner/name.git.
struct GitRepo {
  fs::path work;
  fs::path bare;

  void commit(const std::string& message = "c") {
    git(work, "add -A");
    git(work, "commit -q -m " + shell_quote(message));
  }
  void publish(const std::string& branch = "main") {
    git(work, "push -q -f " + shell_quote(bare.string()) + " HEAD:refs/heads/" + branch);
  }
  std::string head() const {
    std::string out = run_capture("git -C " + shell_quote(work.string()) + " rev-parse HEAD");
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) {
      out.pop_back();
    }
    return out;
  }
  // "git archive" of `ref` with the top folder "<name>-<label>/".
  std::string archive(const std::string& name, const std::string& label,
                      const std::string& ref = "HEAD") const {
    return run_capture("git -C " + shell_quote(work.string()) +
                       " archive --format=zip --prefix=" + shell_quote(name + "-" + label + "/") +
                       " " + shell_quote(ref));
  }
};

inline GitRepo make_git_repo(const fs::path& root, const std::string& owner,
                             const std::string& name) {
  GitRepo r{root / "work" / owner / name, root / "git" / owner / (name + ".git")};
  fs::create_directories(r.work);
  fs::create_directories(r.bare);
  git(r.work, "init -q -b main");
  git(r.bare, "init -q --bare -b main");
  return r;
}

class FakeGitHost {
 public:
  using Handler = std::function<FakeAnswer(const FakeRequest&)>;

  // `pki` null: plain HTTP.
  FakeGitHost(runtime::Runtime& rt, const tallowby::testing::Pki* pki)
      : core_(std::make_shared<Core>(rt.io_executor())) {
    // A program the test starts must not inherit the listener (it would keep the port open).
    ::fcntl(core_->acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
    if (pki != nullptr) {
      core_->ctx.emplace(ssl::context::tls_server);
      core_->ctx->use_certificate(asio::buffer(pki->cert_pem), ssl::context::pem);
      core_->ctx->use_private_key(asio::buffer(pki->key_pem), ssl::context::pem);
    }
    port_ = core_->acceptor.local_endpoint().port();
    asio::co_spawn(core_->acceptor.get_executor(), accept_loop(core_), asio::detached);
  }
  ~FakeGitHost() { stop(); }
  FakeGitHost(const FakeGitHost&) = delete;
  FakeGitHost& operator=(const FakeGitHost&) = delete;

  // Closes the listener on its own executor and waits until the accept loop has ended, so that
  // the next connection attempt is refused. A connection still being served keeps what it uses
  // alive by itself.
  void stop() {
    std::promise<void> closed;
    asio::post(core_->acceptor.get_executor(), [core = core_, &closed] {
      boost::system::error_code ec;
      core->acceptor.close(ec);
      closed.set_value();
    });
    closed.get_future().wait();
    loop_ended_.wait();
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string origin() const { return (core_->ctx ? "https://" : "http://") + host(); }

  void on(std::string path, Handler h) {
    std::lock_guard lock(core_->mu);
    core_->routes[std::move(path)] = std::move(h);
  }
  void on(std::string path, FakeAnswer a) {
    on(std::move(path), [a](const FakeRequest&) { return a; });
  }
  std::vector<FakeRequest> requests() {
    std::lock_guard lock(core_->mu);
    return core_->requests;
  }
  std::size_t count(std::string_view path) {
    std::lock_guard lock(core_->mu);
    return static_cast<std::size_t>(std::count_if(core_->requests.begin(), core_->requests.end(),
                                                  [&](const auto& r) { return r.path == path; }));
  }
  void clear_requests() {
    std::lock_guard lock(core_->mu);
    core_->requests.clear();
  }

 private:
  // What the coroutines use, owned with them: an accepted connection may still be served (or an
  // accept completion still queued) when the host object goes away.
  struct Core {
    explicit Core(const asio::any_io_executor& ex)
        : acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
    std::optional<ssl::context> ctx;
    tcp::acceptor acceptor;
    std::promise<void> loop_ended;
    std::mutex mu;  // guards routes and requests
    std::map<std::string, Handler> routes;
    std::vector<FakeRequest> requests;
  };

  static awaitable<void> accept_loop(std::shared_ptr<Core> core) {
    struct Ended {
      std::shared_ptr<Core> core;
      ~Ended() { core->loop_ended.set_value(); }
    } ended{core};
    for (;;) {
      auto [ec, s] = co_await core->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) {
        co_return;
      }
      asio::co_spawn(core->acceptor.get_executor(), serve(core, std::move(s)), asio::detached);
    }
  }

  static FakeAnswer route(Core& core, const FakeRequest& r) {
    Handler h;
    {
      std::lock_guard lock(core.mu);
      core.requests.push_back(r);
      auto it = core.routes.find(r.path);
      if (it != core.routes.end()) {
        h = it->second;
      }
    }
    return h ? h(r) : answer(404, "{}");
  }

  template <class Stream>
  static awaitable<void> exchange(Core& core, Stream& stream) {
    asio::streambuf buf;
    const std::size_t n =
        co_await asio::async_read_until(stream, buf, "\r\n\r\n", asio::use_awaitable);
    const std::string head(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
    const std::string target = head.substr(4, head.find(' ', 4) - 4);
    FakeRequest req;
    req.head = head;
    const auto q = target.find('?');
    req.path = target.substr(0, q);
    req.query = q == std::string::npos ? "" : target.substr(q + 1);
    const FakeAnswer a = route(core, req);
    co_await asio::async_write(stream, asio::buffer(a.head), asio::use_awaitable);
    for (const std::string& chunk : a.chunks) {
      if (a.pause.count() > 0) {
        asio::steady_timer t(co_await asio::this_coro::executor, a.pause);
        co_await t.async_wait(asio::use_awaitable);
      }
      co_await asio::async_write(stream, asio::buffer(chunk), asio::use_awaitable);
    }
  }

  static awaitable<void> serve(std::shared_ptr<Core> core, tcp::socket s) {
    try {
      if (core->ctx) {
        ssl::stream<tcp::socket> tls(std::move(s), *core->ctx);
        co_await tls.async_handshake(ssl::stream_base::server, asio::use_awaitable);
        co_await exchange(*core, tls);
        boost::system::error_code ec;
        tls.next_layer().shutdown(tcp::socket::shutdown_both, ec);
      } else {
        co_await exchange(*core, s);
        boost::system::error_code ec;
        s.shutdown(tcp::socket::shutdown_both, ec);
      }
    } catch (...) {
    }
  }

  std::shared_ptr<Core> core_;
  std::shared_future<void> loop_ended_ = core_->loop_ended.get_future().share();
  unsigned short port_ = 0;
};

}  // namespace tallowby::services::skills::testing
