#pragma once
// The tool's request bytes as the failover loop keeps them for a later provider or a repair.
// While an upstream exchange runs, the long string literals they have byte for byte in common
// with the body that left are held once, as spans of that body, and the rest packed; a replay
// gets the bytes back whole. Used by the forwarder's loop and its send step.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_sink.hpp"

namespace tallowby::proxy::forwarder {

class KeptBytes {
 public:
  // Bodies from this size on are worth sharing with what left.
  static constexpr std::size_t kShareFrom = 32 * 1024;
  // Literals from this size on are looked up in what left (a conversation's texts, tool results
  // and tool descriptions; keys and short values stay in the own bytes).
  static constexpr std::size_t kLiteralFrom = 256;
  // The bytes outside the spans are packed from this size on, when that saves a quarter of them.
  static constexpr std::size_t kPackFrom = 4 * 1024;

  KeptBytes() = default;
  explicit KeptBytes(std::string bytes);

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  // The tool's bytes: a view of the held text or, while spans are shared, of `scratch` filled
  // with them.
  std::string_view text(std::string& scratch) const;

  // How the literals are looked for: with the widest steps this CPU has (AVX2 where it has it,
  // checked at run time), or with the steps every CPU of the build's target has (SSE2 on x86-64,
  // a byte at a time elsewhere). Both find the same literals.
  enum class Scan { fastest, baseline };

  // Holds the long literals that `sent` has verbatim as spans of it, when those make up at least
  // half of the bytes (`sent` then stays alive with them, and the bytes between the spans are
  // packed when that pays); otherwise the bytes are held whole. Both texts are JSON (the kept
  // bytes parsed once already); `sent` may be null.
  void share_with(std::shared_ptr<const std::string> sent, Scan scan = Scan::fastest);
  // The same, with the literals `sent`'s writer noted it copied from these bytes unchanged
  // (json::SourceCopies over them) taken for the spans in place of scanning both texts. Each
  // note is checked: its bytes stand between quotes in both texts and are the same in each.
  // Notes of which one fails (not of these texts, or of a body changed after it was written),
  // none at all, or notes that share less than half of the bytes leave it to the scan. Answers
  // whether the notes were taken.
  bool share_with(std::shared_ptr<const std::string> sent, std::vector<json::SourceCopy> copies,
                  Scan scan = Scan::fastest);

  // What is held besides a shared body (packed or not), and whether one is.
  std::size_t own_bytes() const { return own_.size(); }
  bool shares() const { return shared_ != nullptr; }

  // The same bytes held the same way: the same spans of the same body, the same own bytes
  // (packed alike).
  bool operator==(const KeptBytes&) const = default;

 private:
  // `size` bytes at `at` in the tool's text are those at `from` in the shared body.
  struct Span {
    std::size_t at = 0;
    std::size_t from = 0;
    std::size_t size = 0;
    bool operator==(const Span&) const = default;
  };
  static std::vector<Span> scanned_spans(std::string_view raw, const std::string* sent, Scan scan,
                                         std::size_t& shared_bytes);
  static bool noted_spans(std::string_view raw, std::string_view sent,
                          std::vector<json::SourceCopy>& copies, std::vector<Span>& spans,
                          std::size_t& shared_bytes);
  // `raw`'s literals held as `spans` of `sent` where they make up half of the bytes.
  void hold(std::string_view raw, std::shared_ptr<const std::string> sent, std::vector<Span> spans,
            std::size_t shared_bytes);

  std::string own_;           // the tool's bytes outside the spans, in order (packed_: packed)
  std::size_t own_size_ = 0;  // while packed_: their size unpacked
  bool packed_ = false;       // only while spans are shared
  std::vector<Span> spans_;   // by position; empty unless shared_ is set
  std::shared_ptr<const std::string> shared_;
  std::size_t size_ = 0;
};

}  // namespace tallowby::proxy::forwarder
