#pragma once
// The error a caller is meant to see: an HTTP status, a snake_case code and one
// sentence. It travels inside base::Error so it survives wrapping; anything that
// is not an ApiError reaches the caller only as the generic internal error.

#include <string>

#include "base/errors.hpp"

namespace vask::base {

struct ApiError {
  int status = 500;
  std::string code;
  std::string message;
  int retryAfter = 0;  // seconds for a Retry-After header; 0 means none
};

Error apiError(int status, std::string code, std::string message, int retryAfter = 0);
Error badRequest(std::string code, std::string message);
Error unauthorized(std::string message);
Error forbidden(std::string code, std::string message);
Error notFound(std::string code, std::string message);
Error conflict(std::string code, std::string message);

// The ApiError inside err, or null when err carries none.
inline const ApiError* asApiError(const Error& err) { return err.as<ApiError>(); }

}  // namespace vask::base
