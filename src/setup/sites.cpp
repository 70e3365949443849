/*
 * Asks the setup's sites over HTTPS or HTTP whether they answer and whether they accept a key.
 * Both probe_site and check_key go through head_status, which makes one GET with a curl handle of
 * its own and reports only the status code. apply_site_overrides can replace addresses and the CA
 * file in a copy of the table beforehand. No state is kept between calls, and each request blocks
 * its caller until an answer or the timeout.
 */
#include "setup/sites.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/unicode.hpp"

namespace tallowby::setup {

namespace {

constexpr const char* kUserAgent = "User-Agent: Quillmark-Tallowby-Setup/4.0.50";

// What a GET to <api_base>/v1/models gave: no client (it could not be built), no answer, or the
// answer's status (the head only).
struct HeadOutcome {
  // Tells a failure on this machine, such as a missing CA file, from a site that did not answer;
  // status is empty in both cases.
  bool client_built = false;
  std::optional<long> status;
};

// A null key sends the request without an Authorization header. The timeout is in seconds and
// covers the whole transfer, connecting included.
HeadOutcome head_status(const SiteTable& table, const Site& site, long timeout_s,
                        const std::string* key) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  // The client trusts the table's CA file when one is named; one it cannot read leaves no
  // client to ask with, which is not the site's fault.
  std::error_code ec;
  if (!curl || (!table.ca_file.empty() && !std::filesystem::is_regular_file(table.ca_file, ec))) {
    return {};
  }
  CURL* e = curl.get();
  const std::string url = site.api_base + "/v1/models";
  curl_slist* headers = curl_slist_append(nullptr, kUserAgent);
  std::string auth;
  if (key != nullptr) {
    auth = "Authorization: Bearer " + *key;
    headers = curl_slist_append(headers, auth.c_str());
  }
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> hold(headers, curl_slist_free_all);
  bool built = headers != nullptr;
  built = built && curl_easy_setopt(e, CURLOPT_URL, url.c_str()) == CURLE_OK;
  built = built && curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers) == CURLE_OK;
  // Keeps curl from using signals for its timeouts, which matters when the request runs on a
  // worker thread.
  built = built && curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
  // A redirect is not followed, so a 302 comes back as the status itself and the key goes to
  // api_base only.
  built = built && curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK;
  built = built && curl_easy_setopt(e, CURLOPT_TIMEOUT, timeout_s) == CURLE_OK;
  if (built && !table.ca_file.empty()) {
    built = curl_easy_setopt(e, CURLOPT_CAINFO, table.ca_file.c_str()) == CURLE_OK;
  }
  if (!built) {
    return {};
  }
  // The head is enough: the body is never read.
  curl_easy_setopt(
      e, CURLOPT_WRITEFUNCTION,
      +[](char*, std::size_t, std::size_t, void*) -> std::size_t { return 0; });
  // The result is not examined because the callback accepts 0 bytes, so any non-empty body ends
  // the transfer with a write error even after a 200. The status code read next decides instead;
  // it stays 0 when no response arrived, as after a failed lookup or a timeout.
  curl_easy_perform(e);
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  if (status == 0) {
    return {.client_built = true, .status = std::nullopt};
  }
  return {.client_built = true, .status = status};
}

std::string host_of(const Site& site) {
  std::string_view a = site.address;
  while (a.starts_with("https://")) {
    a.remove_prefix(8);
  }
  return std::string(a);
}

// Whether `s` holds a character of the Unicode White_Space property.
bool has_white_space(std::string_view s) {
  // Steps by whole UTF-8 sequences, and by at least one byte so that a reported length of 0 cannot
  // stall the loop.
  for (std::size_t i = 0; i < s.size();
       i += std::max<std::size_t>(1, core::utf8_sequence_len(s, i))) {
    if (core::white_space_len_front(s.substr(i)) > 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

// The result points into the table, so it must not outlive it. Null means no site has this id;
// with duplicates the first wins.
const Site* find_site(const SiteTable& table, std::string_view id) {
  for (const auto& s : table.sites) {
    if (s.id == id) {
      return &s;
    }
  }
  return nullptr;
}

// Expects an object keyed by site id, each entry with an optional "address" and "api_base", plus a
// top-level "ca_file". A file that is unreadable or not a JSON object returns the table unchanged,
// and ids not in the table add no site.
SiteTable apply_site_overrides(SiteTable table, const std::string& file) {
  auto bytes = core::fs::read_file_bytes(file);
  if (!bytes) {
    return table;
  }
  auto v = json::parse(*bytes);
  if (!v || !v->is_object()) {
    return table;
  }
  for (auto& site : table.sites) {
    const auto* entry = json::find_member(*v, site.id);
    if (entry == nullptr || !entry->is_object()) {
      continue;
    }
    if (const auto* a = json::find_string(*entry, "address")) {
      site.address = *a;
    }
    if (const auto* a = json::find_string(*entry, "api_base")) {
      site.api_base = *a;
    }
  }
  if (const auto* ca = json::find_string(*v, "ca_file")) {
    table.ca_file = *ca;
  }
  return table;
}

// Asks twice and times only the second request, which still includes connecting because each call
// has its own handle. Any HTTP status counts as an answer, even 404 or 500. With 8 seconds for
// each request, a call can take about 16 seconds.
ProbeAnswer probe_site(const SiteTable& table, const Site& site) {
  if (!head_status(table, site, 8, nullptr).status) {
    return {};
  }
  const auto start = std::chrono::steady_clock::now();
  if (!head_status(table, site, 8, nullptr).status) {
    return {};
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  return {true, static_cast<std::uint64_t>(ms.count())};
}

KeyCheck check_key(const SiteTable& table, const Site& site, std::string_view key) {
  const std::string trimmed(core::trim_white_space(key));
  // White space at the ends was trimmed, but inside the key it is refused before any request, so
  // no line break reaches the Authorization header.
  if (trimmed.empty() || has_white_space(trimmed)) {
    return {"bad", "密钥里不能有空格，请重新复制。"};
  }
  const std::string host = host_of(site);
  const HeadOutcome outcome = head_status(table, site, 12, &trimmed);
  // Has to come before the status test, since an unbuilt client also has no status and would be
  // reported as an unreachable site.
  if (!outcome.client_built) {
    return {"unknown", "暂时检查不了，可以先继续。"};
  }
  const std::optional<long> status = outcome.status;
  if (!status) {
    return {"unknown", "现在连不上 " + host + "，可以先继续，装好后再试。"};
  }
  if (*status >= 200 && *status <= 299) {
    return {"ok", "密钥可用，能连上 " + host};
  }
  if (*status == 401 || *status == 403) {
    return {"bad", "这个密钥用不了。请确认复制完整，或在网站「API 密钥」页重新创建。"};
  }
  // Only 401 and 403 blame the key; other codes, such as 302, 429 or 503, say nothing certain
  // about it, so the user may continue.
  return {"unknown", fmt::format("网站暂时没给出结果（{}），可以先继续，装好后再试。", *status)};
}

std::string probe_json(const ProbeAnswer& a) {
  json::Value v = json::Value::object();
  v["ok"] = a.ok;
  v["ms"] = a.ms;
  return json::dump_compact(v);
}

std::string key_check_json(const KeyCheck& k) {
  json::Value v = json::Value::object();
  v["state"] = k.state;
  v["message"] = k.message;
  return json::dump_compact(v);
}

}  // namespace tallowby::setup
