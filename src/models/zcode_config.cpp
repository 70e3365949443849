/*
 * Describes how a ZCode provider's settings map to JSON keys, one descriptor per struct. The
 * provider nests its options and its models, and a model nests its limit and modalities, so a
 * change to an inner descriptor shows up in the provider's JSON too. The model, the options and
 * the provider also name an `extra` map for keys that have no member of their own.
 */
#include "models/zcode_config.hpp"

#include "models/record_impl.hpp"

namespace tallowby::models {

namespace {

constexpr auto kNotEmpty = [](const auto& c) { return !c.empty(); };

}  // namespace

const RecordDesc<ZCodeModelLimit>& record_desc(Tag<ZCodeModelLimit>) {
  static const auto d = record<ZCodeModelLimit>("ZCodeModelLimit")
                            .field("context", &ZCodeModelLimit::context)
                            .field("output", &ZCodeModelLimit::output);
  return d;
}

const RecordDesc<ZCodeModelModalities>& record_desc(Tag<ZCodeModelModalities>) {
  using M = ZCodeModelModalities;
  // An empty list is left out when writing, so a list that was present but empty does not come
  // back as [] after a read and a write.
  static const auto d = record<M>("ZCodeModelModalities")
                            .field("input", &M::input, UseDefault{}, WriteIf{kNotEmpty})
                            .field("output", &M::output, UseDefault{}, WriteIf{kNotEmpty});
  return d;
}

const RecordDesc<ZCodeModel>& record_desc(Tag<ZCodeModel>) {
  // A key given its own field here no longer lands in `extra`, so code that looks it up there must
  // change with it.
  static const auto d = record<ZCodeModel>("ZCodeModel")
                            .field("limit", &ZCodeModel::limit)
                            .field("modalities", &ZCodeModel::modalities)
                            .field("reasoning", &ZCodeModel::reasoning)
                            .extras(&ZCodeModel::extra);
  return d;
}

const RecordDesc<ZCodeProviderOptions>& record_desc(Tag<ZCodeProviderOptions>) {
  using O = ZCodeProviderOptions;
  // The key is "baseURL", whereas UsageScript uses "baseUrl"; JSON keys are case-sensitive, so the
  // two spellings cannot be swapped.
  static const auto d = record<O>("ZCodeProviderOptions")
                            .field("baseURL", &O::base_url)
                            .field("apiKey", &O::api_key)
                            .extras(&O::extra);
  return d;
}

const RecordDesc<ZCodeProviderConfig>& record_desc(Tag<ZCodeProviderConfig>) {
  using P = ZCodeProviderConfig;
  // `kind`, `options` and `models` are plain members that cannot express absence, hence
  // UseDefault: a missing key leaves an empty string, empty options or no models.
  static const auto d = record<P>("ZCodeProviderConfig")
                            .field("name", &P::name)
                            .field("kind", &P::kind, UseDefault{})
                            .field("options", &P::options, UseDefault{})
                            .field("enabled", &P::enabled)
                            .field("source", &P::source)
                            .field("models", &P::models, UseDefault{})
                            .extras(&P::extra);
  return d;
}

}  // namespace tallowby::models

// Each record here has a matching TALLOWBY_RECORD_EXTERN line in the header; keep the two lists in
// step.
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::ZCodeModelLimit);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::ZCodeModelModalities);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::ZCodeModel);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::ZCodeProviderOptions);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::ZCodeProviderConfig);
