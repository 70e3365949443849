/*
 * Turns an OAuth reference into the path of a credentials file, reads that file into one of four
 * outcomes, and judges from `expires_at` whether the access token still holds or is due for
 * renewal. A token reply passes through the field readers and becomes a new credentials object
 * with an absolute expiry, which the writer stores as a whole file. Blanking gives an object that
 * the reader reports as unusable and the refresh rule leaves alone. No state is kept here; the two
 * expiry rules take the current time as an argument, in Unix seconds.
 */
#include "tools/kimi/credentials.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <expected>
#include <limits>

#include "core/fs.hpp"

namespace tallowby::tools::kimi {

namespace {

// ASCII letters, digits, dash and underscore. With neither a dot nor a separator allowed, a
// credential name stays one plain file name inside the credentials folder; "../x" is refused.
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

bool nonempty_string(const json::Value& object, std::string_view key) {
  const std::string* s = object.is_object() ? json::find_string(object, key) : nullptr;
  return s != nullptr && !s->empty();
}

std::string trim(std::string_view s) {
  const auto ws = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && ws(s.front())) {
    s.remove_prefix(1);
  }
  while (!s.empty() && ws(s.back())) {
    s.remove_suffix(1);
  }
  return std::string(s);
}

// Decimal text as a number, with one leading plus allowed: "+60" gives 60, while "", "+", "-1" and
// "6.5" give none.
std::optional<std::uint64_t> digits_value(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
  }
  if (s.empty()) {
    return std::nullopt;
  }
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Checked before the multiplication, which would wrap silently. The largest value ends in
    // ...1615: with `v` at 1844674407370955161 a next digit of 5 still fits exactly, and a 6 is
    // refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
      return std::nullopt;
    }
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

std::expected<fs::path, std::string> kimi_credentials_file_path(const fs::path& kimi_home,
                                                                const json::Value* oauth) {
  const std::string* key =
      oauth != nullptr && oauth->is_object() ? json::find_string(*oauth, "key") : nullptr;
  if (key == nullptr) {
    return std::unexpected("Missing Kimi OAuth reference");
  }
  // The prefix is removed once and is optional: "oauth/abc" and "abc" both lead to
  // credentials/abc.json. A further slash then fails the character check.
  std::string_view name = *key;
  if (name.starts_with("oauth/")) {
    name.remove_prefix(6);
  }
  if (name.empty() || !std::all_of(name.begin(), name.end(), is_name_char)) {
    return std::unexpected("Invalid Kimi OAuth credential name");
  }
  // An absent `storage` counts as file storage. Reading `*oauth` is fine here because a found key
  // proves it is a non-null object.
  if (const std::string* storage = json::find_string(*oauth, "storage");
      storage != nullptr && *storage != "file") {
    return std::unexpected("This Kimi login uses a keyring; manage it in Kimi Code");
  }
  return kimi_home / "credentials" / (std::string(name) + ".json");
}

std::string credential_file_stem(const fs::path& path) { return path.stem().string(); }

CredentialsRead read_kimi_credentials(const fs::path& path) {
  auto text = core::fs::read_file_bytes(path);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) {
      return CredentialsMissing{};
    }
    return fmt::format("Cannot read Kimi Code credentials: {}", text.error().message());
  }
  auto parsed = json::parse(*text);
  if (!parsed) {
    return std::string("Invalid Kimi Code credentials; sign in again");
  }
  // Either token is enough: a file with just a refresh token is returned as usable, since an
  // access token can be obtained with it. Valid JSON that is not an object also ends here.
  if (!nonempty_string(*parsed, "access_token") && !nonempty_string(*parsed, "refresh_token")) {
    return CredentialsUnusable{};
  }
  return std::move(*parsed);
}

std::optional<std::int64_t> kimi_expires_at(const json::Value& credentials) {
  const json::Value* v =
      credentials.is_object() ? json::find_member(credentials, "expires_at") : nullptr;
  if (v == nullptr) {
    return std::nullopt;
  }
  // `is_number_integer` holds for unsigned values too, so those are excluded here and
  // range-checked below. An unsigned value of 2^63 or more gives none instead of wrapping to a
  // negative time.
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    return v->get<std::int64_t>();
  }
  if (v->is_number_unsigned() &&
      v->get<std::uint64_t>() <=
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(v->get<std::uint64_t>());
  }
  return std::nullopt;
}

std::int64_t unix_now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A token whose expiry equals `now` is already stale, and one without a readable expiry is not
// taken as fresh.
bool kimi_access_token_fresh(const json::Value& credentials, std::int64_t now) {
  const auto at = kimi_expires_at(credentials);
  return nonempty_string(credentials, "access_token") && at && *at > now;
}

// True once the time left is below the margin. An unknown expiry, or the 0 that blanked
// credentials carry, asks for no refresh.
bool kimi_needs_refresh(const json::Value& credentials, std::int64_t now) {
  const auto at = kimi_expires_at(credentials);
  if (!at || *at == 0) {
    return false;
  }
  // The margin is the larger of 300 seconds and half the lifetime; 602 is the first lifetime whose
  // half, 301, exceeds 300. With `expires_at` 10000 and `expires_in` 3600 the margin is 1800, so a
  // refresh is due from 8201 on.
  std::int64_t margin = 300;
  if (const json::Value* in = json::find_member(credentials, "expires_in");
      in != nullptr && in->is_number_integer() && in->get<std::int64_t>() >= 602) {
    margin = in->get<std::int64_t>() / 2;
  }
  // Saturating: an `expires_at` far in the past must not wrap.
  if (*at < std::numeric_limits<std::int64_t>::min() + now) {
    return true;
  }
  return *at - now < margin;
}

