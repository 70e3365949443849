/*
 * Builds the version rows of the tool panel and the Node.js refusal shown before an update. For a
 * row, the local probe and the first registry lookup run side by side, and their results then feed
 * the newest-version lookup, because that step needs the installed version and the update channel.
 * Blocking probes go through runtime::blocking. A lookup that yields nothing leaves a field empty
 * or lets the update pass, instead of failing the call.
 */
#include "services/tools_install/version_report.hpp"

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/runtime.hpp"
#include "proxy/http_client.hpp"
#include "services/tools_install/join_all.hpp"
#include "services/tools_install/process.hpp"
#include "services/tools_install/published.hpp"
#include "services/tools_install/tool_table.hpp"
#include "services/tools_install/version_text.hpp"

namespace tallowby::services::tools_install {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

struct ProbeResult {
  VersionProbeOutcome outcome = VersionMissing{std::string(kNotInstalled)};
  std::optional<std::string> channel;
};

// Takes host and tool by value and moves them into the lambda, so the worker owns its data and
// depends on no reference held by the caller.
awaitable<ProbeResult> probe_on_worker(ToolHost host, std::string tool) {
  // Named before the co_await: a lambda temporary inside the awaited expression is destroyed
  // twice by this compiler.
  auto body = [host = std::move(host), tool = std::move(tool)] {
    ProbeResult p;
    p.outcome = probe_installed_version(host, tool);
    if (tool == "claude") {
      p.channel = read_claude_update_channel(host.home);
    }
    return p;
  };
  auto r = co_await runtime::blocking(std::move(body));
  // This is a failure of the worker task itself. It is turned into a VersionMissing with its own
  // message, so the caller handles one result type.
  if (!r) {
    ProbeResult failed;
    failed.outcome =
        VersionMissing{fmt::format("version probe task failed: {}", r.error().display())};
    co_return failed;
  }
  co_return std::move(*r);
}

}  // namespace

awaitable<models::ToolVersion> tool_version_info(const ToolServices& services, std::string tool) {
  models::ToolVersion out;
  out.name = tool;
  out.env_type = std::string(kNativeEnvType);
  ::tallowby::proxy::HttpClient& client = *services.client;
  // No structured bindings across a co_await: this compiler keeps them out of the frame.
  auto both = co_await (probe_on_worker(services.host, tool) &&
                        fetch_latest_source(client, services.endpoints, tool));
  ProbeResult probe = std::move(std::get<0>(both));
  LatestSource source = std::move(std::get<1>(both));
  if (auto* v = std::get_if<VersionFound>(&probe.outcome)) {
    out.version = v->text;
  } else if (auto* b = std::get_if<VersionBroken>(&probe.outcome)) {
    out.error = b->message;
    out.installed_but_broken = true;
  } else {
    const std::string& msg = std::get<VersionMissing>(probe.outcome).message;
    // A message of at least 31 bytes that ends in kNotInstalled leaves the error unset; other
    // missing-version messages are shown in the row.
    if (!(msg.size() >= 31 && msg.ends_with(kNotInstalled))) {
      out.error = msg;
    }
  }
  // Runs after both halves have finished, since it takes the registry source together with the
  // installed version and the channel found by the probe.
  out.latest_version = co_await resolve_latest_version(
      client, services.endpoints, std::move(source), tool, out.version, probe.channel);
  // version_less is false when either text does not parse, so the extra Node lookup happens only
  // for a proven older installation.
  if (out.version && out.latest_version && version_less(*out.version, *out.latest_version)) {
    out.update_blocked_by_node = co_await update_block(client, services.endpoints, services.host,
                                                       tool, *out.version, *out.latest_version);
  }
  co_return out;
}

awaitable<std::vector<models::ToolVersion>> tool_version_report(const ToolServices& services,
                                                                std::vector<std::string> tools) {
  // Each coroutine keeps a reference to services, which must therefore outlive the joined await.
  std::vector<awaitable<models::ToolVersion>> tasks;
  for (const auto& tool : tools) {
    tasks.push_back(tool_version_info(services, tool));
  }
  co_return co_await join_all(std::move(tasks));
}

awaitable<std::optional<std::string>> node_gate(const ToolServices& services, std::string tool) {
  const ToolSpec& spec = tool_spec_or_fallback(tool);
  if (!spec.npm_package) {
    co_return std::nullopt;
  }
  ::tallowby::proxy::HttpClient& client = *services.client;
  auto tags =
      co_await fetch_npm_dist_tags(client, services.endpoints, std::string(*spec.npm_package));
  // The checks run left to right, so "latest" is read only once the tags were fetched and the key
  // is known to exist.
  if (!tags || !tags->contains("latest") || !(*tags)["latest"].is_string()) {
    co_return std::nullopt;
  }
  const std::string latest = (*tags)["latest"].get<std::string>();
  const NpmTarget target = npm_target_for_version(tool, latest);
  if (!target.package || tool == "mcode" || tool_wsl_distro(tool)) {
    co_return std::nullopt;
  }
  auto probe = [host = services.host, tool] { return installed_node_version(host, tool); };
  auto node = co_await runtime::blocking(std::move(probe));
  // The outer test catches a failed worker task, the inner one a probe that found no Node version.
  // Either lets the update pass.
  if (!node || !*node) {
    co_return std::nullopt;
  }
  auto range = co_await fetch_required_node(client, services.endpoints, *target.package, latest);
  // Only a definite NotSatisfied refuses the update; another answer, or a range that could not be
  // fetched, gives no message.
  if (!range || node_range_satisfied(*range, **node) != RangeAnswer::NotSatisfied) {
    co_return std::nullopt;
  }
  co_return fmt::format(
      "{} {} requires Node {}, but this installation runs on Node {}. Upgrade Node first, then "
      "update {}.",
      spec.display_name, latest, *range, **node, spec.display_name);
}

}  // namespace tallowby::services::tools_install
