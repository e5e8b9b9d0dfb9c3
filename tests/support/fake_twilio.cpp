#include "support/fake_twilio.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "base/http.hpp"
#include "base/http_server.hpp"
#include "base/json.hpp"

namespace vask::testing {
namespace {

namespace http = base::http;

const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64(std::string_view in) {
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += {kBase64[v >> 18], kBase64[(v >> 12) & 63], kBase64[(v >> 6) & 63], kBase64[v & 63]};
  }
  if (i + 1 == in.size()) {
    const unsigned v = (unsigned char)in[i] << 16;
    out += {kBase64[v >> 18], kBase64[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    const unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += {kBase64[v >> 18], kBase64[(v >> 12) & 63], kBase64[(v >> 6) & 63], '='};
  }
  return out;
}

std::map<std::string, std::string> parseForm(std::string_view body) {
  std::map<std::string, std::string> out;
  while (!body.empty()) {
    const size_t amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    const size_t eq = pair.find('=');
    std::string k, v;
    http::unescapeQuery(pair.substr(0, eq), k);
    if (eq != std::string_view::npos) http::unescapeQuery(pair.substr(eq + 1), v);
    out[k] = v;
  }
  return out;
}

struct Fault {
  int status;
  int code;
  std::string message;
};

base::JsonValue twilioError(int status, int code, const std::string& message) {
  base::JsonValue v = base::JsonValue::object();
  v.set("code", code);
  v.set("message", message);
  v.set("more_info", "https://www.twilio.com/docs/errors/" + std::to_string(code));
  v.set("status", status);
  return v;
}

void reply(http::ResponseWriter& w, int status, const base::JsonValue& v) {
  w.header().set("Content-Type", "application/json");
  w.writeHeader(status);
  w.write(base::encodeJson(v));
}

}  // namespace

struct FakeTwilio::Impl {
  std::string sid, token;
  std::unique_ptr<http::Server> server;
  std::thread serving;
  mutable std::mutex mu;
  std::string code = "123456";
  std::map<Api, std::deque<Fault>> faults;
  std::map<Api, std::deque<std::chrono::milliseconds>> delays;
  std::map<Api, int> holds;
  std::condition_variable released;
  bool releasing = false;
  std::vector<Recorded> recorded;
  std::atomic<int> serial{0};

  std::string nextSid(const char* prefix) { return prefix + std::to_string(100000 + serial++); }

  void handle(http::ResponseWriter& w, http::Request& r) {
    Recorded rec;
    rec.method = r.method;
    rec.path = r.path;
    rec.contentType = r.headers.get("Content-Type");
    rec.authorization = r.headers.get("Authorization");
    rec.body = r.body;
    rec.form = parseForm(r.body);
    std::string service;
    const std::string_view path = r.path;
    constexpr std::string_view kServices = "/v2/Services/";
    if (path.starts_with(kServices) && path.ends_with("/Verifications")) {
      rec.api = Api::Verifications;
      service = std::string(path.substr(kServices.size(), path.size() - kServices.size() - 14));
    } else if (path.starts_with(kServices) && path.ends_with("/VerificationCheck")) {
      rec.api = Api::VerificationCheck;
      service = std::string(path.substr(kServices.size(), path.size() - kServices.size() - 18));
    } else if (path == "/2010-04-01/Accounts/" + sid + "/Messages.json") {
      rec.api = Api::Messages;
    } else {
      reply(w, 404, twilioError(404, 20404, "The requested resource " + std::string(path) + " was not found"));
      return;
    }
    std::optional<Fault> fault;
    std::optional<std::chrono::milliseconds> delay;
    std::string want;
    {
      std::unique_lock lock(mu);
      recorded.push_back(rec);
      if (auto& q = faults[rec.api]; !q.empty()) {
        fault = q.front();
        q.pop_front();
      }
      if (auto& q = delays[rec.api]; !q.empty()) {
        delay = q.front();
        q.pop_front();
      }
      if (int& h = holds[rec.api]; h > 0) {
        --h;
        released.wait(lock, [&] { return releasing; });
      }
      want = code;
    }
    if (delay) std::this_thread::sleep_for(*delay);
    if (r.method != "POST") {
      reply(w, 405, twilioError(405, 20004, "Method not allowed"));
      return;
    }
    if (rec.authorization != "Basic " + base64(sid + ":" + token)) {
      reply(w, 401, twilioError(401, 20003, "Authenticate"));
      return;
    }
    if (!rec.contentType.starts_with("application/x-www-form-urlencoded")) {
      reply(w, 400, twilioError(400, 20001, "Content-Type must be application/x-www-form-urlencoded"));
      return;
    }
    if (fault) {
      reply(w, fault->status, twilioError(fault->status, fault->code, fault->message));
      return;
    }
    const std::string to = rec.form["To"];
    base::JsonValue v = base::JsonValue::object();
    v.set("account_sid", sid);
    v.set("to", to);
    v.set("date_created", "Thu, 17 Dec 2026 05:00:00 +0000");
    switch (rec.api) {
      case Api::Verifications:
      case Api::VerificationCheck: {
        const bool check = rec.api == Api::VerificationCheck;
        const bool approved = check && rec.form["Code"] == want;
        v.set("sid", nextSid("VE"));
        v.set("service_sid", service);
        v.set("channel", check ? "sms" : rec.form["Channel"]);
        v.set("status", approved ? "approved" : "pending");
        v.set("valid", approved);
        reply(w, check ? 200 : 201, v);
        return;
      }
      case Api::Messages:
        v.set("sid", nextSid("SM"));
        v.set("from", rec.form["From"]);
        v.set("body", rec.form["Body"]);
        v.set("status", "queued");
        v.set("num_segments", "1");
        reply(w, 201, v);
        return;
    }
  }
};

FakeTwilio::FakeTwilio(std::string accountSID, std::string authToken) : impl_(std::make_unique<Impl>()) {
  impl_->sid = std::move(accountSID);
  impl_->token = std::move(authToken);
  http::ServerOptions opt;
  opt.ioThreads = 1;
  opt.workerThreads = 4;
  impl_->server = std::make_unique<http::Server>(
      [impl = impl_.get()](http::ResponseWriter& w, http::Request& r) { impl->handle(w, r); }, opt);
  if (base::Error err = impl_->server->listen("127.0.0.1:0")) throw std::runtime_error(err.message());
  impl_->serving = std::thread([impl = impl_.get()] { impl->server->serve(); });
}

FakeTwilio::~FakeTwilio() {
  release();
  (void)impl_->server->shutdown(std::chrono::seconds(5));
  impl_->serving.join();
}

std::string FakeTwilio::url() const { return "http://" + impl_->server->boundAddress(); }
const std::string& FakeTwilio::accountSID() const { return impl_->sid; }
const std::string& FakeTwilio::authToken() const { return impl_->token; }

void FakeTwilio::setCode(std::string code) {
  std::lock_guard lock(impl_->mu);
  impl_->code = std::move(code);
}

void FakeTwilio::failNext(Api api, int status, int code, std::string message) {
  std::lock_guard lock(impl_->mu);
  impl_->faults[api].push_back(Fault{status, code, std::move(message)});
}

void FakeTwilio::delayNext(Api api, std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mu);
  impl_->delays[api].push_back(delay);
}

void FakeTwilio::holdNext(Api api) {
  std::lock_guard lock(impl_->mu);
  ++impl_->holds[api];
}

void FakeTwilio::release() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->releasing = true;
  }
  impl_->released.notify_all();
}

std::vector<FakeTwilio::Recorded> FakeTwilio::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->recorded;
}

}  // namespace vask::testing
