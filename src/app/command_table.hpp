#pragma once
// The fixed table of the commands the interface may call by name: each entry's
// exact name, whether it runs inline on the interface thread or as a task, and
// its handler. The dispatcher is the only caller of `find_command`.

#include <cstdint>
#include <span>
#include <string_view>

#include "core/async.hpp"
#include "shell/ipc.hpp"

namespace tallowby::app {

enum class CommandKind : std::uint8_t { Inline, Task };

// Inline handlers answer through inv.responder before they return.
using InlineHandler = void (*)(shell::Invocation& inv);
// Task handlers own the invocation and answer before their coroutine ends.
using TaskHandler = awaitable<void> (*)(shell::Invocation inv);

struct CommandEntry {
  std::string_view name;
  CommandKind kind;
  InlineHandler inline_handler;  // set for Inline
  TaskHandler task_handler;      // set for Task
};

inline constexpr std::size_t kCommandCount = 375;
inline constexpr std::size_t kInlineCommandCount = 46;

// Exact, case-sensitive match over the whole name; allocates nothing.
const CommandEntry* find_command(std::string_view name) noexcept;

// Every entry, ordered by the names' bytes.
std::span<const CommandEntry> all_commands() noexcept;

}  // namespace tallowby::app
