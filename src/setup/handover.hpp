#pragma once
// The provider hand-over: the deep link that carries one provider (the chosen site, the user's
// key, the tool's API format, models and for Codex a configuration fragment) to the installed
// program, opened through the desktop or, in a test build, written to the work folder.

#include <string>
#include <string_view>

#include "core/result.hpp"
#include "setup/sites.hpp"

namespace tallowby::setup {

// The Codex configuration fragment for the site (eleven lines, no final line feed).
std::string codex_config_text(const Site& site);

// The link for `tool` ("claude" or "codex", exactly); "unknown tool" otherwise.
Result<std::string> build_handover_link(std::string_view tool, const Site& site,
                                        std::string_view key);

}  // namespace tallowby::setup
