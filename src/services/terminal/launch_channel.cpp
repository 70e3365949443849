#include "services/terminal/launch_channel.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <system_error>

#include "core/uuid.hpp"
#include "platform/private_temp.hpp"
#include "platform/spawn.hpp"

namespace tallowby::services::terminal {

namespace {

constexpr std::size_t kMaxSpecBytes = 4 * 1024 * 1024;
constexpr std::size_t kMaxExitLineBytes = 128;
constexpr auto kPollStep = std::chrono::milliseconds(100);

AppError errno_error(std::string what) {
  return AppError::io_context(std::move(what), std::error_code(errno, std::generic_category()));
}

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Poll one descriptor for input up to `limit`; false on time-out or error.
bool wait_readable(int fd, std::chrono::milliseconds limit) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  for (;;) {
    int r = ::poll(&p, 1, static_cast<int>(limit.count()));
    if (r < 0 && errno == EINTR) {
      continue;
    }
    return r > 0;
  }
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool peer_is_own_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

std::string trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) {
    return {};
  }
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

sockaddr_un unix_address(const std::filesystem::path& path, bool& fits) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  fits = p.size() < sizeof(addr.sun_path);
  if (fits) {
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  }
  return addr;
}

}  // namespace

// ---- launch --------------------------------------------------------------------------------------

std::string encode_launcher_spec(const LauncherSpec& spec) {
  nlohmann::json env = nlohmann::json::array();
  for (const auto& e : spec.env) {
    env.push_back({{"name", e.name},
                   {"value", e.value ? nlohmann::json(*e.value) : nlohmann::json(nullptr)}});
  }
  nlohmann::json j = {{"program", spec.program},
                      {"args", spec.args},
                      {"env", env},
                      {"cwd", spec.cwd ? nlohmann::json(*spec.cwd) : nlohmann::json(nullptr)},
                      {"banner", spec.banner},
                      {"tempFiles", spec.temp_files},
                      {"pause", spec.pause},
                      {"exitLine", spec.exit_line}};
  // One line: the dump escapes every control character inside the strings.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<LauncherSpec> decode_launcher_spec(std::string_view line) {
  try {
    auto j = nlohmann::json::parse(line);
    LauncherSpec spec;
    spec.program = j.at("program").get<std::string>();
    spec.args = j.at("args").get<std::vector<std::string>>();
    for (const auto& e : j.at("env")) {
      EnvEntry entry{.name = e.at("name").get<std::string>(), .value = std::nullopt};
      if (!e.at("value").is_null()) {
        entry.value = e.at("value").get<std::string>();
      }
      spec.env.push_back(std::move(entry));
    }
    if (!j.at("cwd").is_null()) {
      spec.cwd = j.at("cwd").get<std::string>();
    }
    spec.banner = j.at("banner").get<std::string>();
    spec.temp_files = j.at("tempFiles").get<std::vector<std::string>>();
    spec.pause = j.at("pause").get<bool>();
    spec.exit_line = j.at("exitLine").get<std::string>();
    return spec;
  } catch (const std::exception& e) {
    return fail(AppError::message(std::string("bad launch spec: ") + e.what()));
  }
}

bool is_launch_id(std::string_view id) {
  if (id.size() != 36) {
    return false;
  }
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_place ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

std::filesystem::path launch_socket_path(const std::filesystem::path& dir, std::string_view id) {
  return dir / ("launch-" + std::string(id) + ".sock");
}

// ---- the program's end -----------------------------------------------------------------------

Result<LaunchSocket> LaunchSocket::create(const std::filesystem::path& dir) {
  std::string id = core::random_uuid_v4();
  auto path = launch_socket_path(dir, id);
  bool fits = false;
  sockaddr_un addr = unix_address(path, fits);
  if (!fits) {
    return fail(AppError::message("launch socket path too long: " + path.string()));
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return fail(errno_error("launch socket"));
  }
  // bind creates the node exclusively (an existing name fails with EADDRINUSE); the folder is
  // 0700, so nobody else reaches it before the mode is narrowed.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    auto err = errno_error("bind " + path.string());
    ::close(fd);
    return fail(err);
  }
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 4) != 0) {
    auto err = errno_error("listen " + path.string());
    ::close(fd);
    ::unlink(path.c_str());
    return fail(err);
  }
  return LaunchSocket(fd, std::move(id), std::move(path));
}

LaunchSocket::LaunchSocket(LaunchSocket&& other) noexcept
    : listen_fd_(std::exchange(other.listen_fd_, -1)),
      conn_fd_(std::exchange(other.conn_fd_, -1)),
      id_(std::move(other.id_)),
      path_(std::exchange(other.path_, {})) {}

LaunchSocket& LaunchSocket::operator=(LaunchSocket&& other) noexcept {
  if (this != &other) {
    unlink_path();
    close_fd(listen_fd_);
    close_fd(conn_fd_);
    listen_fd_ = std::exchange(other.listen_fd_, -1);
    conn_fd_ = std::exchange(other.conn_fd_, -1);
    id_ = std::move(other.id_);
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

LaunchSocket::~LaunchSocket() {
  unlink_path();
  close_fd(listen_fd_);
  close_fd(conn_fd_);
}

void LaunchSocket::unlink_path() {
  if (!path_.empty()) {
    ::unlink(path_.c_str());
    path_.clear();
  }
}

Result<LaunchSocket::Accepted> LaunchSocket::accept_own(
    std::chrono::milliseconds limit, const std::function<bool()>& should_stop) {
  if (listen_fd_ < 0) {
    return fail(AppError::message("launch socket already used"));
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (should_stop && should_stop()) {
      return Accepted::Stopped;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return Accepted::TimedOut;
    }
    if (!wait_readable(listen_fd_, std::min(left, kPollStep))) {
      continue;
    }
    int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) {
        continue;
      }
      return fail(errno_error("accept launch socket"));
    }
    if (!peer_is_own_user(c)) {
      ::close(c);  // another user's process: refused, the wait goes on
      continue;
    }
    conn_fd_ = c;
    // One launcher per socket: nobody else can connect from now on.
    unlink_path();
    close_fd(listen_fd_);
    return Accepted::Connected;
  }
}

