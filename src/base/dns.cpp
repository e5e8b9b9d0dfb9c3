#include "base/dns.hpp"

#include <algorithm>
#include <array>
#include <boost/asio.hpp>
#include <fstream>
#include <sstream>

#include "base/thread_random.hpp"

namespace vask::base::dns {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using tcp = asio::ip::tcp;

constexpr uint16_t kTypeTXT = 16;
constexpr uint16_t kTypeCNAME = 5;
constexpr uint16_t kClassIN = 1;
// Compression pointers followed within one name: a real name needs a few, and
// the bound ends pointer loops.
constexpr int kMaxPointerHops = 32;
// The longest name in text form, with room for escapes.
constexpr size_t kMaxNameText = 1024;
constexpr size_t kHeaderBytes = 12;
// Large enough for any UDP reply; a server that has more sets the truncated bit.
constexpr size_t kUdpReplyBytes = 65535;

void putU16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xFF));
}

// Big-endian reads that fail past the end.
struct reader {
  std::string_view msg;
  size_t at = 0;
  bool ok = true;
  uint8_t u8() {
    if (at >= msg.size()) {
      ok = false;
      return 0;
    }
    return static_cast<uint8_t>(msg[at++]);
  }
  uint16_t u16() {
    const uint16_t hi = u8();
    return static_cast<uint16_t>((hi << 8) | u8());
  }
  void skip(size_t n) {
    if (msg.size() - at < n) {
      ok = false;
      at = msg.size();
      return;
    }
    at += n;
  }
  // A name at the reader's place, lower-cased and dotted, without the final
  // dot; a dot or backslash inside a label is escaped, so a name can only
  // equal one of the same labels. Compression pointers are followed, a
  // bounded number of times; nothing when the name is malformed.
  std::optional<std::string> name() {
    std::string out;
    size_t pos = at;
    bool jumped = false;
    for (int hops = 0; hops <= kMaxPointerHops;) {
      if (pos >= msg.size()) break;
      const uint8_t len = static_cast<uint8_t>(msg[pos]);
      if (len == 0) {
        if (!jumped) at = pos + 1;
        return out;
      }
      if ((len & 0xC0) == 0xC0) {
        if (pos + 1 >= msg.size()) break;
        if (!jumped) at = pos + 2;
        jumped = true;
        pos = (size_t{len & 0x3Fu} << 8) | static_cast<uint8_t>(msg[pos + 1]);
        ++hops;
        continue;
      }
      if ((len & 0xC0) != 0 || msg.size() - pos - 1 < len) break;
      if (!out.empty()) out.push_back('.');
      for (const char c : msg.substr(pos + 1, len)) {
        if (c == '.' || c == '\\') out.push_back('\\');
        out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
      }
      if (out.size() > kMaxNameText) break;
      pos += 1 + len;
    }
    ok = false;
    at = msg.size();
    return std::nullopt;
  }
};

struct endpointText {
  std::string host;
  std::string port;
};

std::optional<endpointText> splitHostPort(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  return endpointText{std::string(host), std::string(text.substr(colon + 1))};
}

std::optional<asio::ip::address> parseAddress(const std::string& host) {
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return addr;
}

