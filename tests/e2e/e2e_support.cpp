#include "e2e/e2e_support.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>

#include "database/dao/proxy_config.hpp"
#include "database/database.hpp"
#include "database/sqlite.hpp"

extern char** environ;

namespace tallowby::e2e {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

ProgramEnv private_program_env(const fs::path& root) {
  ProgramEnv env{.home = root / "home", .runtime_dir = root / "run"};
  fs::create_directories(env.runtime_dir);
  fs::permissions(env.runtime_dir, fs::perms::owner_all, fs::perm_options::replace);
  return env;
}

ProgramEnv plain_user_program_env(const fs::path& root) {
  ProgramEnv env = private_program_env(root);
  if (::geteuid() != 0) {
    return env;  // already a plain user
  }
  ProgramEnv::User nobody{.uid = 65534, .gid = 65534};
  if (const passwd* pw = ::getpwnam("nobody"); pw != nullptr) {
    nobody = {.uid = pw->pw_uid, .gid = pw->pw_gid};
  }
  env.user = nobody;
  // The account reaches its home through the test's folder, which lists nothing to it.
  fs::permissions(root, fs::perms::others_exec, fs::perm_options::add);
  return env;
}

namespace {

// `dir` and everything below it become `user`'s, links themselves rather than what they name;
// `dir` is open to that account alone.
void hand_over(const fs::path& dir, const ProgramEnv::User& user) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  auto give = [&](const fs::path& p) {
    if (::lchown(p.c_str(), user.uid, user.gid) != 0) {
      throw std::runtime_error("lchown " + p.string() + ": " + std::strerror(errno));
    }
  };
  give(dir);
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
  for (fs::recursive_directory_iterator it(dir), end; it != end; ++it) {
    give(it->path());
  }
}

}  // namespace

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "tallowby-e2e-XXXXXX").string();
  char* made = ::mkdtemp(tmpl.data());
  if (made == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = made;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

fs::path binary_path() { return fs::path(TALLOWBY_BINARY); }

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& file, std::string_view text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

std::int64_t query_program_db(const ProgramEnv& env, std::string_view sql) {
  auto conn = database::Connection::open(env.app_dir() / "tallowby.db",
                                         {.read_only = true, .busy_timeout_ms = 5000});
  EXPECT_TRUE(conn.has_value());
  if (!conn) {
    return -1;
  }
  auto n = conn->query_i64(sql);
  EXPECT_TRUE(n.has_value()) << n.error().display();
  return n ? *n : -1;
}

std::vector<std::pair<std::string, std::string>> display_env(const std::string& display) {
  std::vector<std::pair<std::string, std::string>> out{{"DISPLAY", display}};
  // The toolkit's accessibility bridge asks the session for the host's accessibility bus and
  // waits for it; the test's program must not depend on that service.
  out.emplace_back("NO_AT_BRIDGE", "1");
  // WebKit's page sandbox cannot start as root; the tests run as root on CI.
  if (::geteuid() == 0) {
    out.emplace_back("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1");
  }
  return out;
}

Program::Program(const ProgramEnv& env, std::vector<std::string> args, const fs::path& log_dir,
                 std::string name, fs::path executable)
    : out_(log_dir / (name + ".out")), err_(log_dir / (name + ".err")) {
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    if (kv.starts_with("TALLOWBY_TEST_HOME=") ||
        kv.starts_with("TALLOWBY_TEST_SERVICE_ENDPOINTS=") || kv.starts_with("XDG_RUNTIME_DIR=") ||
        kv.starts_with("DISPLAY=") || kv.starts_with("WAYLAND_DISPLAY=") ||
        kv.starts_with("NO_AT_BRIDGE=") || kv.starts_with("LANG=") || kv.starts_with("LC_ALL=") ||
        kv.starts_with("LC_MESSAGES=") ||
        (!env.session_bus.empty() && kv.starts_with("DBUS_SESSION_BUS_ADDRESS=")) ||
        (env.user && kv.starts_with("HOME="))) {
      continue;
    }
    envs.emplace_back(kv);
  }
  if (env.user) {
    hand_over(env.home, *env.user);
    hand_over(env.runtime_dir, *env.user);
    envs.push_back("HOME=" + env.home.string());
  }
  envs.push_back("TALLOWBY_TEST_HOME=" + env.home.string());
  envs.push_back("TALLOWBY_TEST_SERVICE_ENDPOINTS=1");
  envs.push_back("XDG_RUNTIME_DIR=" + env.runtime_dir.string());
  if (!env.session_bus.empty()) {
    envs.push_back("DBUS_SESSION_BUS_ADDRESS=" + env.session_bus);
  }
  if (!env.display.empty()) {
    for (const auto& [name, value] : display_env(env.display)) {
      envs.push_back(name + "=" + value);
    }
  }

  std::vector<std::string> argv_s;
  argv_s.push_back(executable.empty() ? binary_path().string() : executable.string());
  for (auto& a : args) {
    argv_s.push_back(std::move(a));
  }
  std::vector<char*> argv;
  for (auto& a : argv_s) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : envs) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);

  int out_fd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int err_fd = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(null_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    // Groups first, the user last: after it, nothing more can be dropped.
    if (env.user && (::setgroups(0, nullptr) != 0 || ::setgid(env.user->gid) != 0 ||
                     ::setuid(env.user->uid) != 0 || ::chdir(env.home.c_str()) != 0)) {
      static constexpr char kWhy[] = "test harness: cannot become the plain user\n";
      [[maybe_unused]] auto n = ::write(2, kWhy, sizeof kWhy - 1);
      ::_exit(126);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_fd);
  ::close(err_fd);
  ::close(null_fd);
  if (pid_ < 0) {
    throw std::runtime_error("fork failed");
  }
}

