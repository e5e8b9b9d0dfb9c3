#pragma once
// The two strict readers of request bodies. Both share the parser and the
// field tables; they differ only in the codes and sentences a caller sees.

#include <string>
#include <string_view>

#include "base/api_error.hpp"
#include "base/record.hpp"

namespace vask::base {

// What the first value and the rest of the body looked like.
struct BodyScan {
  ParsedJson first;
  bool trailing = false;  // something other than white space after the first value
};
BodyScan scanBody(std::string_view body);

// The JSON API's reader. body holds at most the route's cap; overCap says the
// request had more bytes than that.
//   empty or white space:              400 empty_body "Request body is required."
//   bad syntax, wrong type, unknown key, cut off by the cap:
//                                      400 invalid_json "Request body must be valid JSON with known fields."
//   anything after the first value, or bytes beyond the cap after it:
//                                      400 invalid_json "Request body must contain exactly one JSON value."
// The literal null succeeds and leaves dest unchanged.
Error bodyErrorFor(const BodyScan& scan, bool overCap, const ReadProblem& problem);

template <class T>
Error decodeJsonBody(std::string_view body, bool overCap, T& dest) {
  BodyScan scan = scanBody(body);
  ReadProblem problem;
  if (scan.first.status == ParseStatus::Ok) {
    T decoded = dest;
    problem = readJsonStrict(scan.first.value, decoded);
    if (problem.kind == ReadProblem::Kind::None) {
      Error err = bodyErrorFor(scan, overCap, problem);
      if (!err) dest = std::move(decoded);
      return err;
    }
  }
  return bodyErrorFor(scan, overCap, problem);
}

// The feedback family's reader, whose refusals name the field:
//   white space only:   400 empty_body "Request body is required: {\"message\": \"...\"}."
//   unknown member:     400 parameter_unknown "Unknown field \"x\". See <docURL> for the fields."
//   wrong JSON type:    400 parameter_invalid "<path> must be a <type>."
//   not an object, not JSON, anything else:
//                       400 invalid_json "Request body must be a JSON object."
//   more after the value: 400 invalid_json "Request body must contain exactly one JSON object."
Error strictErrorFor(const BodyScan& scan, const ReadProblem& problem, std::string_view docURL);

template <class T>
Error decodeStrict(std::string_view body, T& dest, std::string_view docURL) {
  BodyScan scan = scanBody(body);
  ReadProblem problem;
  if (scan.first.status == ParseStatus::Ok && (scan.first.value.isObject() || scan.first.value.isNull())) {
    T decoded = dest;
    problem = readJsonStrict(scan.first.value, decoded);
    Error err = strictErrorFor(scan, problem, docURL);
    if (!err) dest = std::move(decoded);
    return err;
  }
  return strictErrorFor(scan, problem, docURL);
}

}  // namespace vask::base
