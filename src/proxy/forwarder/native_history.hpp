#pragma once
// The history edits a Codex conversation needs before it goes, unconverted, to a Responses
// upstream other than the official login: assistant messages moved out of open tool-call groups
// for the Kimi and DeepSeek APIs, tool outputs regrouped with their call batch, then repeated keys
// merged in replayed call arguments, in that order. Called by the upstream attempt before the
// request body preparation.

#include <string>
#include <string_view>

#include "core/json.hpp"
#include "proxy/forwarder/codex_rewrites.hpp"

namespace tallowby::proxy::forwarder {

// True when the body counts as rewritten (argument keys merged); the reorder alone does not.
bool rewrite_native_history(json::Value& body, const CodexRewriteContext& ctx);

}  // namespace tallowby::proxy::forwarder
