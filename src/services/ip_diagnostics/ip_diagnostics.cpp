/*
 * Asks two plain-text address services through one HTTP client and looks up where the first
 * address obtained is located. diagnose runs two branches at once: one samples the v4 service and
 * goes straight on to the geolocation lookup, the other only samples. If the first branch found no
 * address, the second one's is looked up after both have finished. Failures become IpProbeError
 * values kept in the sample or in location_error, and the to_json methods render absent parts as
 * null.
 */
#include "services/ip_diagnostics/ip_diagnostics.hpp"

#include <boost/url/parse.hpp>

#include <chrono>
#include <utility>

#include "core/runtime.hpp"
#include "core/unicode.hpp"
#include "models/record_impl.hpp"
#include "proxy/error.hpp"
#include "proxy/http_client.hpp"
#include "services/tools_install/join_all.hpp"

namespace tallowby::services::ip_diagnostics {
namespace {

// Shared by the samples and the location lookup, so both judge replies alike: a status from 200 to
// 299 passes, while 302 or 404 gives Http.
awaitable<std::expected<std::string, IpProbeError>> fetch_capped_body(tallowby::proxy::HttpClient& client,
                                                                      std::string url) {
  tallowby::proxy::HttpClientRequest req{.method = "GET", .url = std::move(url)};
  auto sent = co_await client.send(std::move(req));
  if (!sent) {
    co_return std::unexpected(IpProbeError::Network);
  }
  if (sent->status < 200 || sent->status > 299) {
    co_return std::unexpected(IpProbeError::Http);
  }
  auto body = co_await tallowby::proxy::collect_upstream_body(std::move(sent->body), kBodyCap, nullptr);
  if (!body) {
    // A reply over kBodyCap did arrive but cannot be a plain address or a location, so it counts
    // as InvalidResponse; other failures while reading the body count as Network.
    co_return std::unexpected(body.error().kind == tallowby::proxy::ProxyErrorKind::UpstreamBodyTooLarge
                                  ? IpProbeError::InvalidResponse
                                  : IpProbeError::Network);
  }
  co_return std::move(body->bytes);
}

// Has no error return: the sample carries either ip or error, not both. The client is taken by
// value so that the coroutine holds a share of it while fetch_capped_body borrows it by reference.
awaitable<IpSample> sample_ip_service(std::shared_ptr<tallowby::proxy::HttpClient> client, std::string url) {
  IpSample out;
  out.source = service_label(url);
  const auto start = std::chrono::steady_clock::now();
  auto body = co_await fetch_capped_body(*client, url);
  if (!body) {
    out.error = body.error();
  } else if (auto ip = parse_ip_text(*body)) {
    out.ip = *ip;
  } else {
    out.error = IpProbeError::InvalidResponse;
  }
  // Covers sending, reading the body and parsing, and is recorded for failed samples too.
  // duration_cast cuts off the fraction, so 12.9 ms is stored as 12.
  out.latency_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                            start)
          .count());
  co_return out;
}

using Lookup = std::optional<std::expected<models::IpLocation, IpProbeError>>;

awaitable<std::expected<models::IpLocation, IpProbeError>> locate(
    std::shared_ptr<tallowby::proxy::HttpClient> client, std::string base, models::IpAddress ip) {
  // The address is appended as it is, so base has to end exactly where the address belongs,
  // separator included.
  auto body = co_await fetch_capped_body(*client, base + ip.to_string());
  if (!body) {
    co_return std::unexpected(body.error());
  }
  co_return parse_location_reply(*body, ip);
}

struct BranchA {
  IpSample sample;
  // Empty when no lookup was made, an error when one failed, a location when it succeeded.
  // diagnose needs the first two kept apart.
  Lookup lookup;
};

// Branch A: the first sample, then at once the lookup of its address.
awaitable<BranchA> probe_and_locate(std::shared_ptr<tallowby::proxy::HttpClient> client, std::string url,
                                    std::string geo) {
  BranchA out;
  out.sample = co_await sample_ip_service(client, std::move(url));
  if (out.sample.ip) {
    auto found = co_await locate(client, std::move(geo), *out.sample.ip);
    out.lookup = std::move(found);
  }
  co_return out;
}

json::Value error_json(const std::optional<IpProbeError>& e) {
  return e ? json::Value(std::string(to_string(*e))) : json::Value(nullptr);
}

}  // namespace

std::string_view to_string(IpProbeError e) {
  switch (e) {
    case IpProbeError::Network:
      return "network";
    case IpProbeError::Http:
      return "http";
    case IpProbeError::InvalidResponse:
      return "invalidResponse";
    case IpProbeError::Unavailable:
      return "unavailable";
  }
  // Reached only by a value outside the enumerators.
  return "network";
}

