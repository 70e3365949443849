#pragma once
// The maker's two sites as the setup program knows them, whether one answers and how fast, and
// the check of an API key against the chosen site's API (the key goes to that API base only).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallowby::setup {

struct Site {
  std::string id;
  std::string label;
  std::string address;   // "https://host", no closing slash
  std::string api_base;  // requests go to <api_base>/v1/models
};

struct SiteTable {
  std::vector<Site> sites = {
      {"main", "主站", "https://tallowby.quillmark.com", "https://api.quillmark.com"},
      {"backup", "备用站", "https://tallowby.quillmark.ai", "https://tallowby.quillmark.ai"},
  };
  // PEM trust roots in place of the system's (tests); empty: the system's.
  std::string ca_file;
};

const Site* find_site(const SiteTable& table, std::string_view id);

// A test build's override of the table: "sites.json" in the work folder, an object whose keys
// are site ids with {"address", "api_base"} texts, and "ca_file". A missing or unreadable file
// changes nothing.
SiteTable apply_site_overrides(SiteTable table, const std::string& file);

struct ProbeAnswer {
  bool ok = false;
  std::uint64_t ms = 0;
};
struct KeyCheck {
  std::string state;  // "ok", "bad", "unknown"
  std::string message;
  friend bool operator==(const KeyCheck&, const KeyCheck&) = default;
};

// Blocking; the caller has looked the site up.
ProbeAnswer probe_site(const SiteTable& table, const Site& site);
KeyCheck check_key(const SiteTable& table, const Site& site, std::string_view key);

std::string probe_json(const ProbeAnswer& a);
std::string key_check_json(const KeyCheck& k);

}  // namespace tallowby::setup
