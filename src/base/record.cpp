#include "base/record.hpp"

namespace vask::base {

std::string ReadContext::joinedPath() const {
  std::string p;
  for (const auto& k : path_) {
    if (!p.empty()) p.push_back('.');
    p.append(k);
  }
  return p;
}

void ReadContext::unknownField(std::string_view key) {
  if (failed()) return;
  problem_.kind = ReadProblem::Kind::UnknownField;
  problem_.name = std::string(key);
  problem_.path = joinedPath();
}

void ReadContext::wrongType(std::string_view expected) {
  if (failed()) return;
  problem_.kind = ReadProblem::Kind::WrongType;
  problem_.expected = std::string(expected);
  problem_.path = joinedPath();
}

void ReadContext::invalid(std::string detail) {
  if (failed()) return;
  problem_.kind = ReadProblem::Kind::Invalid;
  problem_.detail = std::move(detail);
  problem_.path = joinedPath();
}

}  // namespace vask::base
