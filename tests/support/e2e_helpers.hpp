#pragma once
// Small readers the end-to-end tests share: reply bodies as JSON, key lists,
// error replies and the relay's state file. Kept inline: reading the state
// file needs the model and store libraries, which only the test programs link.

#include <chrono>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "model/changes.hpp"
#include "model/state.hpp"
#include "store/journal.hpp"

namespace vask::testing {

// The relay counts visits by UTC day, so a test that expects one day's counts
// must not run across midnight: this close to it, it waits for the new day.
inline void awayFromMidnightUTC(std::chrono::seconds margin = std::chrono::minutes(2)) {
  const int64_t left = 86400 - base::nowUTC().unix() % 86400;
  if (left <= margin.count()) std::this_thread::sleep_for(std::chrono::seconds(left + 1));
}

// Whether value is prefix and then exactly length characters of the URL-safe
// base64 alphabet, the form of every key and token the relay mints.
inline bool isMintedKey(std::string_view value, std::string_view prefix, size_t length) {
  if (value.size() != prefix.size() + length || !value.starts_with(prefix)) return false;
  for (char c : value.substr(prefix.size())) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && c != '_' && c != '-') return false;
  }
  return true;
}

// A reply body as JSON; null when it is not JSON.
inline base::JsonValue body(const base::http::ClientResponse& r) {
  auto v = base::parseJson(r.body);
  return v ? std::move(*v) : base::JsonValue();
}

// An object's keys, in stored order.
inline std::vector<std::string> keys(const base::JsonValue& v) {
  std::vector<std::string> out;
  for (const auto& m : v.members()) out.push_back(m.key);
  return out;
}

// The value at a path of keys: a string as it stands, anything else as JSON,
// "<absent>" when a key is missing.
inline std::string text(const base::JsonValue& v, std::initializer_list<std::string_view> path) {
  const base::JsonValue* cur = &v;
  for (auto k : path) {
    cur = cur->find(k);
    if (cur == nullptr) return "<absent>";
  }
  return cur->isString() ? cur->text() : base::encodeJson(*cur);
}

// "status code: message" of an error reply, or the status and body.
inline std::string errorOf(const base::http::ClientResponse& r) {
  const base::JsonValue v = body(r);
  if (v.find("error") == nullptr) return std::to_string(r.status) + " " + r.body;
  return std::to_string(r.status) + " " + text(v, {"error", "code"}) + ": " + text(v, {"error", "message"});
}

inline std::string fileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every byte the relay keeps of its document: the state file and the journal.
inline std::string storedBytes(const std::string& path) { return fileText(path) + fileText(path + ".journal"); }

// The relay's document as it would read it at a restart: the state file and
// the journal's files beside it.
inline model::State stored(const std::string& path) {
  const std::string text = fileText(path);
  auto st = text.empty() ? base::Result<model::State>(model::NewState()) : model::DecodeState(text);
  EXPECT_TRUE(st) << st.error().message();
  if (!st) return model::State{};
  for (const auto& file : store::Journal::Files(path + ".journal")) {
    auto journal = store::Journal::Read(file);
    EXPECT_TRUE(journal) << journal.error().message();
    if (!journal) return *st;
    for (const auto& entry : journal->entries) {
      auto err = model::ApplyChanges(*st, entry);
      EXPECT_FALSE(err) << err.message();
    }
  }
  return *st;
}

}  // namespace vask::testing
