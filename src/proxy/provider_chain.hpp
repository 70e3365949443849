#pragma once
// The providers a request may be sent to, in order. Each is shared, not copied: a request holds
// the routing snapshot's own providers, which the snapshot keeps alive for as long as it does.

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <vector>

#include "models/provider.hpp"

namespace tallowby::proxy {

class ProviderChain {
 public:
  using Ref = std::shared_ptr<const models::Provider>;

  ProviderChain() = default;
  explicit ProviderChain(std::vector<Ref> refs) : refs_(std::move(refs)) {}
  // Owned copies, for callers that built their own list.
  ProviderChain(std::vector<models::Provider> providers) {  // NOLINT: implicit by design
    refs_.reserve(providers.size());
    for (auto& p : providers) {
      refs_.push_back(std::make_shared<const models::Provider>(std::move(p)));
    }
  }
  ProviderChain(std::initializer_list<models::Provider> providers)
      : ProviderChain(std::vector<models::Provider>(providers)) {}

  std::size_t size() const { return refs_.size(); }
  bool empty() const { return refs_.empty(); }
  const models::Provider& operator[](std::size_t i) const { return *refs_[i]; }
  const std::vector<Ref>& refs() const { return refs_; }
  void push_back(Ref p) { refs_.push_back(std::move(p)); }

 private:
  std::vector<Ref> refs_;
};

}  // namespace tallowby::proxy
