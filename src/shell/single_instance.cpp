/*
 * Lets one process own a Unix socket while later starts hand it their arguments. `acquire` takes a
 * file lock and tries to connect: success makes the caller the secondary, which sends its argv and
 * folder and waits for an acknowledgement; a refusal or a missing file makes it the primary, which
 * binds the socket and starts the listener thread. That thread serves one connection at a time and
 * runs the callbacks itself. The destructor wakes and joins it before removing the socket file.
 */
#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "platform/private_temp.hpp"
#include "platform/xdg.hpp"

namespace tallowby::shell {

namespace {

constexpr const char* kTarget = "tallowby_lib";
constexpr std::uint32_t kMaxFrame = 1u << 20;

std::error_code last_error() { return {errno, std::generic_category()}; }

// Sole owner of one descriptor, with -1 for none. A move leaves -1 behind, so a descriptor is
// closed once.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Both starts must derive the same socket name, so the constants have to stay the same between
// builds that should find each other. Bytes are taken as unsigned to avoid sign extension above
// 0x7F.
std::uint64_t fnv1a(std::string_view s) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

bool make_address(const std::filesystem::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string& s = path.native();
  // Equality is refused too, because the zeroed buffer must keep a final zero: with Linux's
  // 108-byte `sun_path` the longest path is 107 bytes.
  if (s.size() >= sizeof addr.sun_path) {
    return false;
  }
  std::memcpy(addr.sun_path, s.data(), s.size());
  return true;
}

// 1500 ms becomes 1 s and 500000 µs. The limit applies to each send or recv and not to a whole
// frame, and zero means no limit.
void set_timeouts(int fd, std::chrono::milliseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    // May accept only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into an
    // error instead of a SIGPIPE, which would end the process by default.
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool read_all(int fd, char* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) {
      continue;
    }
    if (r <= 0) {
      return false;
    }
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// Frames are a 4-byte big-endian length followed by that many bytes of JSON text.
bool send_frame(int fd, const std::string& text) {
  // For a text of 300 bytes the header is 00 00 01 2C.
  auto n = static_cast<std::uint32_t>(text.size());
  char head[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  return write_all(fd, head, 4) && write_all(fd, text.data(), text.size());
}

std::optional<json::Value> recv_frame(int fd) {
  unsigned char head[4];
  if (!read_all(fd, reinterpret_cast<char*>(head), 4)) {
    return std::nullopt;
  }
  std::uint32_t n = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                    (std::uint32_t{head[2]} << 8) | std::uint32_t{head[3]};
  if (n > kMaxFrame) {
    return std::nullopt;
  }
  std::string text(n, '\0');
  if (!read_all(fd, text.data(), n)) {
    return std::nullopt;
  }
  auto v = json::parse(text);
  if (!v) {
    return std::nullopt;
  }
  return std::move(*v);
}

bool same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // The kernel records these credentials at connect time, so the check does not depend on what the
  // peer sends.
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

}  // namespace

// State shared with the listener thread without a lock: everything is filled in before the thread
// starts and left alone until it is joined.
struct SingleInstance::Listener {
  Fd sock;
  Fd wake;
  dev_t dev = 0;
  ino_t ino = 0;
  Callback on_second;
  std::function<std::string(const std::vector<std::string>&)> answer;
  std::chrono::milliseconds io_timeout;
  std::thread thread;

  // Takes ownership of `fd`. A malformed request is closed without a reply, which the other start
  // reports as a missing acknowledgement.
  void serve_one(int fd) {
    Fd conn(fd);
    if (!same_user(conn.get())) {
      TLOG_WARN(kTarget, "single instance: refused a connection from another user");
      return;
    }
    set_timeouts(conn.get(), io_timeout);
    auto msg = recv_frame(conn.get());
    if (!msg || !msg->is_object()) {
      return;
    }
    auto argv_it = msg->find("argv");
    auto cwd_it = msg->find("cwd");
    if (argv_it == msg->end() || !argv_it->is_array() || cwd_it == msg->end() ||
        !cwd_it->is_string()) {
      return;
    }
    std::vector<std::string> argv;
    for (const auto& a : *argv_it) {
      if (!a.is_string()) {
        return;
      }
      argv.push_back(a.get<std::string>());
    }
    json::Value ack{{"ok", true}};
    // `ok` stays true even when a callback throws, so it confirms receipt and not success. The
    // catch also keeps such an exception inside the thread, where it would otherwise end the
    // process.
    try {
      if (answer) {
        if (std::string text = answer(argv); !text.empty()) {
          ack["answer"] = std::move(text);
        }
      }
      on_second(std::move(argv), cwd_it->get<std::string>());
    } catch (const std::exception& e) {
      TLOG_ERROR(kTarget, "single instance callback failed: {}", e.what());
    }
    send_frame(conn.get(), json::dump_compact(ack));
  }

  void run() {
    for (;;) {
      pollfd fds[2] = {{sock.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) {
          continue;
        }
        TLOG_ERROR(kTarget, "single instance listener stopped: {}", std::strerror(errno));
        return;
      }
      // Tested before the socket, so a shutdown does not serve one more connection.
      if (fds[1].revents != 0) {
        return;
      }
      if (fds[0].revents & POLLIN) {
        int c = ::accept4(sock.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          serve_one(c);
        }
      }
    }
  }
};

SingleInstance::SingleInstance(Role role, std::filesystem::path path)
    : role_(role), path_(std::move(path)) {}

SingleInstance::~SingleInstance() {
  if (!listener_) {
    return;
  }
  // A nonzero count makes the eventfd readable and ends the poll in `run`; without it the join
  // could wait forever.
  std::uint64_t one = 1;
  [[maybe_unused]] auto w = ::write(listener_->wake.get(), &one, sizeof one);
  if (listener_->thread.joinable()) {
    listener_->thread.join();
  }
  // Remove the socket file only while it is still the one this instance bound.
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == listener_->dev &&
      st.st_ino == listener_->ino) {
    ::unlink(path_.c_str());
  }
}

Result<std::filesystem::path> SingleInstance::default_socket_path() {
  std::filesystem::path dir;
  if (auto rt = platform::runtime_dir()) {
    dir = *rt;
  } else {
    // The private folder under /tmp when there is no runtime folder.
    dir = TRY(platform::private_temp_dir());
  }
  std::string home = core::get_home_dir().string();
  return dir / fmt::format("quillmark-tallowby-{:016x}.sock", fnv1a(home));
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(std::vector<std::string> argv,
                                                                Callback on_second,
                                                                Options options) {
  std::filesystem::path path = options.socket_path;
  if (path.empty()) {
    path = TRY(default_socket_path());
  }
  std::string cwd = options.cwd;
  if (cwd.empty()) {
    std::error_code ec;
    cwd = std::filesystem::current_path(ec).string();
  }
  sockaddr_un addr{};
  if (!make_address(path, addr)) {
    return fail(AppError::io(path.string(), std::make_error_code(std::errc::filename_too_long)));
  }

  // Serialises concurrent starts so that two of them never both replace a stale socket.
  std::filesystem::path lock_path = path;
  lock_path += ".lock";
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) {
    return fail(AppError::io(lock_path.string(), last_error()));
  }
  // The lock lives as long as its descriptor, so each early return below releases it through `Fd`.
  // The lock file itself stays in place.
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) {
      return fail(AppError::io(lock_path.string(), last_error()));
    }
  }

