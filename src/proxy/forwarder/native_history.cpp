#include "proxy/forwarder/native_history.hpp"

#include "core/log.hpp"
#include "core/service_endpoints.hpp"
#include "proxy/forwarder/vendor_ops.hpp"
#include "proxy/rewriters/argument_repair.hpp"
#include "proxy/rewriters/kimi_history.hpp"

namespace tallowby::proxy::forwarder {
namespace {

constexpr std::string_view kNativeHistoryLog = "tallowby_lib::proxy::forwarder";

}  // namespace

bool rewrite_native_history(json::Value& body, const CodexRewriteContext& ctx) {
  if (ctx.app != models::AppType::Codex || ctx.route.official || ctx.route.to_chat ||
      ctx.route.to_anthropic) {
    return false;
  }
  static const core::CodexUpstreamHosts kDefaultHosts;
  const core::CodexUpstreamHosts& hosts = ctx.hosts != nullptr ? *ctx.hosts : kDefaultHosts;
  const std::string& provider_id = ctx.provider->id;
  if (host_in_domains(ctx.upstream_url, hosts.kimi_history) &&
      rewriters::rewrite_kimi_history(body)) {
    TLOG_DEBUG(kNativeHistoryLog,
               "[Codex] Reordered assistant messages inside tool-call groups (provider={})",
               provider_id);
  }
  repair_codex_native_history(body, ctx);
  const std::uint64_t merged = rewriters::merge_repeated_argument_keys(body);
  if (merged > 0) {
    TLOG_DEBUG(kNativeHistoryLog,
               "[Codex] Merged repeated JSON keys in {} replayed function_call argument object(s) "
               "(provider={})",
               merged, provider_id);
  }
  return merged > 0;
}

}  // namespace tallowby::proxy::forwarder
