/*
 * Routes an interface call by its name to a shell operation or a table entry, and runs the entry
 * on the inline lane, the calling thread or the runtime. The invocation is moved along and owned
 * by whoever runs the handler, while the command's context is built just before that move.
 * Whichever way it runs, the handler is wrapped so that an exception or a silent return becomes a
 * logged rejection. The setup is shared by the calls of one handler and supplies the lane and the
 * exit callbacks.
 */
#include "app/dispatcher.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "app/command_table.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/supervised_lane.hpp"
#include "services/app_context.hpp"
#include "shell/application.hpp"
#include "shell/bridge.hpp"
#include "shell/operations.hpp"

namespace tallowby::app {
namespace {

namespace asio = boost::asio;
constexpr const char* kDispatcherLog = "tallowby_lib::app::dispatcher";

std::string fault_text(std::string_view command, std::string_view what) {
  return fmt::format("command {} failed unexpectedly: {}", command, what);
}

// A handler that returned without answering is a fault; answer so the call never hangs.
void answer_if_silent(const shell::Responder& responder, std::string_view command) {
  // Checked as soon as the handler ends, so a handler must answer before it returns or finishes
  // its coroutine; leaving the answer to work it started elsewhere gets the call rejected here.
  if (!responder.answered()) {
    TLOG_ERROR(kDispatcherLog, "command {} finished without an answer", command);
    responder.reject(fault_text(command, "no answer"));
  }
}

// Owns the invocation for the task's whole life; a thrown exception is caught,
// logged and answered as a failure.
asio::awaitable<void> run_task(commands::TaskRunner handler, shell::Invocation inv,
                               commands::CommandContext ctx) {
  // Copied first because the invocation is moved into the handler, and both are still needed
  // afterwards for the log and a failure answer.
  shell::Responder responder = inv.responder;
  std::string command = inv.command;
  std::string fault;
  try {
    co_await handler(std::move(inv), std::move(ctx));
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "unknown exception";
  }
  if (!fault.empty()) {
    TLOG_ERROR(kDispatcherLog, "command {} threw: {}", command, fault);
    responder.reject(fault_text(command, fault));
    co_return;
  }
  answer_if_silent(responder, command);
}

// The handler only borrows the invocation, so its command and responder can still be used after a
// throw; run_task has to copy them.
void run_inline(commands::InlineRunner handler, shell::Invocation& inv,
                const commands::CommandContext& ctx) {
  try {
    handler(inv, ctx);
  } catch (const std::exception& e) {
    TLOG_ERROR(kDispatcherLog, "command {} threw: {}", inv.command, e.what());
    inv.responder.reject(fault_text(inv.command, e.what()));
    return;
  } catch (...) {
    TLOG_ERROR(kDispatcherLog, "command {} threw an unknown exception", inv.command);
    inv.responder.reject(fault_text(inv.command, "unknown exception"));
    return;
  }
  answer_if_silent(inv.responder, inv.command);
}

// Cuts off the fraction: 2000 ms and 2999 ms both read as 2 s, and anything under a second as 0 s.
std::int64_t whole_seconds(std::chrono::milliseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// Queues the call on the lane, which owns it from then on.
void post_inline(runtime::SupervisedLane& lane, commands::InlineRunner handler,
                 shell::Invocation&& inv, commands::CommandContext&& ctx) {
  runtime::SupervisedLane::Job job;
  // The command's name is the key, so a stuck call causes refusals for the same command and not
  // for the others.
  job.key = inv.command;
  // Takes its own copies of the responder and the name, and has to be built before the invocation
  // is moved into the run closure below.
  job.refuse = [responder = inv.responder,
                command = inv.command](std::chrono::milliseconds running) {
    responder.reject(fmt::format(
        "command {} is busy: an earlier call has been running for {} s without an answer (a "
        "file it reads or writes does not respond); try again once it has answered",
        command, whole_seconds(running)));
  };
  // The closure owns the invocation and the context until the lane runs it, long after the
  // caller's objects may be gone. It is mutable because run_inline needs a non-const invocation.
  job.run = [handler, inv = std::move(inv), ctx = std::move(ctx)]() mutable {
    run_inline(handler, inv, ctx);
  };
  lane.post(std::move(job));
}

commands::CommandContext context_of(const shell::Invocation& inv,
                                    const commands::CommandSetup& setup) {
  // The services pointer is null without an application or before start-up has registered the
  // context, so a handler has to allow for that. It is a bare pointer that keeps nothing alive: it
  // is good only while the application holds the context.
  return commands::CommandContext{
      .command = inv.command,
      .window_label = inv.window_label,
      .app = inv.app,
      // The bridge answers before the database opens, so the
      // context registered at start-up is looked up per call.
      .services = inv.app ? inv.app->state<services::AppContext>().get() : nullptr,
      .exit_cleanup = setup.exit_cleanup,
      .save_window_state = setup.save_window_state};
}

}  // namespace

void dispatch_entry(const CommandEntry& entry, shell::Invocation&& inv,
                    const commands::CommandSetup& setup) {
  // Built before any branch below moves the invocation away.
  commands::CommandContext ctx = context_of(inv, setup);
  if (entry.kind == CommandKind::Inline) {
    // Without a lane in the setup, as with the default one, inline commands run on the calling
    // thread and are answered before this returns. An interface_thread entry does so even when
    // there is a lane.
    if (setup.inline_lane && !entry.interface_thread) {
      post_inline(*setup.inline_lane, entry.inline_handler, std::move(inv), std::move(ctx));
      return;
    }
    // Moved into a local so that the invocation is released when this returns, as on the other
    // roads that take it over.
    shell::Invocation owned = std::move(inv);
    run_inline(entry.inline_handler, owned, ctx);
    return;
  }
  // Picked while the invocation still holds its application; a call without one runs on the global
  // runtime.
  runtime::Runtime& rt = inv.app ? inv.app->runtime() : runtime::Runtime::global();
  rt.spawn(run_task(entry.task_handler, std::move(inv), std::move(ctx)));
}

bool invoke_handler(shell::Invocation&& inv, const commands::CommandSetup& setup) {
  // The prefix is tested before the table, so such a name reaches the table only when the setup
  // has no shell operations or the call has no application. Otherwise the shell's own true or
  // false is passed back.
  if (setup.shell_operations && inv.app &&
      std::string_view(inv.command).starts_with(shell::kShellOperationPrefix)) {
    return shell::handle_shell_operation(*inv.app, std::move(inv), *setup.shell_operations);
  }
  const CommandEntry* entry = find_command(inv.command);
  if (entry == nullptr) {
    // The invocation has not been moved yet, so the caller gets it back unanswered.
    return false;
  }
  dispatch_entry(*entry, std::move(inv), setup);
  return true;
}

std::shared_ptr<runtime::SupervisedLane> make_inline_lane(std::chrono::milliseconds stall_limit) {
  // Both callbacks only write to the log. The interface learns of a stalled command from the
  // refuse text that post_inline puts on each job.
  return std::make_shared<runtime::SupervisedLane>(runtime::SupervisedLane::Options{
      .thread_name = "inline-lane",
      .stall_limit = stall_limit,
      .left_behind =
          [](const std::string& command, std::chrono::milliseconds running) {
            TLOG_WARN(kDispatcherLog,
                      "command {} is still running after {} s; later commands go on without it",
                      command, whole_seconds(running));
          },
      .finished_late =
          [](const std::string& command, std::chrono::milliseconds took) {
            TLOG_INFO(kDispatcherLog, "command {} answered after {} s", command,
                      whole_seconds(took));
          }});
}

shell::InvokeHandler make_invoke_handler(commands::CommandSetup setup) {
  // The setup is moved into the closure and lives as long as the handler, so its calls share one
  // lane and one set of callbacks.
  return [setup = std::move(setup)](shell::Invocation&& inv) {
    return invoke_handler(std::move(inv), setup);
  };
}

}  // namespace tallowby::app