json::Value IpSample::to_json() const {
  json::Value out = json::Value::object();
  out["source"] = source;
  out["ip"] = ip ? json::Value(ip->to_string()) : json::Value(nullptr);
  out["latencyMs"] = latency_ms;
  out["error"] = error_json(error);
  return out;
}

json::Value IpDiagnosis::to_json() const {
  json::Value out = json::Value::object();
  json::Value list = json::Value::array();
  for (const auto& s : samples) {
    list.push_back(s.to_json());
  }
  out["samples"] = std::move(list);
  out["location"] = location ? models::to_value(*location) : json::Value(nullptr);
  out["locationError"] = error_json(location_error);
  return out;
}

std::optional<models::IpAddress> parse_ip_text(std::string_view bytes) {
  if (!core::is_valid_utf8(bytes)) {
    return std::nullopt;
  }
  return models::IpAddress::parse(core::trim_white_space(bytes));
}

std::expected<models::IpLocation, IpProbeError> parse_location_reply(
    std::string_view bytes, const models::IpAddress& expected) {
  auto doc = json::parse(bytes);
  if (!doc || !doc->is_object()) {
    return std::unexpected(IpProbeError::InvalidResponse);
  }
  // Only a real boolean counts: the string "true" or the number 1 gives InvalidResponse, and only
  // an explicit false becomes Unavailable.
  const json::Value* success = json::find_member(*doc, "success");
  if (!success || !success->is_boolean()) {
    return std::unexpected(IpProbeError::InvalidResponse);
  }
  if (!success->get<bool>()) {
    return std::unexpected(IpProbeError::Unavailable);
  }
  // The location is decoded from a copy without the status member, so the model sees only the
  // remaining members.
  json::Value rest = *doc;
  rest.erase("success");
  auto location = models::decode<models::IpLocation>(rest);
  if (!location || !(location->ip == expected)) {
    return std::unexpected(IpProbeError::InvalidResponse);
  }
  return std::move(*location);
}

std::string service_label(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  // Text that does not parse, or has no authority, is used whole as the label. Otherwise only the
  // host is kept, without port or user info.
  if (!parsed || !parsed->has_authority()) {
    return std::string(url);
  }
  return std::string(parsed->host());
}

awaitable<IpDiagnosis> diagnose(std::shared_ptr<tallowby::proxy::HttpClient> client,
                                const core::ServiceEndpoints& endpoints) {
  // The strings are copied out of endpoints before the first co_await, so the reference is not
  // needed later; geo is kept for the fallback lookup.
  const std::string geo = endpoints.ip_geolocation;
  auto branch_a = probe_and_locate(client, endpoints.ip_service_v4, geo);
  auto branch_b = sample_ip_service(client, endpoints.ip_service_api);
  // The two branches run at once; each is held in the common variant of a join.
  struct Either {
    // Exactly one of the two is set, a by wrap_a and b by wrap_b, which the unchecked dereferences
    // after the join rely on.
    std::optional<BranchA> a;
    std::optional<IpSample> b;
  };
  auto wrap_a = [](awaitable<BranchA> t) -> awaitable<Either> {
    auto r = co_await std::move(t);
    co_return Either{std::move(r), std::nullopt};
  };
  auto wrap_b = [](awaitable<IpSample> t) -> awaitable<Either> {
    auto r = co_await std::move(t);
    co_return Either{std::nullopt, std::move(r)};
  };
  std::vector<awaitable<Either>> tasks;
  tasks.push_back(wrap_a(std::move(branch_a)));
  tasks.push_back(wrap_b(std::move(branch_b)));
  auto both = co_await tools_install::join_all(std::move(tasks));
  // Results are taken by position: index 0 has to be the wrap_a task and index 1 the wrap_b task,
  // or an empty optional would be dereferenced.
  BranchA a = std::move(*both[0].a);
  IpSample b = std::move(*both[1].b);
  IpDiagnosis out;
  Lookup lookup = std::move(a.lookup);
  // Empty means that branch A had no address. A lookup that ran and failed is not empty, so its
  // error stands and the second address is not tried.
  if (!lookup && b.ip) {
    auto found = co_await locate(client, geo, *b.ip);
    lookup = std::move(found);
  }
  // With no address from either service, location and location_error both stay empty; the samples
  // then carry the errors.
  if (lookup) {
    if (*lookup) {
      out.location = std::move(**lookup);
    } else {
      out.location_error = lookup->error();
    }
  }
  // The v4 service's sample comes first, whichever branch finished earlier.
  out.samples.push_back(std::move(a.sample));
  out.samples.push_back(std::move(b));
  co_return out;
}

}  // namespace tallowby::services::ip_diagnostics
