/*
 * Routes each session request to the tool it belongs to, through a table of callbacks keyed by
 * provider id. A full listing runs the table's scanners in parallel, merges their sessions newest
 * first and notes which tools were read completely. A refresh leaves its result in a short-lived
 * cache that the next cached listing takes away, guarded by a mutex. Loading checks the source
 * against the tool before opening it, and an absent callback means the tool does not support that
 * operation. The default table at the end binds the callbacks to folders looked up on each call.
 */
#include "session_manager/registry.hpp"

#include <algorithm>
#include <future>
#include <thread>

#include "core/log.hpp"
#include "session_manager/content.hpp"
#include "session_manager/providers/agy/deletion.hpp"
#include "session_manager/providers/agy/listing.hpp"
#include "session_manager/providers/agy/reader.hpp"
#include "session_manager/providers/claude/listing.hpp"
#include "session_manager/providers/claude/reader.hpp"
#include "session_manager/providers/codebuddy.hpp"
#include "session_manager/providers/codex/listing.hpp"
#include "session_manager/providers/codex/loader.hpp"
#include "session_manager/providers/copilot.hpp"
#include "session_manager/providers/dsh.hpp"
#include "session_manager/providers/gemini.hpp"
#include "session_manager/providers/grokbuild.hpp"
#include "session_manager/providers/hermes/sessions.hpp"
#include "session_manager/providers/kimi/sessions.hpp"
#include "session_manager/providers/mcode.hpp"
#include "session_manager/providers/openclaw.hpp"
#include "session_manager/providers/opencode/sessions.hpp"
#include "session_manager/providers/pi/sessions.hpp"
#include "session_manager/providers/pi_profiles.hpp"
#include "session_manager/providers/qoder.hpp"
#include "session_manager/providers/workbuddy.hpp"
#include "session_manager/providers/zcode.hpp"
#include "session_manager/text.hpp"
#include "settings/settings_store.hpp"
#include "tools/claude_code/paths.hpp"
#include "tools/codebuddy/codebuddy_config.hpp"
#include "tools/codex/files.hpp"
#include "tools/copilot/providers_file.hpp"
#include "tools/dsh/files.hpp"
#include "tools/gemini/gemini_config.hpp"
#include "tools/grok/config.hpp"
#include "tools/hermes/hermes_config.hpp"
#include "tools/kimi/kimi_config.hpp"
#include "tools/mcode/mcode_config.hpp"
#include "tools/openclaw/openclaw_config.hpp"
#include "tools/opencode/opencode_config.hpp"
#include "tools/workbuddy/workbuddy_config.hpp"
#include "tools/zcode/zcode_config.hpp"

namespace tallowby::session_manager {

namespace {
constexpr std::string_view kLogTarget = "tallowby_lib::session_manager";
// A refreshed listing may be reused up to and including this age.
constexpr auto kCacheAge = std::chrono::seconds(5);
}  // namespace

// The order here becomes the row order of the default table, and so decides which tool comes first
// when sessions have equal sort keys. An id must be listed here before default_provider_table can
// fill its row.
const std::vector<std::string_view>& session_provider_ids() {
  static const std::vector<std::string_view> ids = {
      "codex",     "claude", "opencode", "openclaw",  "gemini",    "hermes",
      "grokbuild", "pi",     "omp",      "mcode",     "copilot",   "qoder",
      "kimi",      "dsh",    "agy",      "workbuddy", "codebuddy", "zcode"};
  return ids;
}

AppError unsupported_provider(std::string_view id) {
  return AppError::message(fmt::format("Unsupported provider: {}", id));
}

// Gives an absolute path with links and ".." resolved, which makes paths comparable. canonical
// needs an existing path, so a missing one is answered first with its own message; a path whose
// existence cannot be determined is also reported as not found, because exists returns false on an
// error.
Result<Path> canonicalize_existing(const Path& path, std::string_view label) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    return fail(AppError::message(fmt::format("{} not found: {}", label, path.string())));
  }
  auto canon = std::filesystem::canonical(path, ec);
  if (ec) {
    return fail(AppError::message(
        fmt::format("Failed to resolve {} {}: {}", label, path.string(), os_error_text(ec))));
  }
  return canon;
}

