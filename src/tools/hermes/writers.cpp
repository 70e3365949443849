#include "tools/hermes/writers.hpp"

#include "tools/hermes/hermes_providers.hpp"

namespace tallowby::tools::hermes {

ToolWriters make_writers(const WriterDeps& /*deps*/) {
  ToolWriters w;
  w.write_entry = [](const std::string& id, const json::Value& settings) -> Status {
    return write_hermes_custom_provider(id, settings);
  };
  w.remove_entry = [](const std::string& id) -> Status {
    TRY(remove_hermes_provider(id));
    return {};
  };
  w.read_live_providers = [] { return read_hermes_providers(); };
  w.has_live_provider = [](const std::string& id) -> Result<bool> {
    return TRY(get_hermes_provider(id)).has_value();
  };
  return w;
}

}  // namespace tallowby::tools::hermes
