#include "support/seeded_relay.hpp"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "support/process.hpp"

namespace vask::testing {

SeededRelay::SeededRelay(std::vector<std::string> extraEnv, std::vector<std::string> args)
    : SeededRelay([&] {
        RelayOptions relay;
        relay.env = std::move(extraEnv);
        relay.args = std::move(args);
        return relay;
      }()) {}

SeededRelay::SeededRelay(RelayOptions relay) : options_(std::move(relay)) {
  char tmpl[] = "/tmp/vask-seed-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  const std::string path = dir_ + "/state.json";
  std::vector<std::string> env = {"VASK_DEV_MODE=true", std::string("VASK_DATA_KEY=") + kTestDataKey};
  env.insert(env.end(), options_.env.begin(), options_.env.end());
  const auto seeded = runProgram({serverBinary(), "seed-demo", "--data", path}, env);
  if (seeded.exitCode != 0) throw std::runtime_error("seed-demo failed: " + seeded.err);
  auto out = base::parseJson(seeded.out);
  if (!out) throw std::runtime_error("seed-demo printed no JSON: " + seeded.out);
  const base::JsonValue* c = out->find("credentials");
  tokens_ = {c->find("tavo_session_token")->text(), c->find("tavo_agent_token")->text(),
             c->find("marlo_session_token")->text(), c->find("marlo_agent_token")->text()};
  options_.dataPath = path;
  options_.env.insert(options_.env.begin(), std::string("VASK_DATA_KEY=") + kTestDataKey);
  relay_ = std::make_unique<RelayProcess>(options_);
}

void SeededRelay::restart(const std::function<void(const std::string& dataPath)>& edit) {
  relay_.reset();
  edit(options_.dataPath);
  relay_ = std::make_unique<RelayProcess>(options_);
}

SeededRelay::~SeededRelay() {
  relay_.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

base::http::ClientResponse SeededRelay::call(const std::string& method, const std::string& path,
                                             const std::string& token, const std::string& body) {
  std::vector<std::pair<std::string, std::string>> headers;
  if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
  if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
  return relay_->request(method, path, body, headers);
}

}  // namespace vask::testing
