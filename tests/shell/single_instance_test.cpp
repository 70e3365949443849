#include "shell/single_instance.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>

#include "core/scoped_temp_home.hpp"

namespace tallowby::shell {
namespace {

using tallowby::testing::ScopedEnv;
using tallowby::testing::TempDir;

struct Received {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::vector<std::string>, std::string>> calls;

  SingleInstance::Callback callback() {
    return [this](std::vector<std::string> argv, std::string cwd) {
      std::lock_guard lk(mu);
      calls.emplace_back(std::move(argv), std::move(cwd));
      cv.notify_all();
    };
  }
};

SingleInstanceOptions at(const std::filesystem::path& p, std::string cwd = "/work/dir") {
  SingleInstanceOptions o;
  o.socket_path = p;
  o.cwd = std::move(cwd);
  o.io_timeout = std::chrono::milliseconds(2000);
  return o;
}

TEST(SingleInstance, SecondStartForwardsArgvAndCwdToThePrimary) {
  TempDir d;
  auto sock = d.path() / "s.sock";
  Received got;
  auto primary = SingleInstance::acquire({"prog"}, got.callback(), at(sock));
  ASSERT_TRUE(primary.has_value()) << primary.error().display();
  EXPECT_EQ((*primary)->role(), SingleInstance::Role::Primary);

  std::vector<std::string> argv{"prog", "tallowby://v1/import?resource=provider", "ü \"q\""};
  auto second = SingleInstance::acquire(
      argv, [](auto, auto) { FAIL(); }, at(sock, "/other"));
  ASSERT_TRUE(second.has_value()) << second.error().display();
  EXPECT_EQ((*second)->role(), SingleInstance::Role::Secondary);

  // The acknowledgement comes after the callback, so the call is already recorded.
  std::lock_guard lk(got.mu);
  ASSERT_EQ(got.calls.size(), 1u);
  EXPECT_EQ(got.calls[0].first, argv);
  EXPECT_EQ(got.calls[0].second, "/other");
}

TEST(SingleInstance, SocketIsPrivateAndRemovedWhenThePrimaryEnds) {
  TempDir d;
  auto sock = d.path() / "s.sock";
  {
    auto primary = SingleInstance::acquire(
        {"prog"}, [](auto, auto) {}, at(sock));
    ASSERT_TRUE(primary.has_value());
    struct stat st {};
    ASSERT_EQ(::lstat(sock.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0077, 0u);
  }
  EXPECT_FALSE(std::filesystem::exists(sock));
  Received got;
  auto next = SingleInstance::acquire({"prog"}, got.callback(), at(sock));
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ((*next)->role(), SingleInstance::Role::Primary);
}

TEST(SingleInstance, StaleSocketIsReplacedButOtherFilesAreNot) {
  TempDir d;
  auto sock = d.path() / "s.sock";
  {
    // A socket file left behind by a process that died: bound, never listening.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, sock.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
  }
  auto primary = SingleInstance::acquire(
      {"prog"}, [](auto, auto) {}, at(sock));
  ASSERT_TRUE(primary.has_value()) << primary.error().display();
  EXPECT_EQ((*primary)->role(), SingleInstance::Role::Primary);

  auto regular = d.path() / "regular";
  std::ofstream(regular) << "keep me";
  EXPECT_FALSE(SingleInstance::acquire(
                   {"prog"}, [](auto, auto) {}, at(regular))
                   .has_value());
  EXPECT_TRUE(std::filesystem::is_regular_file(regular));
}

TEST(SingleInstance, ConnectionsFromAnotherUserAreRefused) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to connect as another user";
  }
  TempDir d;
  ::chmod(d.path().c_str(), 0777);
  auto sock = d.path() / "s.sock";
  Received got;
  auto primary = SingleInstance::acquire({"prog"}, got.callback(), at(sock));
  ASSERT_TRUE(primary.has_value());
  ::chmod(sock.c_str(), 0777);

  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
      ::_exit(2);
    }
    // Speak the protocol directly: a valid hand-over that must get no answer.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, sock.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::_exit(3);
    }
    std::string body = R"({"argv":["intruder"],"cwd":"/"})";
    char head[4] = {0, 0, 0, static_cast<char>(body.size())};
    // The listener may already have hung up; that is a refusal too.
    ::send(fd, head, 4, MSG_NOSIGNAL);
    ::send(fd, body.data(), body.size(), MSG_NOSIGNAL);
    char c;
    ::_exit(::read(fd, &c, 1) <= 0 ? 0 : 1);  // closed without an acknowledgement
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::lock_guard lk(got.mu);
  EXPECT_TRUE(got.calls.empty());
}

TEST(SingleInstance, DefaultPathIsPerHomeInTheRuntimeFolder) {
  TempDir rt, h1, h2;
  ScopedEnv r("XDG_RUNTIME_DIR", rt.path().string());
  std::filesystem::path p1, p2;
  {
    ScopedEnv h("TALLOWBY_TEST_HOME", h1.path().string());
    p1 = SingleInstance::default_socket_path().value();
  }
  {
    ScopedEnv h("TALLOWBY_TEST_HOME", h2.path().string());
    p2 = SingleInstance::default_socket_path().value();
  }
  EXPECT_EQ(p1.parent_path(), rt.path());
  EXPECT_EQ(p2.parent_path(), rt.path());
  EXPECT_NE(p1, p2);
}

TEST(SingleInstance, WithoutARuntimeFolderAPrivateTmpFolderIsUsed) {
  TempDir h;
  ScopedEnv r("XDG_RUNTIME_DIR", std::nullopt);
  ScopedEnv home("TALLOWBY_TEST_HOME", h.path().string());
  auto p = SingleInstance::default_socket_path();
  ASSERT_TRUE(p.has_value()) << p.error().display();
  struct stat st {};
  ASSERT_EQ(::lstat(p->parent_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::getuid());
}

}  // namespace
}  // namespace tallowby::shell
