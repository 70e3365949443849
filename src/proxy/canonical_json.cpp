#include "proxy/canonical_json.hpp"

#include "core/fs.hpp"
#include "core/json_members.hpp"

namespace tallowby::proxy {

std::string canonical_json(const json::Value& v) { return json::dump_sorted(v); }

std::string canonical_json_hash(const json::Value* v) {
  if (v == nullptr) {
    return "absent";
  }
  return core::fs::sha256_hex(canonical_json(*v)).substr(0, 16);
}

}  // namespace tallowby::proxy
