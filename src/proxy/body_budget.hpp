#pragma once
// One process-wide allowance for bodies the proxy holds whole in memory (request bodies read
// before forwarding, upstream answers read before answering). Each holder reserves the bytes it
// is about to buffer and gives them back when it drops the body, so the sum stays bounded even
// when every single body is within its own limit. Thread-safe.

#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>

namespace tallowby::proxy {

class BodyBudget {
 public:
  static constexpr std::uint64_t kDefaultLimit = 512ull * 1024 * 1024;

  // Bytes held under one reservation; released when dropped. Move-only.
  class Reservation {
   public:
    Reservation() = default;
    Reservation(Reservation&& o) noexcept
        : budget_(std::exchange(o.budget_, nullptr)), bytes_(std::exchange(o.bytes_, 0)) {}
    Reservation& operator=(Reservation&& o) noexcept {
      if (this != &o) {
        release();
        budget_ = std::exchange(o.budget_, nullptr);
        bytes_ = std::exchange(o.bytes_, 0);
      }
      return *this;
    }
    ~Reservation() { release(); }

    std::uint64_t bytes() const { return bytes_; }
    // Adds `more` bytes to this reservation; false (and nothing changed) when the budget has
    // not that much left. A default-constructed reservation cannot grow.
    bool grow(std::uint64_t more);
    void release();

   private:
    friend class BodyBudget;
    Reservation(BodyBudget* b, std::uint64_t n) : budget_(b), bytes_(n) {}
    BodyBudget* budget_ = nullptr;
    std::uint64_t bytes_ = 0;
  };

  explicit BodyBudget(std::uint64_t limit = kDefaultLimit) : limit_(limit) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // A reservation of `bytes` (0 is allowed and always succeeds), or none when the budget would
  // be exceeded.
  std::optional<Reservation> try_reserve(std::uint64_t bytes);

  std::uint64_t limit() const { return limit_; }
  std::uint64_t in_use() const { return used_.load(std::memory_order_acquire); }

 private:
  bool take(std::uint64_t n);
  void give_back(std::uint64_t n) { used_.fetch_sub(n, std::memory_order_acq_rel); }

  const std::uint64_t limit_;
  std::atomic<std::uint64_t> used_{0};
};

// The budget the running proxy shares between its request and answer sides (512 MiB). Made on
// first use; the server hands it to whatever buffers bodies.
BodyBudget& process_body_budget();

}  // namespace tallowby::proxy
