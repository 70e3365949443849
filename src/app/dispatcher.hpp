#pragma once
// The command dispatcher: the one entry of every interface call to the
// program's own commands. The bridge calls the handler `make_invoke_handler`
// gives on the interface thread; inline commands run one after another on the
// inline lane (those that work the windows on the interface thread, before it
// returns), task commands are handed to the runtime and answer from there.

#include <chrono>
#include <memory>

#include "app/command_table.hpp"
#include "commands/context.hpp"
#include "shell/ipc.hpp"

namespace tallowby::runtime {
class SupervisedLane;
}  // namespace tallowby::runtime

namespace tallowby::app {

// How long an inline command may run before the lane goes on without it. An inline command
// answers in milliseconds; one that takes seconds waits on a file that does not answer.
inline constexpr std::chrono::milliseconds kInlineStallLimit{2000};

// The lane for the setup's `inline_lane`: an inline command still running after `stall_limit`
// is left to answer on its own thread (logged once) while the later ones go on, and a call of
// that command meanwhile is refused at once, saying why.
std::shared_ptr<runtime::SupervisedLane> make_inline_lane(
    std::chrono::milliseconds stall_limit = kInlineStallLimit);

// False when the name is not in the command table (the call is released
// unanswered and the bridge answers "Command {} not found"); true otherwise,
// and exactly one answer follows. Each handler's context is made from `setup`.
bool invoke_handler(shell::Invocation&& inv, const commands::CommandSetup& setup = {});

// Runs one entry's handler the way its kind asks (what `invoke_handler` does
// after the lookup). A handler that throws or returns without answering is a
// fault: it is logged and the call is answered with a failure text.
void dispatch_entry(const CommandEntry& entry, shell::Invocation&& inv,
                    const commands::CommandSetup& setup = {});

// `invoke_handler` as the shell's handler type, holding the setup start-up built.
shell::InvokeHandler make_invoke_handler(commands::CommandSetup setup);

}  // namespace tallowby::app
