#pragma once
// The Codex, OpenCode and Antigravity part of the session-usage benchmark.

#include <cstdint>
#include <filesystem>

namespace tallowby::bench {

// Generates the stores under `dir`, runs each importer and prints its figures with met/missed;
// false when a target was missed.
bool run_other_importers(const std::filesystem::path& dir, std::uint64_t codex_mib);

}  // namespace tallowby::bench
