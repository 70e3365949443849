#pragma once
// The repairs the Codex handler makes to a Responses upstream's event stream before the response
// processor sees it: function-call events whose arguments came late, and the compatibility
// rewrites (namespaced calls given back their names, integral floats in arguments, missing
// annotations). Each wraps the upstream stream in the rewriter's push state machine.

#include <functional>

#include "core/json.hpp"
#include "proxy/rewriters/codex_namespace.hpp"
#include "proxy/upstream_body.hpp"

namespace tallowby::proxy::handlers {

ByteStream late_arguments_stream(ByteStream upstream);
// A Copilot upstream's stream with one id per output item (the first one seen).
ByteStream copilot_responses_stream(ByteStream upstream);

struct CompatibilityRewrite {
  bool xai = false;                               // names restored and arguments normalised
  rewriters::NamespaceToolMap names;              // may be empty
  std::function<bool(json::Value&)> annotations;  // none: no annotations rewrite
};
ByteStream compatibility_stream(ByteStream upstream, CompatibilityRewrite how);

}  // namespace tallowby::proxy::handlers
