#include "base/decode.hpp"

namespace vask::base {

BodyScan scanBody(std::string_view body) {
  BodyScan scan;
  scan.first = parseFirstJson(body);
  if (scan.first.status == ParseStatus::Ok) {
    for (size_t i = scan.first.end; i < body.size(); ++i) {
      if (!isJsonSpace(body[i])) {
        scan.trailing = true;
        break;
      }
    }
  }
  return scan;
}

Error bodyErrorFor(const BodyScan& scan, bool overCap, const ReadProblem& problem) {
  static const char* kKnownFields = "Request body must be valid JSON with known fields.";
  switch (scan.first.status) {
    case ParseStatus::Empty:
      // White space that runs past the cap is a read failure, not an empty body.
      if (overCap) return badRequest("invalid_json", kKnownFields);
      return badRequest("empty_body", "Request body is required.");
    case ParseStatus::Incomplete:
    case ParseStatus::Syntax:
      return badRequest("invalid_json", kKnownFields);
    case ParseStatus::Ok:
      break;
  }
  if (problem.kind != ReadProblem::Kind::None) return badRequest("invalid_json", kKnownFields);
  if (scan.trailing || overCap) {
    return badRequest("invalid_json", "Request body must contain exactly one JSON value.");
  }
  return {};
}

Error strictErrorFor(const BodyScan& scan, const ReadProblem& problem, std::string_view docURL) {
  static const char* kNotObject = "Request body must be a JSON object.";
  switch (scan.first.status) {
    case ParseStatus::Empty:
      return badRequest("empty_body", "Request body is required: {\"message\": \"...\"}.");
    case ParseStatus::Incomplete:
    case ParseStatus::Syntax:
      return badRequest("invalid_json", kNotObject);
    case ParseStatus::Ok:
      break;
  }
  const JsonValue& v = scan.first.value;
  if (!v.isObject() && !v.isNull()) return badRequest("invalid_json", kNotObject);
  switch (problem.kind) {
    case ReadProblem::Kind::UnknownField:
      return badRequest("parameter_unknown", "Unknown field " + quote(problem.name) + ". See " +
                                                 std::string(docURL) + " for the fields.");
    case ReadProblem::Kind::WrongType:
      return badRequest("parameter_invalid", problem.path + " must be a " + problem.expected + ".");
    case ReadProblem::Kind::Invalid:
      return badRequest("invalid_json", kNotObject);
    case ReadProblem::Kind::None:
      break;
  }
  if (scan.trailing) {
    return badRequest("invalid_json", "Request body must contain exactly one JSON object.");
  }
  return {};
}

}  // namespace vask::base
