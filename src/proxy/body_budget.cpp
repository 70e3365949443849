#include "proxy/body_budget.hpp"

namespace tallowby::proxy {

bool BodyBudget::take(std::uint64_t n) {
  std::uint64_t used = used_.load(std::memory_order_acquire);
  do {
    if (n > limit_ || used > limit_ - n) {
      return false;
    }
  } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_acq_rel));
  return true;
}

std::optional<BodyBudget::Reservation> BodyBudget::try_reserve(std::uint64_t bytes) {
  if (!take(bytes)) {
    return std::nullopt;
  }
  return Reservation(this, bytes);
}

bool BodyBudget::Reservation::grow(std::uint64_t more) {
  if (budget_ == nullptr || !budget_->take(more)) {
    return false;
  }
  bytes_ += more;
  return true;
}

void BodyBudget::Reservation::release() {
  if (budget_ != nullptr) {
    budget_->give_back(bytes_);
  }
  budget_ = nullptr;
  bytes_ = 0;
}

BodyBudget& process_body_budget() {
  static BodyBudget budget;
  return budget;
}

}  // namespace tallowby::proxy
