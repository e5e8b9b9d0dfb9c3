#pragma once
// Readings of replies that tests of every area share, so a failure shows the
// status and the error's code and message together.

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "base/api_error.hpp"
#include "base/http.hpp"
#include "base/json.hpp"

namespace vask::relay::testing {

// "status body" of a reply.
inline std::string envelope(const base::http::Recorder& w) { return std::to_string(w.status()) + " " + w.body(); }

// "status code: message" of an error envelope; "status body" for anything else.
inline std::string errorOf(const base::http::Recorder& w) {
  auto v = base::parseJson(w.body());
  if (!v || !v->find("error")) return envelope(w);
  const base::JsonValue& e = *v->find("error");
  return std::to_string(w.status()) + " " + e.find("code")->text() + ": " + e.find("message")->text();
}

// The same for an error an operation answered.
inline std::string errorOf(const base::Error& err) {
  const auto* e = base::asApiError(err);
  return e ? std::to_string(e->status) + " " + e->code + ": " + e->message : "internal: " + err.message();
}

// The ids of a listed array of notes, in listed order.
inline std::vector<std::string> ids(const base::JsonValue& list) {
  std::vector<std::string> out;
  for (const auto& m : list.members()) out.push_back(m.value.find("id")->text());
  return out;
}

// An object's keys, in stored order.
inline std::vector<std::string> keys(const base::JsonValue& v) {
  std::vector<std::string> out;
  for (const auto& m : v.members()) out.push_back(m.key);
  return out;
}

// Whether s is prefix and then exactly n lower-case hex digits, as record ids are.
inline bool hexAfter(const std::string& s, std::string_view prefix, size_t n) {
  if (s.size() != prefix.size() + n || s.compare(0, prefix.size(), prefix) != 0) return false;
  return std::all_of(s.begin() + static_cast<std::ptrdiff_t>(prefix.size()), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace vask::relay::testing
