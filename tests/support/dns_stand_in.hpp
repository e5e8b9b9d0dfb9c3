#pragma once
// A DNS server on 127.0.0.1 for TXT questions, on one port for both UDP and
// TCP (the port is picked free for UDP and then taken for TCP). Each name
// answers the records set for it, or NXDOMAIN; with truncation on, UDP
// replies carry no answers and the truncated bit, so clients must ask over TCP.

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vask::testing {

class DnsStandIn {
 public:
  DnsStandIn();
  ~DnsStandIn();
  DnsStandIn(const DnsStandIn&) = delete;
  DnsStandIn& operator=(const DnsStandIn&) = delete;

  // "127.0.0.1:<port>", the form of the DNS server setting.
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Each record is a list of character-strings (each at most 255 bytes).
  void set(const std::string& name, std::vector<std::vector<std::string>> records);

  // One answer record: a TXT record, or a CNAME when target is set.
  struct Record {
    std::string owner;                 // empty: the name asked
    std::vector<std::string> strings;  // a TXT record's character-strings
    std::string target;                // a CNAME's target
  };
  // Answers a question about name with exactly these records, and with
  // question (when set) in place of the question asked: the replies a
  // forger or a broken server sends, which a client must not believe.
  void setReply(const std::string& name, std::vector<Record> records, std::string question = "");

  void truncateUdp(bool on) { truncate_ = on; }
  int udpQueries() const { return udpQueries_; }
  int tcpQueries() const { return tcpQueries_; }
  // The id and the source port of each UDP query, in arrival order.
  struct Seen {
    unsigned id, port;
  };
  std::vector<Seen> udpSeen() const;

 private:
  struct Reply {
    std::vector<Record> records;
    std::string question;
  };
  std::string answer(const std::string& query, bool overUdp);
  void serveUdp();
  void serveTcp();

  int udpFd_ = -1, tcpFd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false}, truncate_{false};
  std::atomic<int> udpQueries_{0}, tcpQueries_{0};
  std::thread udp_, tcp_;
  mutable std::mutex mu_;
  std::map<std::string, Reply> replies_;
  std::vector<Seen> seen_;
};

}  // namespace vask::testing
