#pragma once
// The history rewrite for Moonshot (Kimi) and DeepSeek Responses upstreams, which refuse an
// assistant message standing inside an open tool-call group and empty assistant messages: empty
// ones are dropped, the others move, in order, in front of the call that opened the group. Run
// by the upstream attempt on native Codex requests to those hosts.

#include <span>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace tallowby::proxy::rewriters {

// The URL's host (ASCII case folded) is one of the domains or a subdomain of one.
bool url_host_in_domains(std::string_view url, std::span<const std::string> domains);

bool is_assistant_message_item(const json::Value& item);

// True when an assistant message was dropped or moved.
bool rewrite_kimi_history(json::Value& body);

}  // namespace tallowby::proxy::rewriters
