#pragma once
// Resumable searches from the end of a list towards its start. A rollback puts written files
// back last first and keeps going after a failure; a converter finds the last item it cannot
// convert; an installer finds the last meaningful line of a command's output. Each call resumes
// where the previous one stopped, so repeated calls visit every element once, last first.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "core/result.hpp"

namespace tallowby::core {

template <typename T>
class ReverseCursor {
 public:
  explicit ReverseCursor(std::span<T> items) : items_(items), end_(items.size()) {}

  // Calls `step` on the elements last first until it yields a value; the cursor is left just
  // before that element. Nothing (an empty result) once the start is reached.
  template <typename Step>
  std::invoke_result_t<Step&, T&> find(Step&& step) {
    while (end_ > 0) {
      --end_;
      if (auto found = step(items_[end_])) {
        return found;
      }
    }
    return {};
  }

 private:
  std::span<T> items_;
  std::size_t end_;
};

template <typename Range>
auto reverse_cursor(Range& items) {
  return ReverseCursor(std::span(items));
}

// Puts elements back with `restore` (returning a Status) last first; the first failure's text.
template <typename T, typename Restore>
std::optional<std::string> last_restore_failure(ReverseCursor<T>& cursor, Restore&& restore) {
  return cursor.find([&](T& item) -> std::optional<std::string> {
    if (auto restored = restore(item); !restored) {
      return restored.error().display();
    }
    return std::nullopt;
  });
}

// Every failure of putting all elements back, in the order met (last element first).
template <typename Range, typename Restore>
std::vector<std::string> restore_last_first(Range& items, Restore&& restore) {
  auto cursor = reverse_cursor(items);
  std::vector<std::string> failures;
  while (auto failure = last_restore_failure(cursor, restore)) {
    failures.push_back(std::move(*failure));
  }
  return failures;
}

// Converts items by index last first with `convert` (an optional-like result); the index of the
// first item whose conversion yields nothing.
template <typename T, typename Convert>
std::optional<std::size_t> last_unconverted_item_index(ReverseCursor<T>& cursor,
                                                       Convert&& convert) {
  return cursor.find([&](T& index) -> std::optional<std::size_t> {
    if (!convert(index)) {
      return static_cast<std::size_t>(index);
    }
    return std::nullopt;
  });
}

// Cleans output lines last first with `clean`; the first cleaned text it yields.
template <typename T, typename Clean>
std::optional<std::string> last_meaningful_output_line(ReverseCursor<T>& cursor, Clean&& clean) {
  return cursor.find([&](T& line) -> std::optional<std::string> { return clean(line); });
}

}  // namespace tallowby::core
