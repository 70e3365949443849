/*
 * Numbers a session's messages in one pass, in list order. The count rises before the id is given,
 * so a user message opens its own turn, the replies after it share that id, and messages before
 * the first user turn get "t0".
 */
#include "session_manager/providers/turns.hpp"

#include "session_manager/text.hpp"

namespace tallowby::session_manager::providers {

namespace {

bool is_user_turn(const SessionMessage& m) {
  if (m.role != "user" || m.injected) {
    return false;
  }
  if (m.blocks.empty()) {
    return !trim_white_space(m.content).empty();
  }
  // Once blocks exist, they alone decide and `content` is not consulted.
  for (const auto& b : m.blocks) {
    if (const auto* t = std::get_if<TextBlock>(&b); t && !trim_white_space(t->text).empty()) {
      return true;
    }
    if (std::holds_alternative<ImageBlock>(b)) {
      return true;
    }
    if (const auto* e = std::get_if<EventBlock>(&b);
        e && e->kind == SessionEventKind::SlashCommand) {
      return true;
    }
  }
  return false;
}

}  // namespace

void count_user_turns(std::vector<SessionMessage>& messages) {
  std::uint64_t n = 0;
  for (auto& m : messages) {
    if (is_user_turn(m)) {
      ++n;
    }
    // A message that has an id keeps it but was still counted above.
    if (!m.turn_id) {
      m.turn_id = fmt::format("t{}", n);
    }
  }
}

}  // namespace tallowby::session_manager::providers
