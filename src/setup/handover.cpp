#include "setup/handover.hpp"

#include <openssl/evp.h>

#include <utility>
#include <vector>

#include "core/unicode.hpp"

namespace tallowby::setup {

namespace {

constexpr std::string_view kCodexModel = "gpt-6.2-astra";

// application/x-www-form-urlencoded bytes.
std::string form_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// Standard base64 with padding and no line breaks.
std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

std::string codex_config_text(const Site& site) {
  return "model_provider = \"custom\"\n"
         "model = \"" +
         std::string(kCodexModel) +
         "\"\n"
         "model_reasoning_effort = \"high\"\n"
         "disable_response_storage = true\n"
         "\n"
         "[model_providers.custom]\n"
         "name = \"Quillmark " +
         site.label +
         "\"\n"
         "base_url = \"" +
         site.api_base +
         "/v1\"\n"
         "wire_api = \"responses\"\n"
         "requires_openai_auth = true\n"
         "supports_websockets = false";
}

Result<std::string> build_handover_link(std::string_view tool, const Site& site,
                                        std::string_view key) {
  std::vector<std::pair<std::string, std::string>> pairs = {
      {"resource", "provider"},
      {"app", std::string(tool)},
      {"name", "Quillmark " + site.label},
      {"homepage", site.address},
      {"apiKey", std::string(core::trim_white_space(key))},
      {"enabled", "true"},
  };
  if (tool == "codex") {
    pairs.insert(pairs.end(), {{"endpoint", site.api_base + "/v1"},
                               {"apiFormat", "openai_responses"},
                               {"icon", "openai"},
                               {"model", std::string(kCodexModel)},
                               {"config", base64(codex_config_text(site))},
                               {"configFormat", "toml"}});
  } else if (tool == "claude") {
    pairs.insert(pairs.end(), {{"endpoint", site.api_base},
                               {"apiFormat", "anthropic"},
                               {"icon", "anthropic"},
                               {"model", "claude-sonnet-4-6"},
                               {"opusModel", "claude-opus-4-6"},
                               {"sonnetModel", "claude-sonnet-4-6"},
                               {"haikuModel", "claude-haiku-4-5-20251001"}});
  } else {
    return fail(AppError::message("unknown tool"));
  }
  std::string link = "quillmark-tallowby://v1/import?";
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) {
      link += '&';
    }
    link += form_encode(pairs[i].first) + "=" + form_encode(pairs[i].second);
  }
  return link;
}

}  // namespace tallowby::setup