// Identifies a refresh token without giving it out: the 16 digits are 64 bits of its hash. An
// absent or empty token gives none, so two accounts without one do not appear to share a
// fingerprint.
std::optional<std::string> kimi_refresh_token_fingerprint(const json::Value& credentials) {
  const std::string* t =
      credentials.is_object() ? json::find_string(credentials, "refresh_token") : nullptr;
  if (t == nullptr || t->empty()) {
    return std::nullopt;
  }
  return core::fs::sha256_hex(*t).substr(0, 16);
}

std::string kimi_access_token(const json::Value& credentials) {
  const std::string* t =
      credentials.is_object() ? json::find_string(credentials, "access_token") : nullptr;
  return t != nullptr ? *t : std::string();
}

std::expected<std::string, std::string> kimi_required_string(const json::Value& object,
                                                             std::string_view key) {
  const std::string* s = object.is_object() ? json::find_string(object, key) : nullptr;
  if (s == nullptr || s->empty()) {
    return std::unexpected(fmt::format("Kimi response missing {}", key));
  }
  return *s;
}

// Accepts a JSON integer or a digit string, so 3600 and "3600" read alike. The fallback stands in
// for a value that is absent or unreadable, such as 3600.5; a readable value out of range, such as
// 0, is an error even when a fallback is given.
std::expected<std::uint64_t, std::string> kimi_positive_seconds_field(
    const json::Value& object, std::string_view key, std::optional<std::uint64_t> fallback) {
  const json::Value* v = object.is_object() ? json::find_member(object, key) : nullptr;
  std::optional<std::uint64_t> read;
  if (v != nullptr && v->is_number_unsigned()) {
    read = v->get<std::uint64_t>();
  } else if (v != nullptr && v->is_number_integer() && v->get<std::int64_t>() >= 0) {
    read = static_cast<std::uint64_t>(v->get<std::int64_t>());
  } else if (v != nullptr && v->is_string()) {
    read = digits_value(v->get_ref<const std::string&>());
  }
  const auto value = read ? read : fallback;
  if (!value || *value < 1 || *value > 31'536'000) {
    return std::unexpected(fmt::format("Kimi response has invalid {}", key));
  }
  return *value;
}

// Signed and unsigned integers are printed from their own types, so large ids keep every digit.
// Booleans, null, arrays, objects and blank strings give none.
std::optional<std::string> kimi_text_field(const json::Value& object, std::string_view key) {
  const json::Value* v = object.is_object() ? json::find_member(object, key) : nullptr;
  if (v == nullptr) {
    return std::nullopt;
  }
  if (v->is_number_integer()) {
    return v->is_number_unsigned() ? std::to_string(v->get<std::uint64_t>())
                                   : std::to_string(v->get<std::int64_t>());
  }
  if (v->is_number_float()) {
    return json::format_float(v->get<double>());
  }
  if (v->is_string()) {
    std::string t = trim(v->get_ref<const std::string&>());
    if (!t.empty()) {
      return t;
    }
  }
  return std::nullopt;
}

// Both tokens and a lifetime are required; the first one missing decides the error. `now` should
// be the time of the reply, because the relative lifetime is turned into an absolute expiry: `now`
// 1000 and 3600 seconds give `expires_at` 4600.
std::expected<json::Value, std::string> kimi_credentials_from_token_response(
    const json::Value& reply, std::int64_t now) {
  auto access = kimi_required_string(reply, "access_token");
  if (!access) {
    return std::unexpected(access.error());
  }
  auto refresh = kimi_required_string(reply, "refresh_token");
  if (!refresh) {
    return std::unexpected(refresh.error());
  }
  auto expires_in = kimi_positive_seconds_field(reply, "expires_in", std::nullopt);
  if (!expires_in) {
    return std::unexpected(expires_in.error());
  }
  // The required strings above already proved that `reply` is an object, so these lookups need no
  // check of their own.
  const std::string* type = json::find_string(reply, "token_type");
  const std::string* scope = json::find_string(reply, "scope");
  json::Value out = json::Value::object();
  out["access_token"] = *access;
  out["refresh_token"] = *refresh;
  out["expires_at"] = now + static_cast<std::int64_t>(*expires_in);
  out["expires_in"] = *expires_in;
  out["token_type"] = type != nullptr ? *type : std::string("Bearer");
  out["scope"] = scope != nullptr ? *scope : std::string();
  return out;
}

// Keeps the file in place while ending the login: empty tokens make `read_kimi_credentials` report
// it as unusable, and the zero expiry stops `kimi_needs_refresh`. A previous value that is not an
// object gives the defaults.
json::Value blank_kimi_credentials(const json::Value& previous) {
  const std::string* type =
      previous.is_object() ? json::find_string(previous, "token_type") : nullptr;
  const std::string* scope = previous.is_object() ? json::find_string(previous, "scope") : nullptr;
  json::Value out = json::Value::object();
  out["access_token"] = "";
  out["refresh_token"] = "";
  out["expires_at"] = 0;
  out["expires_in"] = 0;
  out["scope"] = scope != nullptr ? *scope : std::string();
  out["token_type"] = type != nullptr ? *type : std::string("Bearer");
  return out;
}

std::expected<void, std::string> write_kimi_credentials(const fs::path& path,
                                                        const json::Value& credentials) {
  auto written = core::fs::write_file_atomic(path, json::dump_pretty(credentials),
                                             core::fs::WriteOptions{.secret = true});
  if (!written) {
    return std::unexpected(written.error().display());
  }
  return {};
}

}  // namespace tallowby::tools::kimi
