#pragma once
// The fixed table of the commands the interface may call by name: each entry's
// exact name, whether it runs inline (answering at once, one after another) or as a
// task, and its handler. The dispatcher is the only caller of `find_command`.

#include <cstdint>
#include <span>
#include <string_view>

#include "commands/context.hpp"

namespace tallowby::app {

enum class CommandKind : std::uint8_t { Inline, Task };

// Each entry holds the adapter of one handler (commands/handler.hpp), which reads the
// arguments, runs the handler and answers its outcome.
struct CommandEntry {
  std::string_view name;
  CommandKind kind;
  commands::InlineRunner inline_handler;  // set for Inline
  commands::TaskRunner task_handler;      // set for Task
  // An inline command that works the windows: it stays on the interface thread, where the
  // other inline commands run on the dispatcher's inline lane.
  bool interface_thread = false;
};

inline constexpr std::size_t kCommandCount = 378;
inline constexpr std::size_t kInlineCommandCount = 47;

// Exact, case-sensitive match over the whole name; allocates nothing.
const CommandEntry* find_command(std::string_view name) noexcept;

// Every entry, ordered by the names' bytes.
std::span<const CommandEntry> all_commands() noexcept;

}  // namespace tallowby::app
