#include "base/http_client.hpp"

#include <curl/curl.h>

#include <mutex>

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
  if (body.size() < sink->maxBody) {
    body.append(data, std::min(len, sink->maxBody - body.size()));
  }
  if (body.size() >= sink->maxBody && len > 0) sink->reply->truncated = true;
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

}  // namespace

Result<ClientResponse> fetch(const ClientRequest& req) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  CURL* h = curl_easy_init();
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
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, req.followRedirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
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
  if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.method != "GET" || !req.body.empty()) {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  const CURLcode rc = curl_easy_perform(h);
  curl_slist_free_all(headers);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  if (rc != CURLE_OK) {
    std::string msg = req.method + " " + req.url + ": ";
    msg += errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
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
