#pragma once
// The Codex, OpenCode and Antigravity part of the session-usage benchmark.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "common/usage_rows.hpp"

namespace tallowby::bench {

// Generates the stores under `dir`, runs each importer and prints its figures with met/missed;
// false when a target was missed.
bool run_other_importers(const std::filesystem::path& dir, std::uint64_t codex_mib);

// Writes Codex rollouts in `files` threads under `codex_home` (about 1.4 times `mib` MiB: a
// fork copies half its parent), tool outputs up to `max_output` bytes; the bytes written.
std::uint64_t generate_codex(const std::filesystem::path& codex_home, std::uint64_t mib, int files,
                             std::size_t max_output = 40000);

}  // namespace tallowby::bench