Status LaunchSocket::send_line(std::string_view line) {
  std::string bytes(line);
  bytes.push_back('\n');
  if (conn_fd_ < 0 || !write_all(conn_fd_, bytes)) {
    return fail(errno_error("send launch spec"));
  }
  return {};
}

LaunchSocket::LineOutcome LaunchSocket::read_line(std::chrono::milliseconds limit) {
  LineOutcome out;
  if (conn_fd_ < 0) {
    return out;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string buf;
  while (buf.find('\n') == std::string::npos && buf.size() < kMaxExitLineBytes) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !wait_readable(conn_fd_, left)) {
      out.timed_out = true;
      return out;
    }
    char chunk[64];
    ssize_t n = ::recv(conn_fd_, chunk, std::min(sizeof(chunk), kMaxExitLineBytes - buf.size()), 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  close_fd(conn_fd_);
  std::string first = buf.substr(0, buf.find('\n'));
  std::string line = trim(first);
  if (!line.empty()) {
    out.line = std::move(line);
  }
  return out;
}

// ---- the launcher's end -------------------------------------------------------------------------

namespace {

std::optional<std::string> read_spec_line(int fd) {
  std::string buf;
  for (;;) {
    char chunk[4096];
    ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return std::nullopt;
    }
    buf.append(chunk, static_cast<std::size_t>(n));
    if (auto nl = buf.find('\n'); nl != std::string::npos) {
      buf.resize(nl);
      return buf;
    }
    if (buf.size() > kMaxSpecBytes) {
      return std::nullopt;
    }
  }
}

void wait_for_key() {
  if (::isatty(STDIN_FILENO) == 0) {
    return;
  }
  termios old{};
  const bool raw = ::tcgetattr(STDIN_FILENO, &old) == 0;
  if (raw) {
    termios t = old;
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &t);
  }
  char c = 0;
  while (::read(STDIN_FILENO, &c, 1) < 0 && errno == EINTR) {
  }
  if (raw) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &old);
  }
}

int run_spec(const LauncherSpec& spec) {
  if (!spec.banner.empty()) {
    std::printf("%s\n", spec.banner.c_str());
    std::fflush(stdout);
  }
  for (const auto& e : spec.env) {
    if (e.value) {
      ::setenv(e.name.c_str(), e.value->c_str(), 1);
    } else {
      ::unsetenv(e.name.c_str());
    }
  }
  if (spec.cwd && ::chdir(spec.cwd->c_str()) != 0) {
    std::fprintf(stderr, "cannot enter %s: %s\n", spec.cwd->c_str(), std::strerror(errno));
    return 1;
  }
  std::optional<std::filesystem::path> program;
  if (spec.program.find('/') != std::string::npos) {
    program = spec.program;
  } else {
    program = platform::find_program(spec.program);
  }
  if (!program) {
    std::fprintf(stderr, "%s: not found\n", spec.program.c_str());
    return 127;
  }
  std::vector<std::string> argv{spec.program};
  argv.insert(argv.end(), spec.args.begin(), spec.args.end());
  auto status = platform::run_and_wait(*program, argv);
  if (!status) {
    std::fprintf(stderr, "%s\n", status.error().display().c_str());
    return 127;
  }
  return *status;
}

}  // namespace

int run_launcher_mode(std::string_view id, const std::filesystem::path& dir) {
  if (!is_launch_id(id)) {
    std::fputs("invalid launch id\n", stderr);
    return 2;
  }
  auto path = launch_socket_path(dir, id);
  bool fits = false;
  sockaddr_un addr = unix_address(path, fits);
  int fd = fits ? ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    std::fprintf(stderr, "cannot reach the launch socket %s\n", path.c_str());
    if (fd >= 0) {
      ::close(fd);
    }
    return 2;
  }
  auto line = read_spec_line(fd);
  auto spec = line ? decode_launcher_spec(*line)
                   : Result<LauncherSpec>(fail(AppError::message("no launch spec received")));
  if (!spec) {
    std::fprintf(stderr, "%s\n", spec.error().display().c_str());
    ::close(fd);
    return 2;
  }
  const int code = run_spec(*spec);
  for (const auto& f : spec->temp_files) {
    std::error_code ec;
    std::filesystem::remove(f, ec);
  }
  write_all(fd, std::to_string(code) + "\n");
  ::close(fd);
  if (spec->pause) {
    std::printf("\n%s\n", spec->exit_line.c_str());
    std::fflush(stdout);
    wait_for_key();
  }
  return code;
}

int run_launcher_mode(std::string_view id) {
  auto dir = platform::private_temp_dir();
  if (!dir) {
    std::fprintf(stderr, "%s\n", dir.error().display().c_str());
    return 2;
  }
  return run_launcher_mode(id, *dir);
}

}  // namespace tallowby::services::terminal