Program::~Program() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
  }
}

std::optional<int> Program::wait(std::chrono::milliseconds limit) {
  auto code = [this]() {
    if (WIFEXITED(status_)) {
      return WEXITSTATUS(status_);
    }
    return 128 + WTERMSIG(status_);
  };
  if (reaped_) {
    return code();
  }
  bool done = eventually(
      [this]() {
        pid_t r = ::waitpid(pid_, &status_, WNOHANG);
        return r == pid_;
      },
      limit);
  if (!done) {
    return std::nullopt;
  }
  reaped_ = true;
  return code();
}

void Program::signal(int sig) {
  if (!reaped_) {
    ::kill(pid_, sig);
  }
}

std::string program_logs(const ProgramEnv& env, const Program& program) {
  std::string all = program.stdout_text() + program.stderr_text();
  std::error_code ec;
  for (fs::recursive_directory_iterator it(env.app_dir() / "logs", ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->is_regular_file()) {
      all += read_file(it->path());
    }
  }
  return all;
}

void write_script(const fs::path& file, std::string_view body) {
  write_file(file, body.starts_with("#!") ? std::string(body) : "#!/bin/sh\n" + std::string(body));
  fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

std::string path_with(const fs::path& bin) {
  const char* old = std::getenv("PATH");
  return bin.string() + ":" + (old != nullptr ? old : "/usr/bin:/bin");
}

void expect_no_secrets(const std::string& text, std::initializer_list<std::string_view> secrets) {
  for (std::string_view secret : secrets) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
}

std::string Program::stdout_text() const { return read_file(out_); }
std::string Program::stderr_text() const { return read_file(err_); }

std::optional<BridgeInfo> wait_for_bridge(const fs::path& app_dir,
                                          std::chrono::milliseconds limit) {
  std::optional<BridgeInfo> info;
  eventually(
      [&]() {
        std::error_code ec;
        if (!fs::exists(app_dir / "bridge.json", ec)) {
          return false;
        }
        auto parsed = json::parse(read_file(app_dir / "bridge.json"));
        if (!parsed || !parsed->is_object() || !parsed->contains("url") ||
            !parsed->contains("token")) {
          return false;
        }
        BridgeInfo b;
        b.url = (*parsed)["url"].get<std::string>();
        b.token = (*parsed)["token"].get<std::string>();
        if (parsed->contains("pid") && (*parsed)["pid"].is_number_integer()) {
          b.pid = (*parsed)["pid"].get<long>();
        }
        auto scheme_end = b.url.find("://");
        if (scheme_end == std::string::npos) {
          return false;
        }
        auto rest = b.url.substr(scheme_end + 3);
        b.host = rest.substr(0, rest.find('/'));
        auto colon = b.host.rfind(':');
        if (colon == std::string::npos) {
          return false;
        }
        b.port = static_cast<unsigned short>(std::stoi(b.host.substr(colon + 1)));
        info = b;
        return true;
      },
      limit);
  return info;
}

Status save_proxy_on_any_port(const database::Database& db) {
  models::GlobalProxyConfig global;
  global.listen_port = 0;
  return database::dao::save_global_proxy_config_blocking(db, global);
}

std::optional<BridgeInfo> start_headless(std::unique_ptr<Program>& program, const ProgramEnv& env,
                                         const fs::path& log_dir, std::string name,
                                         std::chrono::milliseconds limit,
                                         fs::path executable) {
  program = std::make_unique<Program>(env, std::vector<std::string>{"--headless"}, log_dir,
                                      std::move(name), std::move(executable));
  return wait_for_bridge(env.app_dir(), limit);
}

HttpReply http_call(unsigned short port, const HttpRequest& req) {
  HttpReply reply;
  try {
    asio::io_context io;
    tcp::socket sock(io);
    sock.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    http::request<http::string_body> r;
    r.method_string(req.method);
    r.target(req.target);
    r.version(11);
    for (const auto& [name, value] : req.headers) {
      if (!value.empty()) {
        r.set(name, value);
      }
    }
    r.set(http::field::connection, "close");
    if (!req.body.empty() || req.method == "POST") {
      r.body() = req.body;
      r.prepare_payload();
    }
    http::write(sock, r);
    beast::flat_buffer buf;
    http::response<http::string_body> resp;
    beast::error_code read_error;
    http::read(sock, buf, resp, read_error);
    if (read_error && req.answer_may_be_lost) {
      return reply;
    }
    if (read_error) {
      throw beast::system_error(read_error);
    }
    reply.status = static_cast<int>(resp.result_int());
    for (const auto& field : resp) {
      std::string name(field.name_string());
      for (auto& c : name) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
      reply.headers[name] = std::string(field.value());
    }
    reply.body = resp.body();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "HTTP " << req.method << " " << req.target << " failed: " << e.what();
  }
  return reply;
}

HttpReply invoke(const BridgeInfo& b, const std::string& command, const std::string& body,
                 bool answer_may_be_lost) {
  HttpRequest req;
  req.target = "/ipc/invoke/" + command;
  req.body = body;
  req.answer_may_be_lost = answer_may_be_lost;
  req.headers = {{"Host", b.host},
                 {"Authorization", "Bearer " + b.token},
                 {"Content-Type", "application/json"}};
  return http_call(b.port, req);
}

struct EventStream::Impl {
  asio::io_context io;
  tcp::socket sock{io};
  std::thread reader;
  std::mutex mu;  // guards the fields below
  std::condition_variable cv;
  bool open = false;
  bool ended = false;
  std::string text;
};

EventStream::EventStream(const BridgeInfo& b) : impl_(std::make_unique<Impl>()) {
  impl_->sock.connect(tcp::endpoint(asio::ip::address_v4::loopback(), b.port));
  std::string head = "GET /ipc/events HTTP/1.1\r\nHost: " + b.host + "\r\nAuthorization: Bearer " +
                     b.token + "\r\nAccept: text/event-stream\r\n\r\n";
  asio::write(impl_->sock, asio::buffer(head));
  impl_->reader = std::thread([impl = impl_.get()]() {
    char chunk[4096];
    while (true) {
      boost::system::error_code ec;
      std::size_t n = impl->sock.read_some(asio::buffer(chunk), ec);
      std::lock_guard lk(impl->mu);
      if (ec) {
        impl->ended = true;
        impl->cv.notify_all();
        return;
      }
      impl->text.append(chunk, n);
      if (!impl->open && impl->text.find("\r\n\r\n") != std::string::npos) {
        impl->open = impl->text.starts_with("HTTP/1.1 200");
      }
      impl->cv.notify_all();
    }
  });
}

EventStream::~EventStream() {
  boost::system::error_code ec;
  impl_->sock.shutdown(tcp::socket::shutdown_both, ec);
  impl_->sock.close(ec);
  if (impl_->reader.joinable()) {
    impl_->reader.join();
  }
}

bool EventStream::wait_open(std::chrono::milliseconds limit) {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, limit, [&]() { return impl_->open || impl_->ended; }) &&
         impl_->open;
}

bool EventStream::wait_event(const std::string& name, std::chrono::milliseconds limit) {
  return wait_text("event: " + name, limit);
}

bool EventStream::wait_text(const std::string& text, std::chrono::milliseconds limit) {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, limit, [&]() {
    return impl_->text.find(text) != std::string::npos || impl_->ended;
  }) && impl_->text.find(text) != std::string::npos;
}

std::string EventStream::received() const {
  std::lock_guard lk(impl_->mu);
  return impl_->text;
}

}  // namespace tallowby::e2e