SessionRegistry::SessionRegistry(std::vector<ProviderEntry> table) : table_(std::move(table)) {}

// The pointer refers into `table_` and stays valid only while the table is unchanged. An unknown
// id gives null, which the callers turn into the "Unsupported provider" error.
const ProviderEntry* SessionRegistry::find(std::string_view id) const {
  for (const auto& e : table_) {
    if (e.id == id) {
      return &e;
    }
  }
  return nullptr;
}

// Runs the scanners at once and waits for them in table order, so the merged order does not depend
// on which finishes first. A tool enters `complete_providers` only when its scanner returned
// without setting the incomplete flag.
SessionScanResult SessionRegistry::scan_all_sessions() const {
  struct Outcome {
    std::vector<SessionMeta> sessions;
    bool incomplete = false;
  };
  std::vector<std::future<Outcome>> running;
  running.reserve(table_.size());
  for (const auto& entry : table_) {
    // The launch policy forces a thread per tool; the default could put the work off until get().
    // The captured entry is an element of `table_`, and the futures wait for their threads when
    // destroyed, so it outlives the task.
    running.push_back(std::async(std::launch::async, [&entry] {
      Outcome o;
      // A row without a scanner contributes no sessions and counts as complete.
      if (entry.scan) {
        o.sessions = entry.scan(o.incomplete);
      }
      return o;
    }));
  }
  SessionScanResult result;
  for (std::size_t i = 0; i < running.size(); ++i) {
    // get() rethrows what the scanner threw. Catching it per tool keeps the others' sessions, and
    // the failed tool stays out of `complete_providers`.
    try {
      auto o = running[i].get();
      std::move(o.sessions.begin(), o.sessions.end(), std::back_inserter(result.sessions));
      if (!o.incomplete) {
        result.complete_providers.insert(table_[i].id);
      }
    } catch (const std::exception& e) {
      TLOG_WARN(kLogTarget, "Session scanner of {} failed: {}", table_[i].id, e.what());
    }
  }
  // Newest first, stable; the keys are sorted and each record moved once, not at every step.
  std::vector<std::pair<std::int64_t, std::size_t>> order;
  order.reserve(result.sessions.size());
  for (std::size_t i = 0; i < result.sessions.size(); ++i) {
    order.emplace_back(session_order_key(result.sessions[i]), i);
  }
  // Keys 5, 9, 5 at indexes 0, 1, 2 come out as indexes 1, 0, 2: the equal keys keep their merged
  // order.
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<SessionMeta> sorted;
  sorted.reserve(order.size());
  for (const auto& [key, i] : order) {
    sorted.push_back(std::move(result.sessions[i]));
  }
  result.sessions = std::move(sorted);
  return result;
}

// Always scans anew and replaces whatever the cache held. The scan runs before the lock is taken,
// so a slow disk does not block other users of the cache.
std::vector<SessionMeta> SessionRegistry::list_sessions_refresh() {
  auto result = scan_all_sessions();
  // Copied first, because the result itself is moved into the cache below.
  auto copy = result.sessions;
  std::lock_guard lock(cache_mutex_);
  cache_.emplace(std::move(result), std::chrono::steady_clock::now());
  return copy;
}

// Hands out a refreshed listing at most once: taking it empties the cache, so a second call scans
// again. The scan made here is not stored; only list_sessions_refresh fills the cache.
SessionScanResult SessionRegistry::cached_session_list() {
  std::optional<std::pair<SessionScanResult, std::chrono::steady_clock::time_point>> taken;
  {
    std::lock_guard lock(cache_mutex_);
    // Swapping with an empty optional takes the listing out under the lock without copying it, and
    // drops it even when it turns out to be too old.
    taken.swap(cache_);
  }
  if (taken) {
    const auto now = std::chrono::steady_clock::now();
    // The age is held at zero or above.
    const auto age = now > taken->second ? now - taken->second : std::chrono::nanoseconds(0);
    if (age <= kCacheAge) {
      return std::move(taken->first);
    }
  }
  return scan_all_sessions();
}

