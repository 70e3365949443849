#include "models/opencode_config.hpp"

#include "models/record_impl.hpp"

namespace tallowby::models {

const RecordDesc<OpenCodeModelLimit>& record_desc(Tag<OpenCodeModelLimit>) {
  static const auto d = record<OpenCodeModelLimit>("OpenCodeModelLimit")
                            .field("context", &OpenCodeModelLimit::context)
                            .field("output", &OpenCodeModelLimit::output);
  return d;
}

const RecordDesc<OpenCodeModel>& record_desc(Tag<OpenCodeModel>) {
  static const auto d = record<OpenCodeModel>("OpenCodeModel")
                            .field("name", &OpenCodeModel::name, UseDefault{})
                            .field("limit", &OpenCodeModel::limit)
                            .field("options", &OpenCodeModel::options)
                            .extras(&OpenCodeModel::extra);
  return d;
}

const RecordDesc<OpenCodeProviderOptions>& record_desc(Tag<OpenCodeProviderOptions>) {
  using O = OpenCodeProviderOptions;
  static const auto d = record<O>("OpenCodeProviderOptions")
                            .field("baseURL", &O::base_url)
                            .field("apiKey", &O::api_key)
                            .field("headers", &O::headers)
                            .extras(&O::extra);
  return d;
}

const RecordDesc<OpenCodeProviderConfig>& record_desc(Tag<OpenCodeProviderConfig>) {
  using P = OpenCodeProviderConfig;
  static const auto d = record<P>("OpenCodeProviderConfig")
                            .field("npm", &P::npm, UseDefault{})
                            .field("name", &P::name)
                            .field("options", &P::options, UseDefault{})
                            .field("models", &P::models, UseDefault{});
  return d;
}

}  // namespace tallowby::models

TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::OpenCodeModelLimit);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::OpenCodeModel);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::OpenCodeProviderOptions);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::OpenCodeProviderConfig);
