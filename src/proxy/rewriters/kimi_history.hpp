#pragma once
// The history rewrite for Moonshot (Kimi) and DeepSeek Responses upstreams, which refuse an
// assistant message standing inside an open tool-call group and empty assistant messages: empty
// ones are dropped, the others move, in order, in front of the call that opened the group. Run
// by the upstream attempt on native Codex requests to those hosts.

#include "core/json.hpp"

namespace tallowby::proxy::rewriters {

bool is_assistant_message_item(const json::Value& item);

// True when an assistant message was dropped or moved.
bool rewrite_kimi_history(json::Value& body);

}  // namespace tallowby::proxy::rewriters
