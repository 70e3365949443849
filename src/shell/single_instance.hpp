#pragma once
// One running program per user and home directory. The first start listens on a Unix
// socket in the user's runtime folder; a later start connects, hands over its argv
// and working directory, waits for the acknowledgement (which may carry a text for it to
// print, such as a fresh address of the interface) and then exits 0. Only peers of the same
// uid are accepted. The entry calls `acquire` before anything else.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace tallowby::shell {

struct SingleInstanceOptions {
  std::filesystem::path socket_path;  // empty: SingleInstance::default_socket_path()
  std::string cwd;                    // empty: the current directory
  std::chrono::milliseconds io_timeout{5000};
  // Primary: the text handed back to a later start with its acknowledgement, on the listener
  // thread after the callback (it must return quickly); empty: none.
  std::function<std::string(const std::vector<std::string>& argv)> answer;
};

class SingleInstance {
 public:
  enum class Role { Primary, Secondary };
  // Called on the listener thread for each later start; it must return quickly.
  using Callback = std::function<void(std::vector<std::string> argv, std::string cwd)>;

  using Options = SingleInstanceOptions;

  // Becomes the primary instance, or forwards `argv` to the running one and returns a
  // Secondary. A socket file without a listener is replaced. Fails when the socket
  // folder is unsafe, or when the running instance does not acknowledge in time.
  static Result<std::unique_ptr<SingleInstance>> acquire(std::vector<std::string> argv,
                                                         Callback on_second, Options options = {});

  // <runtime dir or private /tmp folder>/quillmark-tallowby-<hash of home>.sock; the
  // private folder is created 0700 and must belong to this user.
  static Result<std::filesystem::path> default_socket_path();

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  Role role() const { return role_; }
  const std::filesystem::path& socket_path() const { return path_; }
  // Secondary: the running instance's answer ("" when it gave none).
  const std::string& answer() const { return answer_; }

 private:
  struct Listener;
  SingleInstance(Role role, std::filesystem::path path);
  Role role_;
  std::filesystem::path path_;
  std::string answer_;
  std::unique_ptr<Listener> listener_;
};

}  // namespace tallowby::shell
