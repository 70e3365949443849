#pragma once
// Helpers for the end-to-end tests: start the real program in a temp home,
// wait for its bridge file, and talk HTTP/1.1 to it on loopback.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "eventually.hpp"

namespace tallowby::database {
class Database;
}

namespace tallowby::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How long a test waits for the program to start or for its background work.
inline constexpr auto kWait = ::tallowby::testing::kWaitLimit;

// A fresh folder removed when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The environment a started program sees: a temp home and a private runtime
// folder (so the single-instance socket is ours alone).
struct ProgramEnv {
  fs::path home;
  fs::path runtime_dir;
  // The session bus the program sees instead of the caller's own; empty: the caller's.
  std::string session_bus{};
  // The X display the program sees (":N"); empty: none.
  std::string display{};
  // The account the program runs as; none: this process's own.
  struct User {
    uid_t uid = 0;
    gid_t gid = 0;
  };
  std::optional<User> user{};
  fs::path app_dir() const { return home / ".quillmark-tallowby"; }
};
// "home" and "run" under `root`, with the runtime folder made and open to its owner only.
ProgramEnv private_program_env(const fs::path& root);
// As private_program_env, for a program run as a plain user runs it: when this process is root,
// as an account without privileges (nobody), so that what the program may open, write or signal
// is a plain user's and not root's. When the program starts, the home and the runtime folder and
// all they hold then become that account's (the folders 0700), HOME names the home and the
// program starts in it; what the test makes there later stays the test's. This process, root,
// still reads and signals all of it; the program's single-instance socket answers its own
// account only.
ProgramEnv plain_user_program_env(const fs::path& root);

// One started program. Its standard output and error go to files in `log_dir`.
class Program {
 public:
  // `executable` empty: the built program (binary_path()).
  Program(const ProgramEnv& env, std::vector<std::string> args, const fs::path& log_dir,
          std::string name, fs::path executable = {});
  ~Program();  // kills the process when it is still running
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  int pid() const { return pid_; }
  // Waits for the process to end; its exit code, or none on time-out. A
  // process ended by a signal reports 128 + the signal number.
  std::optional<int> wait(std::chrono::milliseconds limit);
  void signal(int sig);
  std::string stdout_text() const;
  std::string stderr_text() const;

 private:
  int pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  fs::path out_, err_;
};

struct BridgeInfo {
  std::string url;  // http://127.0.0.1:<port>
  std::string token;
  std::string host;  // 127.0.0.1:<port>
  unsigned short port = 0;
  long pid = 0;
};

// Polls for <app dir>/bridge.json until it parses (or the limit passes).
std::optional<BridgeInfo> wait_for_bridge(const fs::path& app_dir, std::chrono::milliseconds limit);

// Stores a proxy configuration whose listen port the system picks when the proxy starts.
Status save_proxy_on_any_port(const database::Database& db);

// Starts the program headless in `env` into `program` and waits for its bridge; none when no
// bridge.json came within `limit` (the program's standard error then says why).
std::optional<BridgeInfo> start_headless(std::unique_ptr<Program>& program, const ProgramEnv& env,
                                         const fs::path& log_dir, std::string name,
                                         std::chrono::milliseconds limit,
                                         fs::path executable = {});

using tallowby::testing::eventually;

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

struct HttpRequest {
  std::string method = "POST";
  std::string target;
  std::string body;
  // Header name -> value; an empty value leaves the header out entirely.
  std::vector<std::pair<std::string, std::string>> headers;
  // For a request that ends the program: the connection may close before the answer is read.
  bool answer_may_be_lost = false;
};

// One request on a fresh loopback connection. Fails the current test on a
// transport error (and returns status 0); with `answer_may_be_lost`, a connection that closes
// once the request is sent gives an empty reply and no failure.
HttpReply http_call(unsigned short port, const HttpRequest& req);

// The usual authorised command call.
HttpReply invoke(const BridgeInfo& b, const std::string& command, const std::string& body,
                 bool answer_may_be_lost = false);

// Reads the SSE stream of the bridge on a background thread.
class EventStream {
 public:
  explicit EventStream(const BridgeInfo& b);
  ~EventStream();
  // True once the response head (200) arrived.
  bool wait_open(std::chrono::milliseconds limit);
  // True once an "event: <name>" line arrived.
  bool wait_event(const std::string& name, std::chrono::milliseconds limit);
  // True once `text` arrived anywhere in the stream (an event's data, for instance).
  bool wait_text(const std::string& text, std::chrono::milliseconds limit);
  // Everything the stream carried so far, for a failing test's message.
  std::string received() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The environment a toolkit needs on the test's display `display` and nothing of the host's
// desktop: the display itself, no accessibility bridge, and WebKit's page sandbox off when the
// tests run as root (it cannot start then), as name and value.
std::vector<std::pair<std::string, std::string>> display_env(const std::string& display);

fs::path binary_path();
std::string read_file(const fs::path& p);
// Everything the program logged: its log files (the folders below "logs" too) and its standard
// output and error.
std::string program_logs(const ProgramEnv& env, const Program& program);
// Fails the current test for each of `secrets` that `text` holds.
void expect_no_secrets(const std::string& text, std::initializer_list<std::string_view> secrets);
// Writes `text` to `file`, making its folders first.
void write_file(const fs::path& file, std::string_view text);
// Writes an executable script: `body` under a "#!/bin/sh" line, or as it is when it starts with
// its own "#!" line.
void write_script(const fs::path& file, std::string_view body);
// `bin` first, then this process's PATH.
std::string path_with(const fs::path& bin);
// The number `sql` answers in the program's database, read on a read-only connection of its
// own (waiting up to 5 s for the program's writer); -1, failing the test, when none comes.
std::int64_t query_program_db(const ProgramEnv& env, std::string_view sql);

}  // namespace tallowby::e2e
