#include "proxy/handler_context.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "database/dao/proxy_config.hpp"
#include "database/dao/settings_keys.hpp"
#include "mode/current.hpp"
#include "mode/live_state.hpp"
#include "proxy/converters/gemini/gemini_shadow.hpp"
#include "proxy/handlers/session.hpp"
#include "proxy/provider_router.hpp"
#include "settings/settings_store.hpp"

namespace tallowby::proxy {
namespace {
constexpr std::string_view kTarget = "tallowby_lib::proxy::handler_context";

// What a routing read depends on: the generations of the cached tables, the tool's change
// counter, the local settings' change count and the version of the mode state file.
struct RoutingStamp {
  std::uint64_t proxy_config = 0;
  std::uint64_t settings_table = 0;
  std::uint64_t providers = 0;
  std::uint64_t app_changes = 0;
  std::uint64_t local_settings = 0;
  mode::LiveStateStamp mode_file;
  bool operator==(const RoutingStamp&) const = default;
};

RoutingStamp routing_stamp(const ProxyShared& state, models::AppType app,
                           const core::fs::Path& mode_file) {
  const database::DatabaseCaches& caches = state.db.caches();
  RoutingStamp stamp;
  stamp.proxy_config = caches.proxy_config.generation();
  stamp.settings_table = caches.settings.generation();
  stamp.providers = caches.providers.generation();
  stamp.app_changes = state.db.app_change_counter(app).load(std::memory_order_acquire);
  stamp.local_settings = settings::settings_change_count();
  stamp.mode_file = mode::live_state_file_stamp(mode_file);
  return stamp;
}

}  // namespace

struct CachedRouting {
  core::fs::Path mode_file;  // the home's mode state file, kept so a hit builds no path
  RoutingStamp stamp;
  models::AppProxyConfig config;
  RoutingSnapshot snapshot;
  bool stack_on = false;
};

std::string request_model_of(const json::Value& body) {
  if (body.is_object()) {
    auto it = body.find("model");
    if (it != body.end() && it->is_string()) {
      return it->get<std::string>();
    }
  }
  return "unknown";
}

std::optional<std::string> model_from_gemini_path(std::string_view path) {
  std::vector<std::string_view> segs;
  for (;;) {
    auto p = path.find('/');
    segs.push_back(path.substr(0, p));
    if (p == std::string_view::npos) {
      break;
    }
    path.remove_prefix(p + 1);
  }
  for (std::size_t i = 0; i < segs.size(); ++i) {
    if (segs[i] == "models") {
      if (i + 1 >= segs.size()) {
        return std::nullopt;
      }
      std::string_view m = segs[i + 1];
      m = m.substr(0, m.find('?'));
      m = m.substr(0, m.find(':'));
      if (m.empty()) {
        return std::nullopt;
      }
      return std::string(m);
    }
  }
  return std::nullopt;
}

Result<RoutingSnapshot> read_routing_snapshot(const database::Database& db,
                                              const core::fs::Path& home, models::AppType app,
                                              bool with_queue) {
  RoutingSnapshot snap;
  auto providers = TRY(mode::provider_snapshot_for_app(db, home, app, with_queue));
  snap.current = std::move(providers.current);
  snap.failover_queue = std::move(providers.failover_queue);
  // A stored setting that cannot be read (a damaged import or sync download) gives way to its
  // defaults: it never stops a request. Only the provider reads above fail the snapshot.
  auto or_default = [&snap](auto read) {
    if (read) {
      return std::move(*read);
    }
    snap.unreadable_settings.push_back(read.error().display());
    return typename decltype(read)::value_type{};
  };
  snap.optimizer = or_default(database::dao::get_optimizer_config(db));
  snap.copilot_optimizer = or_default(database::dao::get_copilot_optimizer_config(db));
  snap.rectifier = or_default(database::dao::get_rectifier_config(db));
  snap.privacy_filter = or_default(database::dao::get_privacy_filter_config(db));
  return snap;
}

void warn_unreadable_settings(const ProxyShared& state, const RoutingSnapshot& snap,
                              std::uint64_t settings_generation) {
  if (snap.unreadable_settings.empty()) {
    return;
  }
  // Once per state of the settings table, not once per tool and read.
  if (state.unreadable_settings_warned.exchange(settings_generation + 1,
                                                std::memory_order_acq_rel) ==
      settings_generation + 1) {
    return;
  }
  for (const std::string& failure : snap.unreadable_settings) {
    TLOG_WARN(kTarget, "读取请求处理设置失败，改用默认值: {}", failure);
  }
}

namespace {

// The context's first fields, set before the routing is looked up. The context is built where
// it is kept (it is large: every move copies its settings' scalars and moves its strings).
void start_context(RequestContext& ctx, const ProxyShared& state, std::string_view tag,
                   std::string_view app_id, models::AppType app) {
  ctx.started_at = std::chrono::steady_clock::now();
  ctx.routing_version = state.db.app_change_counter(app).load(std::memory_order_relaxed);
  ctx.tag = tag;
  ctx.app_id = app_id;
  ctx.app = app;
}

// The last routing read of the tool, and whether it still holds: it serves while nothing it came
// from changed (the stack flag lives in the mode state file, which the stamp covers). The stamp
// is taken before a new read, so a change during the read only costs a new read next time.
struct RoutingLookup {
  std::shared_ptr<const CachedRouting> prior;
  core::fs::Path built_path;  // the mode state file's path, built when there is no prior read
  RoutingStamp stamp;
  const core::fs::Path& mode_file() const { return prior ? prior->mode_file : built_path; }
  bool holds() const { return prior && prior->stamp == stamp; }
};

RoutingLookup look_up_routing(const ProxyShared& state, models::AppType app) {
  RoutingLookup lookup;
  {
    std::lock_guard lock(state.routing_mu);
    if (auto it = state.routing_cache.find(app); it != state.routing_cache.end()) {
      lookup.prior = it->second;
    }
  }
  if (!lookup.prior) {
    lookup.built_path = mode::live_state_path(state.home);
  }
  lookup.stamp = routing_stamp(state, app, lookup.mode_file());
  return lookup;
}

// The rest of the context from the routing read, filled in place.
ProxyResult<void> finish_context(RequestContext& ctx, const ProxyState& state,
                                 std::shared_ptr<const CachedRouting> cached,
                                 const json::Value& body, const HeaderList& headers,
                                 std::optional<PinnedStackRoute> pinned) {
  ctx.config = cached->config;
  // Read in place: only the providers the request takes are copied.
  const RoutingSnapshot* snap = &cached->snapshot;
  // A stacked route or a tool whose stack is on is served by one provider, without retries or
  // the failover time-outs; every later reader of the config sees that.
  const bool failover = ctx.config.auto_failover_enabled && !cached->stack_on && !pinned;
  ctx.config.auto_failover_enabled = failover;
  ctx.stacked = pinned.has_value();

  handlers::SessionIdInfo session = handlers::resolve_client_session(ctx.app_id, headers, body);
  TLOG_DEBUG(kTarget, "[{}] Session ID: {} (from {}, client_provided: {})", ctx.tag, session.id,
             handlers::session_id_source_name(session.source), session.client_provided);
  ctx.session_id = std::move(session.id);
  ctx.session_id_client_provided = session.client_provided;
  ctx.optimizer = snap->optimizer;
  ctx.copilot_optimizer = snap->copilot_optimizer;
  ctx.rectifier = snap->rectifier;
  ctx.privacy_filter = snap->privacy_filter;

  if (pinned) {
    TLOG_DEBUG(kTarget, "[{}] Stacked model {} → provider {}, upstream model {}, session: {}",
               ctx.tag, pinned->requested_model, pinned->provider.name, pinned->upstream_model,
               ctx.session_id);
    ctx.current_provider_id = pinned->provider.id;
    ctx.request_model = std::move(pinned->requested_model);
    ctx.upstream_model = std::move(pinned->upstream_model);
    ctx.providers.push_back(std::make_shared<const models::Provider>(std::move(pinned->provider)));
    ctx.provider = ctx.providers.refs().front();
    return {};
  }
  ctx.current_provider_id = snap->current ? snap->current->id : std::string();
  ctx.request_model = request_model_of(body);
  if (cached->stack_on) {
    // A stack serves through its default member, the tool's current provider, alone; the router
    // has no say in it.
    if (!snap->current) {
      return std::unexpected(ProxyError::of(ProxyErrorKind::NoProvidersConfigured));
    }
    ctx.providers.push_back(ProviderChain::Ref(cached, &*snap->current));
  } else if (state->router) {
    auto chosen =
        state->router->select_provider_refs(ctx.app, snap->current, snap->failover_queue, failover);
    if (!chosen) {
      switch (chosen.error().kind) {
        case ErrorKind::AllProvidersCircuitOpen:
          return std::unexpected(ProxyError::of(ProxyErrorKind::AllProvidersCircuitOpen));
        case ErrorKind::NoProvidersConfigured:
          return std::unexpected(ProxyError::of(ProxyErrorKind::NoProvidersConfigured));
        default:
          return std::unexpected(ProxyError::database(chosen.error()));
      }
    }
    if (chosen->empty()) {
      return std::unexpected(ProxyError::of(ProxyErrorKind::NoAvailableProvider));
    }
    // Each chosen provider shares the cached snapshot's life: no copy, no allocation.
    std::vector<ProviderChain::Ref> refs;
    refs.reserve(chosen->size());
    for (const models::Provider* p : *chosen) {
      refs.emplace_back(cached, p);
    }
    ctx.providers = ProviderChain(std::move(refs));
  } else if (snap->current) {
    ctx.providers.push_back(ProviderChain::Ref(cached, &*snap->current));
  } else {
    return std::unexpected(ProxyError::of(ProxyErrorKind::NoProvidersConfigured));
  }
  ctx.provider = ctx.providers.refs().front();
  TLOG_DEBUG(kTarget, "[{}] Provider: {}, model: {}, failover chain: {} providers, session: {}",
             ctx.tag, ctx.provider->name, ctx.request_model, ctx.providers.size(), ctx.session_id);
  return {};
}

}  // namespace

void fill_request_context_now(const ProxyState& state, const json::Value& body,
                              const HeaderList& headers, std::string_view tag,
                              std::string_view app_id, models::AppType app,
                              std::optional<PinnedStackRoute>& pinned,
                              std::optional<ProxyResult<RequestContext>>& out) {
  out.emplace();
  RequestContext& ctx = **out;
  start_context(ctx, *state, tag, app_id, app);
  RoutingLookup lookup = look_up_routing(*state, app);
  if (!lookup.holds()) {
    out.reset();
    return;
  }
  if (auto finished =
          finish_context(ctx, state, std::move(lookup.prior), body, headers, std::move(pinned));
      !finished) {
    *out = std::unexpected(std::move(finished.error()));
  }
}

std::optional<ProxyResult<RequestContext>> request_context_now(
    const ProxyState& state, const json::Value& body, const HeaderList& headers,
    std::string_view tag, std::string_view app_id, models::AppType app,
    std::optional<PinnedStackRoute>& pinned) {
  std::optional<ProxyResult<RequestContext>> out;
  fill_request_context_now(state, body, headers, tag, app_id, app, pinned, out);
  return out;
}

awaitable<ProxyResult<RequestContext>> build_request_context(
    const ProxyState& state, const json::Value& body, const HeaderList& headers, std::string tag,
    std::string app_id, models::AppType app, std::optional<PinnedStackRoute> pinned) {
  RequestContext ctx;
  start_context(ctx, *state, tag, app_id, app);
  RoutingLookup lookup = look_up_routing(*state, app);
  std::shared_ptr<const CachedRouting> cached = lookup.holds() ? std::move(lookup.prior) : nullptr;
  if (!cached) {
    // One hop to the blocking pool for the reads. The job is a named local because g++ 12
    // mishandles lambda temporaries inside co_await.
    struct Reads {
      Result<models::AppProxyConfig> config;
      Result<RoutingSnapshot> snapshot;
      bool stack_on = false;
    };
    auto read_all = [db = state->db, home = state->home, app,
                     stack_enabled = state->stack_routes.stack_enabled] {
      Reads reads{database::dao::read_app_proxy_config(db, app), RoutingSnapshot{}};
      if (stack_enabled && reads.config && reads.config->auto_failover_enabled) {
        Result<bool> stack_on = stack_enabled(home, app);
        if (!stack_on) {
          // The flag lives in the mode state file: one that cannot be read counts as off.
          TLOG_WARN(kTarget, "读取 {} 的 Stack 模式失败，按不在处理: {}", models::app_type_id(app),
                    stack_on.error().display());
        }
        reads.stack_on = stack_on.value_or(false);
      }
      // Failover is off while a stack is on: the queue is read only when it can be used.
      const bool with_queue =
          reads.config && reads.config->auto_failover_enabled && !reads.stack_on;
      reads.snapshot = read_routing_snapshot(db, home, app, with_queue);
      return reads;
    };
    auto reads = co_await runtime::blocking(std::move(read_all));
    if (!reads) {
      co_return std::unexpected(ProxyError::database(reads.error()));
    }
    if (!reads->config) {
      co_return std::unexpected(ProxyError::database(reads->config.error()));
    }
    if (!reads->snapshot) {
      co_return std::unexpected(ProxyError::database(reads->snapshot.error()));
    }
    warn_unreadable_settings(*state, *reads->snapshot, lookup.stamp.settings_table);
    auto fresh = std::make_shared<CachedRouting>(
        CachedRouting{lookup.mode_file(), lookup.stamp, std::move(*reads->config),
                      std::move(*reads->snapshot), reads->stack_on});
    std::lock_guard lock(state->routing_mu);
    state->routing_cache[app] = fresh;
    cached = std::move(fresh);
  }
  auto finished = finish_context(ctx, state, std::move(cached), body, headers, std::move(pinned));
  if (!finished) {
    co_return std::unexpected(std::move(finished.error()));
  }
  co_return std::move(ctx);
}

std::shared_ptr<converters::gemini::GeminiShadowStore> new_gemini_shadow_store() {
  return std::make_shared<converters::gemini::GeminiShadowStore>(200, 64);
}

}  // namespace tallowby::proxy
