#include "models/codex_models_cache.hpp"


#include "models/record_impl.hpp"
#include "core/fs.hpp"

namespace tallowby::models {

const RecordDesc<Head>& record_desc(Tag<Head>) {
  static const auto d = record<Head>("Head").field("client_version", &Head::client_version);
  return d;
}

std::optional<std::string> client_version_from_models_cache(std::string_view text) {
  auto head = from_text<Head>(text);
  if (!head) {
    return std::nullopt;
  }
  return std::move(head->client_version);
}

std::optional<std::string> codex_models_cache_client_version(
    const std::filesystem::path& codex_config_dir) {
  auto bytes = core::fs::read_file_bytes(codex_config_dir / "models_cache.json");
  if (!bytes) {
    return std::nullopt;
  }
  return client_version_from_models_cache(*bytes);
}

}  // namespace tallowby::models

TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::Head);
