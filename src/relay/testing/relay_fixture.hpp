#pragma once
// A server on a fresh store with a fixed data key and a fake clock, for the
// unit tests that fill the document themselves.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "relay/server.hpp"
#include "relay/testing/replies.hpp"

namespace vask::relay::testing {

struct RelayFixture {
  base::FakeClock clock;
  std::ostringstream log;
  std::unique_ptr<Server> server;

  // The store is in memory unless setup names a path; setup runs last, so it
  // may change anything.
  RelayFixture(base::Time start, const std::function<void(config::Config&)>& setup) : clock(start) {
    config::Config cfg;
    cfg.dataPath = ":memory:";
    cfg.dataKey = std::string(32, 'k');
    if (setup) setup(cfg);
    auto made = Server::New(cfg, log);
    if (!made) throw std::runtime_error(made.error().message());
    server = std::move(*made);
  }

  void update(const std::function<void(model::State&)>& fn) {
    ASSERT_FALSE(server->store().Update([&](model::State& st) -> Error {
      fn(st);
      return {};
    }));
  }

  // The log lines with this msg, parsed.
  std::vector<base::JsonValue> logged(const std::string& msg) {
    std::vector<base::JsonValue> out;
    std::istringstream in(log.str());
    for (std::string line; std::getline(in, line);) {
      auto v = base::parseJson(line);
      if (v && v->find("msg") && v->find("msg")->text() == msg) out.push_back(*v);
    }
    return out;
  }

  model::State snapshot() {
    model::State copy;
    EXPECT_FALSE(server->store().View([&](const model::State& st) -> Error {
      copy = st;
      return {};
    }));
    return copy;
  }
};

}  // namespace vask::relay::testing
