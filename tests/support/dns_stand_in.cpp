#include "support/dns_stand_in.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace vask::testing {
namespace {

void putU16(std::string& out, unsigned v) {
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
  out.push_back(static_cast<char>(v & 0xFF));
}

// The question's name in dotted form and where the question ends; empty on a malformed query.
std::pair<std::string, size_t> questionName(const std::string& q) {
  std::string name;
  size_t at = 12;
  while (at < q.size()) {
    const size_t len = static_cast<unsigned char>(q[at++]);
    if (len == 0) return {name, at + 4};
    if (len > 63 || at + len > q.size()) break;
    if (!name.empty()) name += '.';
    name += q.substr(at, len);
    at += len;
  }
  return {"", 0};
}

std::string encodedName(const std::string& name) {
  std::string out;
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    out.push_back(static_cast<char>(dot - start));
    out += name.substr(start, dot - start);
    start = dot + 1;
  }
  out.push_back('\0');
  return out;
}

bool readFull(int fd, char* out, size_t n) {
  while (n > 0) {
    const ssize_t got = recv(fd, out, n, 0);
    if (got <= 0) return false;
    out += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

}  // namespace

DnsStandIn::DnsStandIn() {
  // Resolvers ask the same port over UDP and TCP, and a free UDP port may be
  // taken for TCP by another test running beside this one: try again then.
  for (int attempt = 0; attempt < 64; ++attempt) {
    udpFd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (udpFd_ < 0 || bind(udpFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("dns stand-in: cannot bind UDP");
    }
    socklen_t len = sizeof addr;
    getsockname(udpFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    tcpFd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (tcpFd_ < 0) throw std::runtime_error("dns stand-in: cannot open a TCP socket");
    const int on = 1;
    setsockopt(tcpFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(tcpFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(tcpFd_, 16) == 0) break;
    close(tcpFd_);
    close(udpFd_);
    tcpFd_ = udpFd_ = -1;
  }
  if (tcpFd_ < 0) throw std::runtime_error("dns stand-in: no port free for both UDP and TCP");
  udp_ = std::thread([this] { serveUdp(); });
  tcp_ = std::thread([this] { serveTcp(); });
}

DnsStandIn::~DnsStandIn() {
  stop_ = true;
  udp_.join();
  tcp_.join();
  close(udpFd_);
  close(tcpFd_);
}

void DnsStandIn::set(const std::string& name, std::vector<std::vector<std::string>> records) {
  std::vector<Record> txt;
  for (auto& strings : records) txt.push_back({"", std::move(strings), ""});
  setReply(name, std::move(txt));
}

void DnsStandIn::setReply(const std::string& name, std::vector<Record> records, std::string question) {
  std::lock_guard lock(mu_);
  replies_[name] = Reply{std::move(records), std::move(question)};
}

std::vector<DnsStandIn::Seen> DnsStandIn::udpSeen() const {
  std::lock_guard lock(mu_);
  return seen_;
}

std::string DnsStandIn::answer(const std::string& query, bool overUdp) {
  const auto [name, end] = questionName(query);
  if (end == 0 || end > query.size()) return "";
  Reply reply;
  bool known = false;
  {
    std::lock_guard lock(mu_);
    if (auto it = replies_.find(name); it != replies_.end()) {
      reply = it->second;
      known = true;
    }
  }
  const bool truncated = overUdp && truncate_;
  std::string out = query.substr(0, 2);
  unsigned flags = 0x8180;  // a response, recursion desired and available
  if (truncated) flags |= 0x0200;
  if (!known) flags |= 3;  // NXDOMAIN
  putU16(out, flags);
  putU16(out, 1);
  putU16(out, truncated ? 0 : static_cast<unsigned>(reply.records.size()));
  putU16(out, 0);
  putU16(out, 0);
  if (reply.question.empty()) {
    out += query.substr(12, end - 12);
  } else {
    out += encodedName(reply.question);
    out += query.substr(end - 4, 4);
  }
  if (truncated) return out;
  for (const auto& rec : reply.records) {
    // The name asked is written as a pointer to the question, as servers do.
    if (rec.owner.empty() && reply.question.empty()) {
      putU16(out, 0xC00C);
    } else {
      out += encodedName(rec.owner.empty() ? name : rec.owner);
    }
    std::string data;
    if (!rec.target.empty()) {
      data = encodedName(rec.target);
    } else {
      for (const auto& s : rec.strings) {
        data.push_back(static_cast<char>(s.size()));
        data += s;
      }
    }
    putU16(out, rec.target.empty() ? 16 : 5);
    putU16(out, 1);
    putU16(out, 0);
    putU16(out, 60);
    putU16(out, static_cast<unsigned>(data.size()));
    out += data;
  }
  return out;
}

void DnsStandIn::serveUdp() {
  char buf[4096];
  while (!stop_) {
    pollfd p{udpFd_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = recvfrom(udpFd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) continue;
    ++udpQueries_;
    if (n >= 2) {
      std::lock_guard lock(mu_);
      seen_.push_back({(static_cast<unsigned>(static_cast<unsigned char>(buf[0])) << 8) |
                           static_cast<unsigned char>(buf[1]),
                       ntohs(from.sin_port)});
    }
    const std::string reply = answer(std::string(buf, static_cast<size_t>(n)), true);
    if (!reply.empty()) sendto(udpFd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

void DnsStandIn::serveTcp() {
  while (!stop_) {
    pollfd p{tcpFd_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    const int fd = accept(tcpFd_, nullptr, nullptr);
    if (fd < 0) continue;
    unsigned char lenBytes[2];
    if (readFull(fd, reinterpret_cast<char*>(lenBytes), 2)) {
      std::string query((size_t{lenBytes[0]} << 8) | lenBytes[1], '\0');
      if (readFull(fd, query.data(), query.size())) {
        ++tcpQueries_;
        const std::string reply = answer(query, false);
        std::string framed;
        putU16(framed, static_cast<unsigned>(reply.size()));
        framed += reply;
        (void)send(fd, framed.data(), framed.size(), MSG_NOSIGNAL);
      }
    }
    close(fd);
  }
}

}  // namespace vask::testing
