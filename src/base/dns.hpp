#pragma once
// A small DNS client for TXT records: one question over UDP, from a random
// port with a random id, asked again over TCP when the answer comes back
// truncated, under one time limit. Kept to TXT because that is all the
// service asks of DNS (domain ownership checks).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vask::base::dns {

// The TXT records of name, each record's strings joined without a separator.
// server is "host:port" (an IP address); empty takes the first nameserver of
// /etc/resolv.conf, port 53. Any failure (no server, time out, an error
// answer, a malformed reply) reads as no records.
std::vector<std::string> lookupTXT(std::string_view name, std::string_view server, std::chrono::milliseconds timeout);

// The pieces of the wire format, for tests and stand-ins.
// A query for the TXT records of name with this id; nothing for a name that
// cannot be encoded (a label longer than 63 bytes, a name over 253).
std::optional<std::string> encodeTXTQuery(std::string_view name, uint16_t id);
struct txtAnswer {
  bool truncated = false;
  std::vector<std::string> records;
};
// Reads a reply to the query with id for the TXT records of name; nothing
// when it is not one (another id, or a question other than that name, type
// and class), or carries an error code, or is malformed. Names compare
// without regard to ASCII case. Only the records owned by name count, or by
// a name it leads to through the reply's own CNAME records.
std::optional<txtAnswer> decodeTXTAnswer(std::string_view reply, uint16_t id, std::string_view name);
// The first nameserver line of a resolv.conf text, as "address:53"; "" when none.
std::string nameserverFrom(std::string_view resolvConf);

}  // namespace vask::base::dns
