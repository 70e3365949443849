/*
 * Turns a keyword list into the flat tables that the search walks byte by byte. The build grows a
 * trie over the folded bytes, completes it breadth-first so that each state has a move for each
 * byte, then shrinks the 256 columns to one per byte class. States are numbered as they are
 * created, and those numbers index the tables until the last step replaces them with row offsets.
 */
#include "core/keyword_automaton.hpp"

#include <algorithm>
#include <deque>

#include "core/unicode.hpp"

namespace tallowby::core {

std::expected<KeywordAutomaton, std::string> KeywordAutomaton::build(
    const std::vector<std::string>& keywords) {
  if (keywords.empty()) {
    return std::unexpected("no keywords");
  }
  constexpr std::size_t kMaxStates = 1u << 20;
  KeywordAutomaton a;
  // The trie over folded bytes; 0 in `next_` below the root means "no edge yet".
  std::vector<std::uint32_t> goto_table(256, 0);
  std::vector<std::uint32_t> own_output;  // per state: keyword ending here, or kNone
  own_output.push_back(kNone);
  std::size_t states = 1;
  for (std::size_t k = 0; k < keywords.size(); ++k) {
    if (keywords[k].empty()) {
      return std::unexpected("empty keyword");
    }
    a.longest_ = std::max(a.longest_, keywords[k].size());
    std::uint32_t s = 0;
    for (char c : keywords[k]) {
      const auto b = static_cast<unsigned char>(ascii_lower(c));
      std::uint32_t& edge = goto_table[static_cast<std::size_t>(s) * 256 + b];
      if (edge == 0) {
        if (states >= kMaxStates) {
          return std::unexpected("too many keyword states");
        }
        edge = static_cast<std::uint32_t>(states++);
        goto_table.resize(states * 256, 0);
        own_output.push_back(kNone);
      }
      // The resize above may move the table and leave `edge` dangling, so the target is read
      // afresh by index.
      s = goto_table[static_cast<std::size_t>(s) * 256 + b];
    }
    // A keyword given twice reports under its first index.
    if (own_output[s] == kNone) {
      own_output[s] = static_cast<std::uint32_t>(k);
    }
  }
  // Breadth-first: failure links, the full transition table and the output chains (a state's
  // own keyword, then those of its failure chain).
  std::vector<std::uint32_t> fail(states, 0);
  a.next_.assign(states * 256, 0);
  a.output_head_.assign(states, kNone);
  std::deque<std::uint32_t> queue;
  for (std::size_t b = 0; b < 256; ++b) {
    std::uint32_t t = goto_table[b];
    a.next_[b] = t;
    if (t != 0) {
      queue.push_back(t);
    }
  }
  auto link_outputs = [&](std::uint32_t s) {
    // The failure state is the root or left the queue earlier, so its chain is finished and can be
    // shared as the tail: "she" reports itself, then "he".
    std::uint32_t tail = a.output_head_[fail[s]];
    if (own_output[s] != kNone) {
      a.output_keyword_.push_back(own_output[s]);
      a.output_next_.push_back(tail);
      a.output_head_[s] = static_cast<std::uint32_t>(a.output_keyword_.size() - 1);
    } else {
      a.output_head_[s] = tail;
    }
  };
  while (!queue.empty()) {
    std::uint32_t s = queue.front();
    queue.pop_front();
    link_outputs(s);
    for (std::size_t b = 0; b < 256; ++b) {
      std::uint32_t t = goto_table[static_cast<std::size_t>(s) * 256 + b];
      if (t != 0) {
        // fail[s] is shallower than s, so its row is already complete. With "he" and "she" the
        // states are h 1, he 2, s 3, sh 4, she 5: fail[4] is the root's move on h, 1, and fail[5]
        // is state 1's move on e, 2.
        fail[t] = a.next_[static_cast<std::size_t>(fail[s]) * 256 + b];
        a.next_[static_cast<std::size_t>(s) * 256 + b] = t;
        queue.push_back(t);
      } else {
        a.next_[static_cast<std::size_t>(s) * 256 + b] =
            a.next_[static_cast<std::size_t>(fail[s]) * 256 + b];
      }
    }
  }
  // Byte classes over the folded keyword bytes, then the table by class.
  for (const std::string& k : keywords) {
    for (char c : k) {
      auto& cls = a.byte_class_[static_cast<unsigned char>(ascii_lower(c))];
      if (cls == 0) {
        if (a.classes_ == 256) {
          return std::unexpected("too many distinct keyword bytes");
        }
        cls = static_cast<std::uint8_t>(a.classes_++);
      }
    }
  }
  for (unsigned b = 'A'; b <= 'Z'; ++b) {
    a.byte_class_[b] = a.byte_class_[b - 'A' + 'a'];
  }
  // A row offset shares its 32 bits with kHasOutput, so it must stay below that bit.
  if (states * a.classes_ >= kHasOutput) {
    return std::unexpected("too many keyword states");
  }
  std::vector<std::uint32_t> by_class(states * a.classes_, 0);
  for (std::size_t s = 0; s < states; ++s) {
    for (std::size_t b = 0; b < 256; ++b) {
      if (b >= 'A' && b <= 'Z') {
        continue;  // the trie holds lower-case letters only
      }
      const std::uint32_t target = a.next_[s * 256 + b];
      // Bytes of class 0 lead to the root from every state, so their writes to one column agree.
      // "he" and "she" give 4 classes: the move into state 5 is stored as 20 with kHasOutput, and
      // `report` divides 20 by 4 to get the state back.
      by_class[s * a.classes_ + a.byte_class_[b]] =
          target * a.classes_ | (a.output_head_[target] != kNone ? kHasOutput : 0);
    }
  }
  a.next_ = std::move(by_class);
  return a;
}

}  // namespace tallowby::core
