#pragma once
// Antigravity's native conversation database keeps per step a protobuf `metadata` blob in
// `steps` and per generation a `data` blob in `gen_metadata`. The few fields the usage import
// reads, decoded with the one wire reader of tools/antigravity, and the model names: the
// orchestrator and flash-worker aliases Antigravity writes, and the public models behind them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tallowby::services::usage::session_import::agy {

struct DurationValue {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;
};
struct StepUsage {
  std::uint32_t input = 0, billed_output = 0, cache_write = 0, cache_read = 0, thinking = 0;
  std::optional<std::uint32_t> response_output;
};
struct UsageGenerationReference {
  std::int64_t index = 0;
  std::string source_session;
};
struct UsageStepMetadata {
  std::optional<DurationValue> created;
  std::optional<StepUsage> usage;
  std::optional<UsageGenerationReference> generation;
};
struct GenerationReference {
  std::int64_t index = 0;
};
struct StepMetadata {
  std::optional<GenerationReference> generation;
};

// None when the blob does not decode (a listed field of the wrong wire type, a truncated value,
// a string that is not UTF-8).
std::optional<UsageStepMetadata> decode_usage_step_metadata(std::string_view blob);
std::optional<StepMetadata> decode_step_metadata(std::string_view blob);

struct NativeModelInfo {
  bool has_timing = false;
  std::int64_t latency_ms = 0;
  std::int64_t first_token_ms = 0;
  std::optional<std::string> model;
};
NativeModelInfo decode_agy_native_model(std::string_view blob);

// "Gemini 3 Pro (High)" -> "gemini-3-pro-high"; a name without a space unchanged.
std::string normalize_agy_model_name(std::string_view name);
// "neon", "argon" or "carbon" for an orchestrator alias.
std::optional<std::string> agy_orchestrator_tier(std::string_view name);
bool is_agy_flash_worker(std::string_view name);
// Says nothing about the model that served a step: blank, "unknown", an alias, "gemini-flash".
bool is_agy_placeholder_model(std::string_view name);

// seconds * 1000 + nanos / 1,000,000 with overflow checks.
std::optional<std::int64_t> duration_ms(const DurationValue& d);

}  // namespace tallowby::services::usage::session_import::agy
