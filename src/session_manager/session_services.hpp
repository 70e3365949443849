#pragma once
// The session browser's long-lived parts, built once at start-up and managed on the
// application: the registry of the tools' sessions, the search index over them and the cache of
// the sessions last opened.

#include <filesystem>
#include <memory>

#include "session_manager/registry.hpp"
#include "session_manager/search.hpp"
#include "session_manager/session_stream.hpp"

namespace tallowby::session_manager {

struct SessionServices {
  SessionServices(SessionDirsFn dirs, SearchEnv env)
      : registry(default_provider_table(std::move(dirs))), index(std::move(env), registry) {}
  SessionRegistry registry;
  SessionIndex index;
  // The last sessions opened in the browser (off in lightweight mode).
  SessionDetailCache detail_cache;
};

// The program's instance: tool folders and the search switch from the current settings, the
// index in `app_dir`, progress events through `emit`.
std::shared_ptr<SessionServices> make_session_services(
    std::filesystem::path app_dir,
    std::function<void(std::string_view event, const json::Value& payload)> emit);

}  // namespace tallowby::session_manager
