#include "support/stub_relay.hpp"

#include <stdexcept>
#include <thread>

#include "base/http_server.hpp"

namespace vask::testing {

struct StubRelay::Impl {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  Responder responder;
  std::vector<base::http::Request> seen;
  bool stopping = false;
  std::unique_ptr<base::http::Server> server;
  std::thread serving;
};

StubRelay::StubRelay(Responder responder) : impl_(std::make_unique<Impl>()) {
  impl_->responder = std::move(responder);
  base::http::ServerOptions options;
  options.ioThreads = 1;
  options.workerThreads = 4;
  options.bodyCap = [](const base::http::Request&) { return int64_t{16} << 20; };
  Impl* impl = impl_.get();
  impl_->server = std::make_unique<base::http::Server>(
      [impl](base::http::ResponseWriter& w, base::http::Request& r) {
        Responder responder;
        {
          std::lock_guard lock(impl->mu);
          impl->seen.push_back(r);
          responder = impl->responder;
        }
        impl->cv.notify_all();
        if (responder) {
          responder(w, r);
        } else if (r.path == "/api/v1/agent/heartbeat") {
          w.writeHeader(204);
        } else {
          w.header().set("Content-Type", "application/json");
          w.write("{}");
        }
      },
      options);
  if (const base::Error err = impl_->server->listen("127.0.0.1:0")) {
    throw std::runtime_error("stub relay: " + err.message());
  }
  impl_->serving = std::thread([impl] { impl->server->serve(); });
}

StubRelay::~StubRelay() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  (void)impl_->server->shutdown(std::chrono::seconds(5));
  impl_->serving.join();
}

std::string StubRelay::url() const { return "http://" + impl_->server->boundAddress(); }

void StubRelay::respond(Responder responder) {
  std::lock_guard lock(impl_->mu);
  impl_->responder = std::move(responder);
}

std::vector<base::http::Request> StubRelay::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

bool StubRelay::waitForRequests(size_t n, std::chrono::milliseconds wait) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, wait, [&] { return impl_->seen.size() >= n; });
}

void StubRelay::stall(std::chrono::milliseconds upTo) {
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait_for(lock, upTo, [&] { return impl_->stopping; });
}

StubRelay::Responder StubRelay::json(int status, std::string body) {
  return [status, body = std::move(body)](base::http::ResponseWriter& w, const base::http::Request&) {
    w.header().set("Content-Type", "application/json");
    w.writeHeader(status);
    w.write(body);
  };
}

StubRelay::Responder StubRelay::script(std::string body) {
  return [body = std::move(body)](base::http::ResponseWriter& w, const base::http::Request&) {
    w.header().set("Content-Type", "text/x-shellscript; charset=utf-8");
    w.write(body);
  };
}

}  // namespace vask::testing
