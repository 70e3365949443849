#pragma once
// The Claude Code to Chat Completions road of the proxy benchmark (bench/proxy/chat_road.cpp).

namespace tallowby::bench {

// Runs the road's cases in a child process against this process's proxy; the exit status is 1
// on a setup failure, 2 when one of the printed targets is missed.
int chat_road_main(int scale);

}  // namespace tallowby::bench