// Returns the folders the tool's session files may lie in. A tool whose row has no `roots`, such
// as zcode with its single database, gets the same error as an unknown id.
Result<std::vector<Path>> SessionRegistry::resolve_session_source(
    std::string_view provider_id) const {
  const auto* e = find(provider_id);
  if (e == nullptr || !e->roots) {
    return fail(unsupported_provider(provider_id));
  }
  return e->roots();
}

// Calls the loader without checking the source, so the caller must already have resolved it as the
// tool's own. load_session_messages is the entry for sources that were not checked.
Result<MessageList> SessionRegistry::load_resolved(std::string_view provider_id,
                                                   const std::string& source) const {
  const auto* e = find(provider_id);
  if (e == nullptr || !e->load) {
    return fail(unsupported_provider(provider_id));
  }
  return e->load(source);
}

// Tests for a loader first, so an unsupported tool is reported as such before its source is looked
// at. A refused source returns its error and the loader never runs; an accepted one is passed on
// as the original text.
Result<MessageList> SessionRegistry::load_session_messages(std::string_view provider_id,
                                                           const std::string& source) const {
  const auto* e = find(provider_id);
  if (e == nullptr || !e->load) {
    return fail(unsupported_provider(provider_id));
  }
  // The interface names the source; it is opened only when it is the tool's own.
  TRY(resolve_content_source(*this, provider_id, source));
  return e->load(source);
}

