#pragma once
// Test helpers: a recorder for a call's one answer, a builder for invocations against a real
// Application on a small runtime, and the run of a task command's runner as the dispatcher runs it.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "commands/context.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "eventually.hpp"
#include "shell/application.hpp"
#include "shell/ipc.hpp"

namespace tallowby::cmdtest {

struct Answer {
  bool ok = false;
  std::string body;  // JSON text on success, the failure text otherwise
  std::thread::id thread;
  bool during_call = false;  // answered while the test thread was inside the dispatcher
};

class AnswerBox {
 public:
  shell::Responder responder() {
    return shell::Responder([this](bool ok, std::string body) {
      std::lock_guard lk(mu_);
      ++count_;
      answer_ = Answer{ok, std::move(body), std::this_thread::get_id(), in_call()};
      cv_.notify_all();
    });
  }

  std::optional<Answer> wait(std::chrono::milliseconds timeout = tallowby::testing::kWaitLimit) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, timeout, [&] { return answer_.has_value(); });
    return answer_;
  }

  int count() {
    std::lock_guard lk(mu_);
    return count_;
  }

  // Set by the test around the dispatcher call (thread-local to the test thread).
  static bool& in_call() {
    thread_local bool flag = false;
    return flag;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Answer> answer_;
  int count_ = 0;
};

struct FakeShell {
  runtime::Runtime rt{2, 2};
  std::shared_ptr<shell::Application> app = std::make_shared<shell::Application>(rt);

  FakeShell() { runtime::Runtime::set_global(&rt); }
  ~FakeShell() {
    rt.stop();
    runtime::Runtime::set_global(nullptr);
  }

  shell::Invocation invocation(std::string command, json::Value payload, AnswerBox& box) {
    shell::Invocation inv;
    inv.command = std::move(command);
    inv.payload = std::move(payload);
    inv.window_label = shell::kMainWindow;
    inv.app = app;
    inv.responder = box.responder();
    return inv;
  }

  // Spawns a task command's runner as the dispatcher does; the box receives its answer.
  template <commands::TaskRunner Runner>
  void spawn(std::string command, json::Value payload, AnswerBox& box, bool bytes = false) {
    shell::Invocation inv = invocation(std::move(command), std::move(payload), box);
    inv.bytes_payload = bytes;
    commands::CommandContext cc{
        .command = inv.command, .window_label = inv.window_label, .app = inv.app};
    rt.spawn(Runner(std::move(inv), std::move(cc)));
  }
  // The same, waiting for the answer; no answer fails the test (and gives an empty Answer).
  template <commands::TaskRunner Runner>
  Answer call(std::string command, json::Value payload, bool bytes = false) {
    AnswerBox box;
    spawn<Runner>(command, std::move(payload), box, bytes);
    auto answer = box.wait();
    EXPECT_TRUE(answer.has_value()) << "no answer from " << command;
    return answer.value_or(Answer{});
  }
  // An inline command's runner, answering on the calling thread.
  template <commands::InlineRunner Runner>
  Answer call_inline(std::string command, json::Value payload = json::Value::object()) {
    AnswerBox box;
    shell::Invocation inv = invocation(command, std::move(payload), box);
    commands::CommandContext cc{
        .command = inv.command, .window_label = inv.window_label, .app = inv.app};
    Runner(inv, cc);
    auto answer = box.wait();
    EXPECT_TRUE(answer.has_value()) << "no answer from " << command;
    return answer.value_or(Answer{});
  }
};

}  // namespace tallowby::cmdtest
