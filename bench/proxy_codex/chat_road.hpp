#pragma once
// The Codex to Chat Completions road of the Codex proxy benchmark (chat_road.cpp).

namespace tallowby::bench {

// Runs the road's cases in a child process against this process's proxy, then prints the
// proxy's peak RSS and the memory factors of the road's conversions. The exit status is 1 on a
// setup failure, 2 when a target (added p50 of one connection, peak RSS) is missed.
int codex_chat_road_main(int scale);

// The Chat stream road's in-process stages alone (no sockets, no clock inside the work): for
// comparing two builds by instruction counts.
int stream_stages_main(int scale);

}  // namespace tallowby::bench
