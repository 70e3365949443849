/*
 * Forks a child that replaces itself with this same test program in listing mode, and reads its
 * output through a pipe.
 */
#include "shell/process.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tallowby::shell {
namespace {

TEST(RestartProcess, ReExecutesThisProgramWithTheGivenArguments) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    auto st =
        restart_process({"shell_tests", "--gtest_list_tests", "--gtest_filter=RestartProcess.*"});
    ::_exit(st.has_value() ? 98 : 99);  // only reached when exec failed
  }
  ::close(out[1]);
  std::string text;
  char buf[512];
  ssize_t n;
  // Reading ends only when every write end is closed, including the parent's own. Draining before
  // waitpid keeps the child from blocking on a full pipe.
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) {
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(text.find("ReExecutesThisProgramWithTheGivenArguments"), std::string::npos) << text;
  // A missing TrayRegistry shows that the filter argument arrived too.
  EXPECT_EQ(text.find("TrayRegistry"), std::string::npos);
}

}  // namespace
}  // namespace tallowby::shell
