#pragma once
// A set of texts held elsewhere (call ids of a request's items, say) for the conversion passes
// that ask "met before?": a few are held in place and searched in order, more go into an
// ordered set. Nothing is copied, so the texts must outlive the set and stay where they are.

#include <array>
#include <cstddef>
#include <set>
#include <string_view>

namespace tallowby::proxy::converters {

class ViewSet {
 public:
  // True when `s` was not in the set yet.
  bool insert(std::string_view s) {
    if (many_.empty()) {
      if (contains_few(s)) {
        return false;
      }
      if (n_ < kFew) {
        few_[n_++] = s;
        return true;
      }
      many_.insert(few_.begin(), few_.begin() + n_);
      n_ = 0;
    }
    return many_.insert(s).second;
  }
  void erase(std::string_view s) {
    if (!many_.empty()) {
      many_.erase(s);
      return;
    }
    for (std::size_t i = 0; i < n_; ++i) {
      if (few_[i] == s) {
        few_[i] = few_[--n_];
        return;
      }
    }
  }
  [[nodiscard]] bool contains(std::string_view s) const {
    return many_.empty() ? contains_few(s) : many_.contains(s);
  }
  [[nodiscard]] bool empty() const { return n_ == 0 && many_.empty(); }
  void clear() {
    n_ = 0;
    many_.clear();
  }

 private:
  static constexpr std::size_t kFew = 8;
  [[nodiscard]] bool contains_few(std::string_view s) const {
    for (std::size_t i = 0; i < n_; ++i) {
      if (few_[i] == s) {
        return true;
      }
    }
    return false;
  }
  std::array<std::string_view, kFew> few_{};
  std::size_t n_ = 0;
  std::set<std::string_view, std::less<>> many_;
};

}  // namespace tallowby::proxy::converters
