#include "support/tls_stand_in.hpp"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "support/loopback_listener.hpp"

namespace vask::testing {
namespace {

EVP_PKEY* newKey() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (key == nullptr) throw std::runtime_error("stand-in: key generation failed");
  return key;
}

void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) throw std::runtime_error("stand-in: bad extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* newCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, long serial, bool ca) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer != nullptr ? issuer : cert;
  if (ca) {
    addExt(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    addExt(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExt(cert, signer, NID_subject_key_identifier, "hash");
  } else {
    addExt(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    addExt(cert, signer, NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost");
    addExt(cert, signer, NID_ext_key_usage, "serverAuth");
    addExt(cert, signer, NID_authority_key_identifier, "keyid");
  }
  X509_sign(cert, issuer != nullptr ? issuerKey : key, EVP_sha256());
  return cert;
}

std::string reasonOf(int status) {
  switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 404: return "Not Found";
    default: return "Status";
  }
}

}  // namespace

TlsStandIn::TlsStandIn() {
  char tmpl[] = "/tmp/vask-tls-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("stand-in: mkdtemp failed");
  dir_ = tmpl;
  caFile_ = dir_ + "/ca.pem";

  EVP_PKEY* caKey = newKey();
  X509* ca = newCert(caKey, "Vaskel test CA", nullptr, nullptr, 1, true);
  EVP_PKEY* key = newKey();
  X509* cert = newCert(key, "127.0.0.1", ca, caKey, 2, false);
  FILE* f = std::fopen(caFile_.c_str(), "w");
  PEM_write_X509(f, ca);
  std::fclose(f);

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_add1_chain_cert(ctx, ca);
  SSL_CTX_use_PrivateKey(ctx, key);
  ctx_ = ctx;
  X509_free(cert);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(caKey);

  const LoopbackListener listener = listenOnLoopback(16, "stand-in");
  listenFd_ = listener.fd;
  port_ = listener.port;
  thread_ = std::thread([this] { serve(); });
}

TlsStandIn::~TlsStandIn() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
  close(listenFd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void TlsStandIn::set(const std::string& path, Reply reply) {
  std::lock_guard lock(mu_);
  replies_[path] = std::move(reply);
}

int TlsStandIn::hits(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = hits_.find(path);
  return it == hits_.end() ? 0 : it->second;
}

int TlsStandIn::totalHits() const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& [_, h] : hits_) n += h;
  return n;
}

bool TlsStandIn::waitForHits(const std::string& path, int n, std::chrono::seconds wait) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, wait, [&] {
    auto it = hits_.find(path);
    return it != hits_.end() && it->second >= n;
  });
}

void TlsStandIn::hold(const std::string& path) {
  std::lock_guard lock(mu_);
  held_ = path;
}

void TlsStandIn::release() {
  {
    std::lock_guard lock(mu_);
    held_.clear();
  }
  changed_.notify_all();
}

std::string TlsStandIn::lastRequest(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = last_.find(path);
  return it == last_.end() ? std::string() : it->second;
}

void TlsStandIn::serve() {
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    const int fd = accept(listenFd_, nullptr, nullptr);
    if (fd >= 0) handle(fd);
  }
}

void TlsStandIn::handle(int fd) {
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    const size_t sp1 = request.find(' ');
    const size_t sp2 = sp1 == std::string::npos ? sp1 : request.find(' ', sp1 + 1);
    const std::string path = sp2 == std::string::npos ? "" : request.substr(sp1 + 1, sp2 - sp1 - 1);
    Reply reply{404, {}, "not found"};
    {
      std::unique_lock lock(mu_);
      ++hits_[path];
      last_[path] = request;
      changed_.notify_all();
      changed_.wait(lock, [&] { return stop_ || held_ != path; });
      if (auto it = replies_.find(path); it != replies_.end()) reply = it->second;
    }
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonOf(reply.status) + "\r\n";
    for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" + reply.body;
    size_t sent = 0;
    while (sent < out.size()) {
      const int n = SSL_write(ssl, out.data() + sent, static_cast<int>(out.size() - sent));
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  close(fd);
}

}  // namespace vask::testing
