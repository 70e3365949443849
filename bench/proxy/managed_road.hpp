#pragma once
// The signed-in accounts' road of the proxy benchmark (bench/proxy/managed_road.cpp).

namespace tallowby::bench {

// Runs the road in this process; the exit status is 1 on a setup failure, 2 when a printed target
// is missed.
int managed_road_main(int scale);

}  // namespace tallowby::bench
