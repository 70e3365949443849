#pragma once
// A set of texts held elsewhere (call ids of a request's items, say) for the conversion passes
// that ask "met before?": a few are searched in order, more go into an ordered set. Nothing is
// copied, so the texts must outlive the set and stay where they are.

#include <cstddef>
#include <set>
#include <string_view>
#include <vector>

namespace tallowby::proxy::converters {

class ViewSet {
 public:
  void insert(std::string_view s) {
    if (many_.empty()) {
      if (contains_few(s)) {
        return;
      }
      if (few_.size() < kFew) {
        few_.push_back(s);
        return;
      }
      many_.insert(few_.begin(), few_.end());
      few_.clear();
    }
    many_.insert(s);
  }
  void erase(std::string_view s) {
    if (!many_.empty()) {
      many_.erase(s);
      return;
    }
    for (std::size_t i = 0; i < few_.size(); ++i) {
      if (few_[i] == s) {
        few_[i] = few_.back();
        few_.pop_back();
        return;
      }
    }
  }
  [[nodiscard]] bool contains(std::string_view s) const {
    return many_.empty() ? contains_few(s) : many_.contains(s);
  }
  [[nodiscard]] bool empty() const { return few_.empty() && many_.empty(); }
  void clear() {
    few_.clear();
    many_.clear();
  }

 private:
  static constexpr std::size_t kFew = 16;
  [[nodiscard]] bool contains_few(std::string_view s) const {
    for (std::string_view v : few_) {
      if (v == s) {
        return true;
      }
    }
    return false;
  }
  std::vector<std::string_view> few_;
  std::set<std::string_view, std::less<>> many_;
};

}  // namespace tallowby::proxy::converters
