#pragma once
// Resume commands of the session browser run in a terminal: the proxy prefix they get, and the
// refusal of the commands this platform does not open.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "database/database.hpp"
#include "models/provider.hpp"
#include "services/terminal/launcher.hpp"
#include "tools/antigravity/terminal.hpp"

namespace tallowby::services::terminal {

// The command with the global proxy's variables in front ("NAME='value' ... command"); the
// command unchanged without a proxy, for a proxy URL carrying credentials, or when the URL gives
// no variables. SOCKS proxies count only for Antigravity commands ("agy ...").
std::string add_proxy_env_to_resume_command(std::string_view command,
                                            const std::optional<std::string>& proxy_url);

// Whether a proxy URL carries credentials (a user name, or any password).
bool proxy_url_has_credentials(std::string_view url);

// An Antigravity resume command of a card's private data folder: the card and the conversation.
struct AgyResumeMatch {
  models::Provider provider;
  std::string conversation_id;
};

// The first Antigravity card (in display order) whose private-folder resume prefix the command
// starts with, followed by letters, digits and "-" only; unreadable cards are skipped (logged).
Result<std::optional<AgyResumeMatch>> recognize_agy_resume_command(
    const database::Database& db, const std::filesystem::path& app_dir, std::string_view command);

// Reopens the conversation in a terminal with the card's private profile.
std::expected<void, std::string> resume_agy_session_terminal(
    const TerminalLauncher& launcher, const tools::antigravity::AgyTerminalDirs& dirs,
    const models::Provider& provider, std::string_view conversation_id,
    const std::optional<std::string>& cwd, const std::optional<std::string>& proxy_url);

}  // namespace tallowby::services::terminal