  Fd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!client) {
    return fail(AppError::io(path.string(), last_error()));
  }
  if (::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    // The role is settled, so other starts need not wait for this exchange.
    lock.reset();
    set_timeouts(client.get(), options.io_timeout);
    json::Value msg = json::Value::object();
    msg["argv"] = argv;
    msg["cwd"] = cwd;
    if (!send_frame(client.get(), json::dump_compact(msg))) {
      return fail(AppError::io(path.string(), last_error()));
    }
    auto ack = recv_frame(client.get());
    if (!ack) {
      return fail(AppError::message("the running instance did not acknowledge the start"));
    }
    std::unique_ptr<SingleInstance> secondary(new SingleInstance(Role::Secondary, path));
    if (ack->is_object()) {
      if (auto it = ack->find("answer"); it != ack->end() && it->is_string()) {
        secondary->answer_ = it->get<std::string>();
      }
    }
    return secondary;
  }
  // ECONNREFUSED means that nobody listens at the path and ENOENT that there is no file at all.
  // Other errors do not show that the path is free, so nothing is replaced.
  if (errno != ECONNREFUSED && errno != ENOENT) {
    return fail(AppError::io(path.string(), last_error()));
  }
  client.reset();

  // Nobody listens: replace a stale socket file (never anything else).
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return fail(AppError::io(path.string(), std::make_error_code(std::errc::file_exists)));
    }
    ::unlink(path.c_str());
  }
  auto listener = std::make_unique<Listener>();
  listener->sock = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  listener->wake = Fd(::eventfd(0, EFD_CLOEXEC));
  if (!listener->sock || !listener->wake) {
    return fail(AppError::io(path.string(), last_error()));
  }
  if (::bind(listener->sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(path.c_str(), 0600) != 0 || ::listen(listener->sock.get(), 16) != 0) {
    return fail(AppError::io(path.string(), last_error()));
  }
  if (::lstat(path.c_str(), &st) == 0) {
    listener->dev = st.st_dev;
    listener->ino = st.st_ino;
  }
  // Held until the socket listens: a start that was waiting now connects instead of treating the
  // file as stale.
  lock.reset();
  listener->on_second = std::move(on_second);
  listener->answer = std::move(options.answer);
  listener->io_timeout = options.io_timeout;
  Listener* raw = listener.get();
  // Started after the callbacks are in place; earlier connections wait in the backlog. The raw
  // pointer stays valid when `listener` moves into `self`, because only the unique_ptr moves and
  // not the object.
  listener->thread = std::thread([raw] { raw->run(); });
  std::unique_ptr<SingleInstance> self(new SingleInstance(Role::Primary, path));
  self->listener_ = std::move(listener);
  return self;
}

}  // namespace tallowby::shell
