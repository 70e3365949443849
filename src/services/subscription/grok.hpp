#pragma once
// The Grok Build subscription quota: the Grok CLI's sign-in, the billing service's gRPC-Web
// answer read without a schema (framing, trailers, status mapping, a lenient protobuf scan),
// and the plan name from the CLI's settings endpoint. The xAI account quota reuses the billing
// query with its own tool and re-login hint.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/subscription/queries.hpp"

namespace tallowby::services::subscription {

inline constexpr std::string_view kGrokTool = "grokbuild";
inline constexpr std::string_view kGrokReloginHint = "Please re-login with `grok login`.";

struct GrokCreditsUsage {
  std::optional<std::int64_t> reset_at;
  double percent = 0;
};

struct ProtobufScan {
  struct Fixed32 {
    std::vector<std::uint64_t> path;
    std::uint32_t value = 0;
    std::uint64_t ordinal = 0;
  };
  struct Varint {
    std::vector<std::uint64_t> path;
    std::uint64_t value = 0;
  };
  std::vector<Fixed32> fixed32;
  std::vector<Varint> varints;
};

// "%XX" decoded where two hex digits follow; invalid UTF-8 replaced.
std::string percent_decode_lossy(std::string_view text);
// The trailers frames' lines, lower-case name to decoded value.
std::map<std::string, std::string> parse_grpc_web_trailers(std::string_view body);
// Scans a message (and every length-delimited field as a nested one, to depth 4); returns the
// next ordinal.
std::uint64_t scan_protobuf_fields(std::string_view message, int depth,
                                   const std::vector<std::uint64_t>& path, std::uint64_t ordinal,
                                   ProtobufScan& scan);
std::expected<GrokCreditsUsage, std::string> decode_grok_credits_config(std::string_view body,
                                                                        std::int64_t now_seconds);
// A non-zero gRPC status as a record or (transient) an error text.
QuotaOutcome map_grok_grpc_status(std::int64_t status, std::string_view message,
                                  std::string_view tool, std::string_view hint);
// "weekly_limit" 4-12 days ahead, "monthly" 20-45, else "credits".
std::string grok_window_name(std::optional<std::int64_t> reset_at, std::int64_t now_seconds);
std::optional<std::string> grok_plan_name_from_settings(const json::Value& answer);

awaitable<QuotaOutcome> fetch_grok_billing_quota(const QueryEnv& env, const std::string& token,
                                                 const std::string& tool, const std::string& hint);
awaitable<std::optional<std::string>> fetch_grok_plan_name(const QueryEnv& env,
                                                           const std::string& token);
awaitable<QuotaOutcome> query_grok_billing_quota(const QueryEnv& env, const std::string& token,
                                                 const std::string& tool, const std::string& hint,
                                                 bool fetch_plan_name);
awaitable<QuotaOutcome> query_grok_subscription(const QueryEnv& env, bool fetch_plan_name);

}  // namespace tallowby::services::subscription
