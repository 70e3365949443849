/*
 * Fills ZCode's writer record with calls into zcode_config; nothing is captured from the
 * dependencies, and `has_live_provider` reads the file again on each call, so it sees changes made
 * in the meantime.
 */
#include "tools/zcode/writers.hpp"

#include "tools/zcode/zcode_config.hpp"

namespace tallowby::tools::zcode {

ToolWriters make_writers(const WriterDeps& /*deps*/) {
  ToolWriters w;
  w.write_entry = [](const std::string& id, const json::Value& settings, auto) {
    return write_zcode_provider_from_value(id, settings);
  };
  w.remove_entry = [](const std::string& id) { return remove_zcode_provider(id); };
  w.read_live_providers = [] { return read_zcode_live_providers(); };
  w.has_live_provider = [](const std::string& id) -> Result<bool> {
    return TRY(read_zcode_live_providers()).contains(id);
  };
  return w;
}

}  // namespace tallowby::tools::zcode
