#include "proxy/converters/gemini/gemini_shadow.hpp"

#include <algorithm>

#include "core/json_doc.hpp"
#include "core/log.hpp"

namespace tallowby::proxy::converters::gemini {
namespace {

constexpr std::string_view kGeminiShadowLog = "tallowby_lib::proxy::providers::gemini_shadow";

std::uint64_t turn_bytes(const ShadowTurn& t) {
  std::uint64_t n = approximate_json_bytes(t.content);
  for (const GeminiCallRecord& c : t.calls) {
    n += c.name.size() + c.id.value_or("").size() + c.thought_signature.value_or("").size() +
         approximate_json_bytes(c.args);
  }
  return n;
}

}  // namespace

std::uint64_t approximate_json_bytes(const json::Value& v) {
  constexpr std::uint64_t kPerValue = 8;
  if (v.is_string()) {
    return kPerValue + v.get_ref<const std::string&>().size();
  }
  std::uint64_t n = kPerValue;
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      n += it.key().size() + approximate_json_bytes(*it);
    }
  } else if (v.is_array()) {
    for (const auto& e : v) {
      n += approximate_json_bytes(e);
    }
  }
  return n;
}

std::uint64_t approximate_node_bytes(const json::Node& v) {
  constexpr std::uint64_t kPerValue = 8;
  if (v.is_string()) {
    return kPerValue + v.string().size();
  }
  std::uint64_t n = kPerValue;
  for (const json::NodeMember& m : v.members()) {
    n += m.key.size() + approximate_node_bytes(m.value);
  }
  for (const json::Node& e : v.items()) {
    n += approximate_node_bytes(e);
  }
  return n;
}

SignatureMap signatures_by_call_id(const std::vector<GeminiCallRecord>& calls) {
  SignatureMap out;
  for (const GeminiCallRecord& c : calls) {
    if (c.id && !c.id->empty() && c.thought_signature && !c.thought_signature->empty()) {
      out[*c.id] = *c.thought_signature;
    }
  }
  return out;
}

GeminiShadowStore::GeminiShadowStore(std::size_t max_sessions, std::size_t max_turns_per_session,
                                     ShadowLimits limits)
    : max_sessions_(std::max<std::size_t>(max_sessions, 1)),
      max_turns_(std::max<std::size_t>(max_turns_per_session, 1)),
      limits_(limits) {}

std::unique_lock<std::mutex> GeminiShadowStore::acquire() const {
  std::unique_lock lock(mu_);
  if (poisoned_) {
    TLOG_WARN(kGeminiShadowLog, "[GeminiShadow] recovering poisoned write lock");
    poisoned_ = false;
  }
  return lock;
}

void GeminiShadowStore::touch(Session& s, const SessionKey& key) {
  session_order_.erase(s.order);
  s.order = session_order_.insert(session_order_.end(), key);
}

void GeminiShadowStore::drop_signature(std::map<SignatureKey, SignatureEntry>::iterator it) {
  signature_bytes_ -= it->second.size;
  signature_order_.erase(it->second.order);
  signatures_.erase(it);
}

void GeminiShadowStore::index_signature(const SessionKey& key, const GeminiCallRecord& call) {
  if (!call.id || call.id->empty() || !call.thought_signature || call.thought_signature->empty()) {
    return;
  }
  SignatureKey sk{key.first, key.second, *call.id};
  const std::uint64_t size = call.thought_signature->size() +
                             2 * (sk.provider.size() + sk.session.size() + sk.call.size());
  if (auto it = signatures_.find(sk); it != signatures_.end()) {
    drop_signature(it);
  }
  if (size > limits_.max_signature_bytes) {
    return;
  }
  signature_bytes_ += size;
  auto order = signature_order_.insert(signature_order_.end(), sk);
  signatures_.emplace(std::move(sk), SignatureEntry{*call.thought_signature, size, order});
  while ((signatures_.size() > limits_.max_signatures ||
          signature_bytes_ > limits_.max_signature_bytes) &&
         !signature_order_.empty()) {
    drop_signature(signatures_.find(signature_order_.front()));
  }
}

void GeminiShadowStore::drop_oldest_turn(Session& s) {
  s.bytes -= s.turns.front().second;
  content_bytes_ -= s.turns.front().second;
  s.turns.pop_front();
}

void GeminiShadowStore::drop_session(const SessionKey& key) {
  auto it = sessions_.find(key);
  content_bytes_ -= it->second.bytes;
  session_order_.erase(it->second.order);
  sessions_.erase(it);
}

void GeminiShadowStore::record_turn(std::string_view provider_id, std::string_view session_id,
                                    json::Value content, std::vector<GeminiCallRecord> calls) {
  auto turn = std::make_shared<ShadowTurn>(ShadowTurn{std::move(content), std::move(calls)});
  const std::uint64_t size = turn_bytes(*turn);
  SessionKey key{std::string(provider_id), std::string(session_id)};
  auto lock = acquire();
  try {
    auto [it, created] = sessions_.try_emplace(key);
    Session& s = it->second;
    if (created) {
      s.order = session_order_.insert(session_order_.end(), key);
    } else {
      touch(s, key);
    }
    for (const GeminiCallRecord& c : turn->calls) {
      index_signature(key, c);
    }
    s.turns.emplace_back(std::move(turn), size);
    s.bytes += size;
    content_bytes_ += size;
    while (s.turns.size() > max_turns_) {
      drop_oldest_turn(s);
    }
    while (sessions_.size() > max_sessions_ && !session_order_.empty()) {
      drop_session(session_order_.front());
    }
    // The byte budget: other sessions go first, least recently used first; then this session's
    // oldest turns, down to none when a single turn is above the budget.
    while (content_bytes_ > limits_.max_content_bytes && session_order_.front() != key) {
      drop_session(session_order_.front());
    }
    if (auto own = sessions_.find(key); own != sessions_.end()) {
      while (content_bytes_ > limits_.max_content_bytes && !own->second.turns.empty()) {
        drop_oldest_turn(own->second);
      }
      if (own->second.turns.empty()) {
        drop_session(key);
      }
    }
  } catch (...) {
    poisoned_ = true;
    throw;
  }
}

std::optional<ShadowLookup> GeminiShadowStore::lookup(std::string_view provider_id,
                                                      std::string_view session_id,
                                                      const std::set<std::string>& call_ids) {
  SessionKey key{std::string(provider_id), std::string(session_id)};
  ShadowLookup out;
  auto lock = acquire();
  try {
    if (auto it = sessions_.find(key); it != sessions_.end()) {
      out.turns.reserve(it->second.turns.size());
      for (const auto& [turn, size] : it->second.turns) {
        out.turns.push_back(turn);
      }
      touch(it->second, key);
    }
    SignatureKey sk{key.first, key.second, {}};
    for (const std::string& id : call_ids) {
      sk.call = id;
      if (auto it = signatures_.find(sk); it != signatures_.end()) {
        out.signatures.emplace(id, it->second.signature);
      }
    }
  } catch (...) {
    poisoned_ = true;
    throw;
  }
  if (out.turns.empty() && out.signatures.empty()) {
    return std::nullopt;
  }
  return out;
}

std::size_t GeminiShadowStore::session_count() const {
  auto lock = acquire();
  return sessions_.size();
}

std::uint64_t GeminiShadowStore::content_bytes() const {
  auto lock = acquire();
  return content_bytes_;
}

}  // namespace tallowby::proxy::converters::gemini