// Builds one row per id with all callbacks empty, then fills in what each tool supports. Callbacks
// hold copies of `dirs` and of the small path helpers, because they outlive this function, and
// call them at each use, so a changed folder setting takes effect without rebuilding the table.
std::vector<ProviderEntry> default_provider_table(SessionDirsFn dirs) {
  std::vector<ProviderEntry> table;
  for (auto id : session_provider_ids()) {
    table.push_back(ProviderEntry{std::string(id), {}, {}, {}, {}, {}, {}, {}});
  }
  // The references it returns stay valid only because every row was added above; adding one later
  // could move them all. The id must be in the table, as the search result is dereferenced
  // unchecked.
  auto row = [&](std::string_view id) -> ProviderEntry& {
    return *std::find_if(table.begin(), table.end(), [&](auto& e) { return e.id == id; });
  };

  auto codex_dir = [dirs] {
    const auto d = dirs();
    return tools::codex::codex_config_dir(d.home, d.codex_config_dir);
  };
  auto& codex = row("codex");
  codex.scan = [dirs, codex_dir](bool& incomplete) {
    return providers::codex::scan_codex_sessions(codex_dir(), dirs().home,
                                                 providers::codex::codex_scan_cache(), incomplete);
  };
  codex.load = [](const std::string& source) {
    return providers::codex::load_codex_messages(source);
  };
  codex.roots = [codex_dir] { return providers::codex::codex_session_roots(codex_dir()); };
  // Only codex names image folders; in the other rows this callback stays empty.
  codex.image_dirs = [codex_dir] { return std::vector<Path>{codex_dir() / "visualizations"}; };
  // `remove` receives the source, the root it was found under and the session id. Tools that need
  // no root, like this one, leave that parameter unnamed.
  codex.remove = [](const Path& source, const Path&, const std::string& session_id) {
    return providers::codex::delete_codex_session(source, session_id);
  };

  auto claude_projects = [dirs] {
    return tools::claude_code::claude_config_dir(dirs().home) / "projects";
  };
  auto& claude = row("claude");
  claude.scan = [claude_projects](bool& incomplete) {
    return providers::claude::scan_claude_sessions(
        claude_projects(), providers::claude::claude_scan_cache(), incomplete);
  };
  claude.load = [](const std::string& source) {
    return providers::claude::load_claude_messages(source);
  };
  claude.roots = [claude_projects] { return std::vector<Path>{claude_projects()}; };
  claude.remove = [](const Path& source, const Path&, const std::string& session_id) {
    return providers::claude::delete_claude_session(source, session_id);
  };

  // Pairs each edition's folder in use with its default one. With home /h and an override /x for
  // the first edition, the entries are {/x, /h/.qoder, false} and {/h/.qoder-cn, /h/.qoder-cn,
  // true}.
  auto qoder_editions = [dirs] {
    const auto d = dirs();
    return std::vector<providers::QoderEdition>{
        {d.qoder_config_dir.value_or(d.home / ".qoder"), d.home / ".qoder", false},
        {d.qoder_cn_config_dir.value_or(d.home / ".qoder-cn"), d.home / ".qoder-cn", true}};
  };
  auto& qoder = row("qoder");
  qoder.scan = [qoder_editions](bool& incomplete) {
    std::vector<SessionMeta> out;
    for (const auto& e : qoder_editions()) {
      // Each edition has its own parse cache, picked by `cn`, but both share one flag: trouble in
      // either marks the whole tool incomplete.
      auto part = providers::scan_qoder_edition(e, providers::qoder_scan_cache(e.cn), incomplete);
      std::move(part.begin(), part.end(), std::back_inserter(out));
    }
    return out;
  };
  // The registry checks the source against both editions' roots before this runs.
  qoder.load = [](const std::string& source) {
    return providers::claude::load_claude_messages(source);
  };
  // Both editions' folders are roots, so a source from either one can be accepted. Qoder's row
  // sets no `remove`.
  qoder.roots = [qoder_editions] {
    std::vector<Path> roots;
    for (const auto& e : qoder_editions()) {
      roots.push_back(e.config_dir / "projects");
    }
    return roots;
  };

  auto copilot_state_dir = [dirs] {
    const auto d = dirs();
    return tools::copilot::copilot_home(d.home, d.copilot_config_dir) / "session-state";
  };
  auto& copilot = row("copilot");
  copilot.scan = [dirs, copilot_state_dir](bool& incomplete) {
    const auto d = dirs();
    return providers::scan_copilot_sessions(copilot_state_dir(), d.copilot_config_dir, incomplete);
  };
  copilot.load = [](const std::string& source) { return providers::load_copilot_messages(source); };
  copilot.roots = [copilot_state_dir] { return std::vector<Path>{copilot_state_dir()}; };

  auto grok_roots = [dirs] {
    const auto d = dirs();
    // Stays empty without an override, which leaves the choice of folder to grok_config_dir.
    std::optional<Path> override_dir;
    if (d.grok_config_dir) {
      override_dir = Path(*d.grok_config_dir);
    }
    return tools::grok::grok_session_roots(tools::grok::grok_config_dir(override_dir, d.home));
  };
  auto& grok = row("grokbuild");
  grok.scan = [grok_roots](bool& incomplete) {
    return providers::scan_grokbuild_sessions(grok_roots(), incomplete);
  };
  grok.load = [](const std::string& source) { return providers::load_grokbuild_messages(source); };
  grok.roots = grok_roots;
  // Source and root have the same type, so a swap would compile unnoticed, and the tools differ in
  // their order: this one takes the source first, while Pi, Kimi and agy take the root first.
  grok.remove = [](const Path& source, const Path& root, const std::string& session_id) {
    return providers::delete_grokbuild_session(source, root, session_id);
  };
  // Pi and Oh My Pi: the root their discovery finds (none for a per-project folder).
  for (auto id : {"pi", "omp"}) {
    // The callbacks keep this pointer and dereference it, so both ids need a profile that lives as
    // long as the table.
    const auto* profile = providers::find_pi_session_profile(id);
    auto& pi = row(id);
    pi.scan = [profile](bool& incomplete) {
      return providers::scan_pi_family_sessions(*profile, incomplete);
    };
    pi.load = [profile](const std::string& source) {
      return providers::load_pi_family_messages(*profile, source);
    };
    pi.roots = [profile] { return providers::pi_profile_session_roots(*profile); };
    pi.remove = [profile](const Path& source, const Path& root, const std::string& session_id) {
      // The two tools share scanning, loading and roots, but omp sessions go through a deletion of
      // their own.
      return profile->provider_id == "omp"
                 ? providers::delete_omp_session(root, source, session_id)
                 : providers::delete_pi_family_session(*profile, root, source, session_id);
    };
  }
  auto openclaw_dir = [dirs] {
    const auto d = dirs();
    return tools::openclaw::openclaw_dir(d.home, d.openclaw_config_dir);
  };
  auto& openclaw = row("openclaw");
  openclaw.scan = [openclaw_dir](bool& incomplete) {
    return providers::scan_openclaw_sessions(openclaw_dir(), incomplete);
  };
  openclaw.load = [](const std::string& source) {
    return providers::load_openclaw_messages(source);
  };
  openclaw.roots = [openclaw_dir] { return std::vector<Path>{openclaw_dir() / "agents"}; };
  openclaw.remove = [](const Path& source, const Path&, const std::string& session_id) {
    return providers::delete_openclaw_session(source, session_id);
  };
  auto kimi_home = [dirs] {
    const auto d = dirs();
    return tools::kimi::kimi_code_home(d.home, d.kimi_config_dir);
  };
  auto& kimi = row("kimi");
  // The scanner takes no flag, so Kimi counts as complete whenever it returns without throwing.
  // The same holds for the other rows whose `bool&` is unnamed.
  kimi.scan = [kimi_home](bool&) { return providers::scan_kimi_sessions(kimi_home()); };
  kimi.load = [](const std::string& source) { return providers::load_kimi_messages(source); };
  kimi.roots = [kimi_home] { return providers::kimi_session_roots(kimi_home()); };
  kimi.remove = [](const Path& source, const Path& root, const std::string& session_id) {
    return providers::delete_kimi_session(root, source, session_id);
  };
  auto& dsh = row("dsh");
  // The home folder comes from the tool's own lookup instead of `dirs`, again at each call.
  dsh.scan = [](bool&) { return providers::scan_dsh_sessions(tools::dsh::get_dsh_home()); };
  dsh.load = [](const std::string& source) { return providers::load_dsh_messages(source); };
  dsh.roots = [] { return providers::dsh_session_roots(tools::dsh::get_dsh_home()); };
  auto gemini_tmp = [dirs] { return tools::gemini::gemini_config_dir(dirs().home) / "tmp"; };
  auto& gemini = row("gemini");
  gemini.scan = [gemini_tmp](bool& incomplete) {
    return providers::scan_gemini_sessions(gemini_tmp(), incomplete);
  };
  gemini.load = [](const std::string& source) { return providers::load_gemini_messages(source); };
  gemini.roots = [gemini_tmp] { return std::vector<Path>{gemini_tmp()}; };
  // Here the session id goes first and the source second, the reverse of most deletions above.
  gemini.remove = [](const Path& source, const Path&, const std::string& session_id) {
    return providers::delete_gemini_session(session_id, source);
  };
  auto codebuddy_projects = [dirs] {
    return tools::codebuddy::codebuddy_config_dir(dirs().home) / "projects";
  };
  auto& codebuddy = row("codebuddy");
  codebuddy.scan = [codebuddy_projects](bool&) {
    // Looked up at each scan and handed over beside the projects folder; it stays empty when the
    // settings hold no override.
    std::optional<std::string> override_dir;
    if (auto d = settings::config_dir_override(models::AppType::Codebuddy)) {
      override_dir = d->string();
    }
    return providers::scan_codebuddy_sessions(codebuddy_projects(), override_dir);
  };
  codebuddy.load = [](const std::string& source) {
    return providers::load_codebuddy_messages(source);
  };
  codebuddy.roots = [codebuddy_projects] { return std::vector<Path>{codebuddy_projects()}; };
  auto workbuddy_projects = [] { return tools::workbuddy::workbuddy_config_dir() / "projects"; };
  auto& workbuddy = row("workbuddy");
  workbuddy.scan = [workbuddy_projects](bool&) {
    return providers::scan_workbuddy_sessions(workbuddy_projects());
  };
  workbuddy.load = [](const std::string& source) {
    return providers::load_workbuddy_messages(source);
  };
  workbuddy.roots = [workbuddy_projects] { return std::vector<Path>{workbuddy_projects()}; };

  auto& hermes = row("hermes");
  // Hermes keeps sessions in two places, a database and a folder of files. This path says which
  // database is its own, while `roots` covers the files.
  hermes.own_database = [] { return tools::hermes::get_hermes_home() / "state.db"; };
  hermes.scan = [](bool& incomplete) {
    return providers::hermes::scan_hermes_sessions(tools::hermes::get_hermes_home(), incomplete);
  };
  // Database sources were checked to name the tool's own database before this runs.
  hermes.load = [](const std::string& source) {
    // The prefix decides the reader: a source starting with "sqlite:" goes to the database,
    // anything else is read as a session file.
    return source.starts_with("sqlite:") ? providers::hermes::load_hermes_sqlite_messages(source)
                                         : providers::hermes::load_hermes_messages(source);
  };
  hermes.roots = [] { return std::vector<Path>{tools::hermes::get_hermes_home() / "sessions"}; };
  hermes.remove = [](const Path& source, const Path&, const std::string&) {
    return providers::hermes::delete_hermes_session_file(source);
  };
  // Database sessions have their own removal callback because their source is a text, not a file
  // path. The tool's own database path goes along with it.
  hermes.remove_database = [](const std::string& source, const std::string& session_id) {
    return providers::hermes::delete_hermes_sqlite_session(
        session_id, source, tools::hermes::get_hermes_home() / "state.db");
  };

  // Gathers the folders once per call, so the scanner and `roots` work out the stores from the
  // same kind of input.
  auto agy_inputs = [dirs] {
    const auto d = dirs();
    return tools::antigravity::AgyStoreInputs{d.home, d.agy_config_dir, d.app_dir};
  };
  auto& agy = row("agy");
  agy.scan = [agy_inputs](bool&) { return providers::agy::scan_agy_sessions(agy_inputs()); };
  agy.load = [](const std::string& source) { return providers::agy::load_agy_messages(source); };
  agy.roots = [agy_inputs] { return tools::antigravity::agy_brain_dirs(agy_inputs()); };
  // The root passed in is one of the brain folders that `roots` returns.
  agy.remove = [](const Path& source, const Path& brain, const std::string& session_id) {
    return providers::agy::delete_agy_session(brain, source, session_id);
  };

  auto& mcode = row("mcode");
  mcode.scan = [](bool& incomplete) {
    return providers::scan_mcode_sessions(tools::mcode::mcode_data_dir(), incomplete);
  };
  mcode.load = [](const std::string& source) {
    // The data folder is looked up again for each load and given to the reader with the source.
    // With no `roots` in this row, resolve_session_source reports mcode as unsupported.
    return providers::load_mcode_messages(tools::mcode::mcode_data_dir(), source);
  };
  mcode.own_database = [] {
    return tools::mcode::mcode_runtime_db_path(tools::mcode::mcode_data_dir());
  };

  auto& zcode = row("zcode");
  zcode.scan = [](bool&) {
    return providers::scan_zcode_sessions(tools::zcode::get_zcode_db_path());
  };
  zcode.load = [](const std::string& source) {
    // A "zcode:<id>" source carries no path, so the database must be supplied here; scan and load
    // use the same lookup and therefore the same file.
    return providers::load_zcode_messages(tools::zcode::get_zcode_db_path(), source);
  };
  zcode.own_database = [] { return tools::zcode::get_zcode_db_path(); };

  auto opencode_storage = [dirs] { return providers::opencode::opencode_storage_dir(dirs().home); };
  auto opencode_db = [dirs] { return tools::opencode::db_path(dirs().home); };
  auto& opencode = row("opencode");
  // One scan covers both the storage folder and the database, with a single flag for the two.
  opencode.scan = [opencode_storage, opencode_db](bool& incomplete) {
    return providers::opencode::scan_opencode_sessions(opencode_storage(), opencode_db(),
                                                       incomplete);
  };
  // Database sources were checked to name the tool's own database before this runs.
  opencode.load = [](const std::string& source) {
    return source.starts_with("sqlite:")
               ? providers::opencode::load_opencode_sqlite_messages(source)
               : providers::opencode::load_opencode_messages(source);
  };
  opencode.roots = [opencode_storage] { return std::vector<Path>{opencode_storage()}; };
  // The storage folder is looked up afresh and used in place of the root parameter.
  opencode.remove = [opencode_storage](const Path& source, const Path&,
                                       const std::string& session_id) {
    return providers::opencode::delete_opencode_file_session(opencode_storage(), session_id,
                                                             source);
  };
  // The same helper serves the scan, this check and the removal below, so all three mean the same
  // database.
  opencode.own_database = opencode_db;
  opencode.remove_database = [opencode_db](const std::string& source,
                                           const std::string& session_id) {
    return providers::opencode::delete_opencode_sqlite_session(session_id, source, opencode_db());
  };
  return table;
}

}  // namespace tallowby::session_manager
