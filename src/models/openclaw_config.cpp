#include "models/openclaw_config.hpp"

#include "models/record_impl.hpp"

namespace tallowby::models {

namespace {

constexpr auto kOpenclawConfigNotEmpty = [](const auto& c) { return !c.empty(); };

}  // namespace

const RecordDesc<OpenClawModelCost>& record_desc(Tag<OpenClawModelCost>) {
  static const auto d = record<OpenClawModelCost>("OpenClawModelCost")
                            .field("input", &OpenClawModelCost::input)
                            .field("output", &OpenClawModelCost::output)
                            .extras(&OpenClawModelCost::extra);
  return d;
}

const RecordDesc<OpenClawModelEntry>& record_desc(Tag<OpenClawModelEntry>) {
  using E = OpenClawModelEntry;
  static const auto d = record<E>("OpenClawModelEntry")
                            .field("id", &E::id)
                            .field("name", &E::name)
                            .field("alias", &E::alias)
                            .field("cost", &E::cost)
                            .field("contextWindow", &E::context_window)
                            .extras(&E::extra);
  return d;
}

const RecordDesc<OpenClawProviderConfig>& record_desc(Tag<OpenClawProviderConfig>) {
  using P = OpenClawProviderConfig;
  static const auto d = record<P>("OpenClawProviderConfig")
                            .field("baseUrl", &P::base_url)
                            .field("apiKey", &P::api_key)
                            .field("api", &P::api)
                            .field("models", &P::models, UseDefault{}, WriteIf{kOpenclawConfigNotEmpty})
                            .field("headers", &P::headers, UseDefault{}, WriteIf{kOpenclawConfigNotEmpty})
                            .extras(&P::extra);
  return d;
}

const RecordDesc<OpenClawEnvConfig>& record_desc(Tag<OpenClawEnvConfig>) {
  static const auto d =
      record<OpenClawEnvConfig>("OpenClawEnvConfig").extras(&OpenClawEnvConfig::vars);
  return d;
}

const RecordDesc<OpenClawToolsConfig>& record_desc(Tag<OpenClawToolsConfig>) {
  using T = OpenClawToolsConfig;
  static const auto d = record<T>("OpenClawToolsConfig")
                            .field("profile", &T::profile)
                            .field("allow", &T::allow, UseDefault{}, WriteIf{kOpenclawConfigNotEmpty})
                            .field("deny", &T::deny, UseDefault{}, WriteIf{kOpenclawConfigNotEmpty})
                            .extras(&T::extra);
  return d;
}

const RecordDesc<OpenClawDefaultModel>& record_desc(Tag<OpenClawDefaultModel>) {
  using M = OpenClawDefaultModel;
  static const auto d = record<M>("OpenClawDefaultModel")
                            .field("primary", &M::primary)
                            .field("fallbacks", &M::fallbacks, UseDefault{}, WriteIf{kOpenclawConfigNotEmpty})
                            .extras(&M::extra);
  return d;
}

const RecordDesc<OpenClawModelCatalogEntry>& record_desc(Tag<OpenClawModelCatalogEntry>) {
  using C = OpenClawModelCatalogEntry;
  static const auto d =
      record<C>("OpenClawModelCatalogEntry").field("alias", &C::alias).extras(&C::extra);
  return d;
}

const RecordDesc<OpenClawAgentsDefaults>& record_desc(Tag<OpenClawAgentsDefaults>) {
  using A = OpenClawAgentsDefaults;
  static const auto d = record<A>("OpenClawAgentsDefaults")
                            .field("model", &A::model)
                            .field("models", &A::models)
                            .extras(&A::extra);
  return d;
}

}  // namespace tallowby::models

TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::OpenClawModelCost);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::OpenClawModelEntry);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::OpenClawProviderConfig);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::OpenClawEnvConfig);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::OpenClawToolsConfig);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::OpenClawDefaultModel);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::OpenClawModelCatalogEntry);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::OpenClawAgentsDefaults);
