#include "models/ip_location.hpp"

#include <arpa/inet.h>

#include <cstring>

#include "models/record_impl.hpp"

namespace tallowby::models {

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  if (text.empty() || text.size() > INET6_ADDRSTRLEN || text.find('\0') != text.npos) {
    return std::nullopt;
  }
  const std::string s(text);
  IpAddress a;
  if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) {
    return a;
  }
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) {
    a.v6 = true;
    return a;
  }
  return std::nullopt;
}

std::string IpAddress::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

bool Codec<IpAddress>::read(json::Reader& rd, IpAddress& out) {
  if (rd.peek() != json::Next::String) {
    return detail::fail_invalid_type_text(rd, expected());
  }
  std::string text;
  if (!rd.read_string(text)) {
    return false;
  }
  auto a = IpAddress::parse(text);
  if (!a) {
    return rd.fail("invalid IP address syntax");
  }
  out = *a;
  return true;
}

bool Codec<IpAddress>::from(const json::Value& v, IpAddress& out, ValueCtx& c) {
  if (!v.is_string()) {
    return c.fail(msg_invalid_type_of(v, expected()));
  }
  auto a = IpAddress::parse(v.get_ref<const std::string&>());
  if (!a) {
    return c.fail("invalid IP address syntax");
  }
  out = *a;
  return true;
}

const RecordDesc<Connection>& record_desc(Tag<Connection>) {
  static const auto d = record<Connection>("Connection")
                            .field("asn", &Connection::asn, WriteAlways{})
                            .field("isp", &Connection::isp, WriteAlways{})
                            .field("org", &Connection::org, WriteAlways{});
  return d;
}

const RecordDesc<Timezone>& record_desc(Tag<Timezone>) {
  static const auto d = record<Timezone>("Timezone")
                            .field("id", &Timezone::id, WriteAlways{})
                            .field("utc", &Timezone::utc, WriteAlways{});
  return d;
}

const RecordDesc<IpLocation>& record_desc(Tag<IpLocation>) {
  static const auto d = record<IpLocation>("IpLocation")
                            .field("ip", &IpLocation::ip)
                            .field("country", &IpLocation::country, WriteAlways{})
                            .field("region", &IpLocation::region, WriteAlways{})
                            .field("city", &IpLocation::city, WriteAlways{})
                            .field("connection", &IpLocation::connection, WriteAlways{})
                            .field("timezone", &IpLocation::timezone, WriteAlways{});
  return d;
}

}  // namespace tallowby::models

TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::Connection);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::Timezone);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::IpLocation);