std::optional<uint16_t> parsePort(const std::string& text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v == 0 || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

// A source port drawn at random for each query, so that an answer forged
// from off the path must guess the port as well as the id. A port that is
// taken is drawn again a few times; then the system picks one.
void bindRandomPort(udp::socket& sock, const udp& protocol) {
  constexpr uint16_t kFirstPort = 1024;
  for (int attempt = 0; attempt < 8; ++attempt) {
    uint16_t draw = 0;
    if (!threadRandomBytes(reinterpret_cast<uint8_t*>(&draw), sizeof draw)) return;
    const auto port = static_cast<uint16_t>(kFirstPort + draw % (65536 - kFirstPort));
    boost::system::error_code ec;
    sock.bind(udp::endpoint(protocol, port), ec);
    if (!ec) return;
  }
}

std::optional<std::string> askUDP(asio::io_context& io, const udp::endpoint& server, const std::string& query,
                                  std::chrono::steady_clock::time_point deadline) {
  udp::socket sock(io);
  boost::system::error_code ec;
  sock.open(server.protocol(), ec);
  if (ec) return std::nullopt;
  bindRandomPort(sock, server.protocol());
  sock.connect(server, ec);
  if (ec) return std::nullopt;
  std::string reply(kUdpReplyBytes, '\0');
  bool done = false;
  sock.async_send(asio::buffer(query), [&](boost::system::error_code e, size_t) {
    if (e) {
      done = true;
      return;
    }
    sock.async_receive(asio::buffer(reply), [&](boost::system::error_code e2, size_t n) {
      done = true;
      if (e2) {
        reply.clear();
      } else {
        reply.resize(n);
      }
    });
  });
  io.restart();
  io.run_until(deadline);
  if (!done) return std::nullopt;
  if (reply.size() == kUdpReplyBytes) return std::nullopt;
  return reply;
}

std::optional<std::string> askTCP(asio::io_context& io, const tcp::endpoint& server, const std::string& query,
                                  std::chrono::steady_clock::time_point deadline) {
  tcp::socket sock(io);
  std::string framed;
  putU16(framed, static_cast<uint16_t>(query.size()));
  framed += query;
  std::array<unsigned char, 2> lenBytes{};
  std::string reply;
  bool done = false;
  sock.async_connect(server, [&](boost::system::error_code e) {
    if (e) {
      done = true;
      return;
    }
    asio::async_write(sock, asio::buffer(framed), [&](boost::system::error_code e2, size_t) {
      if (e2) {
        done = true;
        return;
      }
      asio::async_read(sock, asio::buffer(lenBytes), [&](boost::system::error_code e3, size_t) {
        if (e3) {
          done = true;
          return;
        }
        reply.resize((size_t{lenBytes[0]} << 8) | lenBytes[1]);
        asio::async_read(sock, asio::buffer(reply), [&](boost::system::error_code e4, size_t) {
          done = true;
          if (e4) reply.clear();
        });
      });
    });
  });
  io.restart();
  io.run_until(deadline);
  if (!done || reply.empty()) return std::nullopt;
  return reply;
}

std::string readFile(const char* path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::optional<std::string> encodeTXTQuery(std::string_view name, uint16_t id) {
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return std::nullopt;
  std::string out;
  putU16(out, id);
  putU16(out, 0x0100);  // a standard query asking for recursion
  putU16(out, 1);
  putU16(out, 0);
  putU16(out, 0);
  putU16(out, 0);
  size_t start = 0;
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    const size_t len = dot - start;
    if (len == 0 || len > 63) return std::nullopt;
    out.push_back(static_cast<char>(len));
    out.append(name.substr(start, len));
    start = dot + 1;
  }
  out.push_back('\0');
  putU16(out, kTypeTXT);
  putU16(out, kClassIN);
  return out;
}

std::optional<txtAnswer> decodeTXTAnswer(std::string_view reply, uint16_t id, std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  std::string asked(name);
  for (char& c : asked) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  reader r{reply};
  if (reply.size() < kHeaderBytes || r.u16() != id) return std::nullopt;
  const uint16_t flags = r.u16();
  // Not a response to a standard query, or an error code: NXDOMAIN and the
  // rest all mean no records.
  if ((flags & 0x8000) == 0 || (flags & 0x7800) != 0 || (flags & 0x000F) != 0) return std::nullopt;
  txtAnswer out;
  out.truncated = (flags & 0x0200) != 0;
  const uint16_t questions = r.u16();
  const uint16_t answers = r.u16();
  r.skip(4);
  // The reply must be about the question asked, not merely carry its id.
  if (questions != 1) return std::nullopt;
  const auto qname = r.name();
  const uint16_t qtype = r.u16();
  const uint16_t qclass = r.u16();
  if (!r.ok || qname != asked || qtype != kTypeTXT || qclass != kClassIN) return std::nullopt;

  struct record {
    std::string owner;
    uint16_t type;
    std::string_view data;
    std::string target;  // a CNAME's
  };
  std::vector<record> records;
  for (uint16_t i = 0; i < answers && r.ok; ++i) {
    auto owner = r.name();
    if (!owner) return std::nullopt;
    const uint16_t type = r.u16();
    const uint16_t cls = r.u16();
    r.skip(4);
    const uint16_t len = r.u16();
    if (!r.ok || reply.size() - r.at < len) return std::nullopt;
    record rec{std::move(*owner), type, reply.substr(r.at, len), {}};
    if (type == kTypeCNAME) {
      reader data{reply, r.at};
      auto target = data.name();
      if (!target || data.at != r.at + len) return std::nullopt;
      rec.target = std::move(*target);
    }
    r.skip(len);
    if (cls == kClassIN) records.push_back(std::move(rec));
  }
  if (!r.ok) return std::nullopt;

  // Only the asked name's records count, or those of a name it leads to
  // through CNAME records of the same answer.
  std::vector<std::string> owners = {asked};
  for (size_t hop = 0; hop < records.size(); ++hop) {
    auto alias = std::find_if(records.begin(), records.end(), [&](const record& rec) {
      return rec.type == kTypeCNAME && rec.owner == owners.back();
    });
    if (alias == records.end() || std::find(owners.begin(), owners.end(), alias->target) != owners.end()) break;
    owners.push_back(alias->target);
  }
  for (const record& rec : records) {
    if (rec.type != kTypeTXT || std::find(owners.begin(), owners.end(), rec.owner) == owners.end()) continue;
    std::string joined;
    for (size_t at = 0; at < rec.data.size();) {
      const size_t n = static_cast<uint8_t>(rec.data[at]);
      if (rec.data.size() - at - 1 < n) return std::nullopt;
      joined.append(rec.data.substr(at + 1, n));
      at += 1 + n;
    }
    out.records.push_back(std::move(joined));
  }
  return out;
}

std::string nameserverFrom(std::string_view resolvConf) {
  std::istringstream in{std::string(resolvConf)};
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string key, addr;
    words >> key >> addr;
    if (key != "nameserver" || addr.empty()) continue;
    // A scoped IPv6 address keeps its zone out of the endpoint.
    if (const size_t zone = addr.find('%'); zone != std::string::npos) addr.resize(zone);
    return addr.find(':') != std::string::npos ? "[" + addr + "]:53" : addr + ":53";
  }
  return "";
}

std::vector<std::string> lookupTXT(std::string_view name, std::string_view server,
                                   std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const std::string serverText = server.empty() ? nameserverFrom(readFile("/etc/resolv.conf")) : std::string(server);
  const auto hostPort = splitHostPort(serverText);
  if (!hostPort) return {};
  const auto addr = parseAddress(hostPort->host);
  const auto port = parsePort(hostPort->port);
  if (!addr || !port) return {};
  uint16_t id = 0;
  if (!threadRandomBytes(reinterpret_cast<uint8_t*>(&id), sizeof id)) return {};
  const auto query = encodeTXTQuery(name, id);
  if (!query) return {};

  asio::io_context io;
  auto reply = askUDP(io, udp::endpoint(*addr, *port), *query, deadline);
  if (!reply) return {};
  auto answer = decodeTXTAnswer(*reply, id, name);
  if (answer && answer->truncated) {
    reply = askTCP(io, tcp::endpoint(*addr, *port), *query, deadline);
    if (!reply) return {};
    answer = decodeTXTAnswer(*reply, id, name);
  }
  if (!answer) return {};
  return std::move(answer->records);
}

}  // namespace vask::base::dns
