#pragma once
// The reply of the public IP geolocation service, as kept by the IP diagnostics.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "models/record.hpp"

namespace tallowby::models {

// An IPv4 or IPv6 address held as bytes, so differently written forms compare equal.
struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first four

  // Dotted decimal IPv4 or any standard IPv6 text form; none for anything else.
  static std::optional<IpAddress> parse(std::string_view text);
  // Standard text: dotted decimal, or the compressed IPv6 form.
  std::string to_string() const;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

struct Connection {
  std::optional<std::uint32_t> asn;
  std::optional<std::string> isp;
  std::optional<std::string> org;
  friend bool operator==(const Connection&, const Connection&) = default;
};

struct Timezone {
  std::optional<std::string> id;
  std::optional<std::string> utc;
  friend bool operator==(const Timezone&, const Timezone&) = default;
};

struct IpLocation {
  IpAddress ip;
  std::optional<std::string> country;
  std::optional<std::string> region;
  std::optional<std::string> city;
  std::optional<Connection> connection;
  std::optional<Timezone> timezone;
  friend bool operator==(const IpLocation&, const IpLocation&) = default;
};

// Read from text only: anything else fails as an invalid type (expected "IP address"),
// text that is no address as "invalid IP address syntax".
template <>
struct Codec<IpAddress> {
  static std::string expected() { return "IP address"; }
  static bool read(json::Reader& rd, IpAddress& out);
  static bool from(const json::Value& v, IpAddress& out, ValueCtx& c);
  static json::Value write(const IpAddress& a) { return a.to_string(); }
};

const RecordDesc<Connection>& record_desc(Tag<Connection>);
const RecordDesc<Timezone>& record_desc(Tag<Timezone>);
const RecordDesc<IpLocation>& record_desc(Tag<IpLocation>);

}  // namespace tallowby::models

TALLOWBY_RECORD_EXTERN(::tallowby::models::Connection);
TALLOWBY_RECORD_EXTERN(::tallowby::models::Timezone);
TALLOWBY_RECORD_EXTERN(::tallowby::models::IpLocation);
