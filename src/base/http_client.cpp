#include "base/http_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include "base/ascii.hpp"
#include "base/text.hpp"

namespace vask::base::http {
namespace {

struct Sink {
  ClientResponse* reply;
  size_t maxBody;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t len = size * n;
  std::string& body = sink->reply->body;
  const size_t room = sink->maxBody - body.size();
  if (len > room) {
    // The rest is not wanted: stopping here ends the transfer, as closing a
    // limited read would, instead of draining a large body until the time limit.
    body.append(data, room);
    sink->reply->truncated = true;
    return 0;
  }
  body.append(data, len);
  return len;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* reply = static_cast<ClientResponse*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response (after a redirect or a 100 Continue) starts over.
    reply->headers = Headers();
    const size_t sp1 = line.find(' ');
    const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    reply->reason = sp2 == std::string_view::npos ? "" : std::string(trimSpace(line.substr(sp2 + 1)));
    return len;
  }
  const size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    reply->headers.add(std::string(trimSpace(line.substr(0, colon))),
                       std::string(trimSpace(line.substr(colon + 1))));
  }
  return len;
}

struct SocketGuard {
  const std::function<Error(const std::string&, int)>* allow;
  std::string refusal;  // the first refusal, reported in place of curl's vaguer text
};

// Runs on the very address about to be connected, so a name that resolves
// to something else between a check and the dial cannot slip through.
curl_socket_t openGuardedSocket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* guard = static_cast<SocketGuard*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN && guard->allow != nullptr && *guard->allow) {
    char text[INET6_ADDRSTRLEN] = {0};
    int port = 0;
    if (address->family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&address->addr);
      inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
      port = ntohs(in->sin_port);
    } else if (address->family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address->addr);
      inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
      port = ntohs(in6->sin6_port);
    }
    const std::string ip = text;
    Error err = ip.empty() ? Error::make("refusing to connect to an address of another family") : (*guard->allow)(ip, port);
    if (err) {
      if (guard->refusal.empty()) {
        const std::string host = ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;
        guard->refusal = "dial tcp " + host + ":" + std::to_string(port) + ": " + err.message();
      }
      return CURL_SOCKET_BAD;
    }
  }
  return socket(address->family, address->socktype, address->protocol);
}

// Adds the roots of a PEM file to the handshake's trust store, beside the
// system's own rather than in place of them.
CURLcode addRoots(CURL*, void* sslctx, void* user) {
  const auto* file = static_cast<const std::string*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
  BIO* bio = BIO_new_file(file->c_str(), "r");
  if (bio == nullptr) return CURLE_SSL_CACERT_BADFILE;
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  ERR_clear_error();
  BIO_free(bio);
  return added > 0 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

// The calling thread's handle for keep-alive requests: its connection cache
// outlives each call, so a caller polling one host skips the handshake.
class ThreadHandle {
 public:
  ~ThreadHandle() {
    if (h_ != nullptr) curl_easy_cleanup(h_);
  }
  CURL* get() {
    if (h_ == nullptr) h_ = curl_easy_init();
    return h_;
  }

 private:
  CURL* h_ = nullptr;
};

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* cancel = static_cast<const std::atomic<bool>*>(user);
  return cancel->load(std::memory_order_relaxed) ? 1 : 0;
}

}  // namespace

std::string fetchOperation(std::string_view method) {
  std::string op(method);
  for (size_t i = 1; i < op.size(); ++i) op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  return op;
}

Result<ClientResponse> fetch(const ClientRequest& req) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  if (req.cancel != nullptr && req.cancel->load()) {
    return Error::make(fetchOperation(req.method) + " \"" + req.url + "\": context canceled");
  }
  thread_local ThreadHandle kept;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> own(nullptr, curl_easy_cleanup);
  if (!req.keepAlive) own.reset(curl_easy_init());
  CURL* h = req.keepAlive ? kept.get() : own.get();
  if (h == nullptr) return Error::make("http client: curl_easy_init failed");
  ClientResponse reply;
  Sink sink{&reply, req.maxBody};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  for (const auto& [k, v] : req.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
  // Never wait for a 100 Continue from the peer.
  headers = curl_slist_append(headers, "Expect:");

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, req.httpsOnly ? "https" : "http,https");
  const bool redirectsHttps = req.httpsOnly || (req.noDowngrade && req.url.rfind("https:", 0) == 0);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, redirectsHttps ? "https" : "http,https");
  SocketGuard guard{&req.allowAddress, {}};
  if (req.allowAddress) {
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, openGuardedSocket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &guard);
  }
  if (req.noProxy) {
    // An empty proxy turns proxies off even when the environment names one.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  }
  if (req.decompress) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  if (!req.extraCAFile.empty()) {
    curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, addRoots);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &req.extraCAFile);
  }
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, req.followRedirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(req.maxRedirects));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  if (req.connectTimeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connectTimeout.count()));
  }
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &reply);
  if (req.cancel != nullptr) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(req.cancel));
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }
  if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (const std::string_view payload = req.bodyView.empty() ? std::string_view(req.body) : req.bodyView;
             req.method != "GET" || !payload.empty()) {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    // Without a body there is nothing to type: curl's default form type for
    // posted fields would otherwise go out on every DELETE.
    const bool typed = std::any_of(req.headers.begin(), req.headers.end(),
                                   [](const auto& kv) { return equalFoldASCII(kv.first, "Content-Type"); });
    if (payload.empty() && !typed) headers = curl_slist_append(headers, "Content-Type:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  }
  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // A kept handle must not point into this call's frame once it returns; the
  // reset leaves its open connections alone.
  if (req.keepAlive) curl_easy_reset(h);
  curl_slist_free_all(headers);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && reply.truncated)) {
    std::string msg = fetchOperation(req.method) + " \"" + req.url + "\": ";
    if (!guard.refusal.empty()) {
      msg += guard.refusal;
    } else if (rc == CURLE_ABORTED_BY_CALLBACK) {
      msg += "context canceled";
    } else {
      msg += errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    }
    return Error::make(msg);
  }
  reply.status = static_cast<int>(status);
  if (reply.reason.empty()) reply.reason = std::string(statusText(reply.status));
  return reply;
}

std::string statusLine(const ClientResponse& r) {
  std::string reason(statusText(r.status));
  if (reason.empty()) reason = r.reason;
  return std::to_string(r.status) + " " + reason;
}

}  // namespace vask::base::http
