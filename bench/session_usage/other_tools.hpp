#pragma once
// The Codex, OpenCode and Antigravity part of the session-usage benchmark.

#include <cstdint>
#include <filesystem>

namespace tallowby::bench {

// Generates the stores under `dir`, runs each importer and prints its figures with met/missed;
// false when a target was missed.
bool run_other_importers(const std::filesystem::path& dir, std::uint64_t codex_mib);

// Writes about `mib` MiB of Codex rollouts in `files` threads under `codex_home`; the bytes.
std::uint64_t generate_codex(const std::filesystem::path& codex_home, std::uint64_t mib, int files);

}  // namespace tallowby::bench
