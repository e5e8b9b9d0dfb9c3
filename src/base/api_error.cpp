#include "base/api_error.hpp"

namespace vask::base {

Error apiError(int status, std::string code, std::string message, int retryAfter) {
  std::string text = message;
  return Error::withPayload(std::move(text),
                            ApiError{status, std::move(code), std::move(message), retryAfter});
}

Error badRequest(std::string code, std::string message) {
  return apiError(400, std::move(code), std::move(message));
}
Error unauthorized(std::string message) {
  return apiError(401, "unauthorized", std::move(message));
}
Error forbidden(std::string code, std::string message) {
  return apiError(403, std::move(code), std::move(message));
}
Error notFound(std::string code, std::string message) {
  return apiError(404, std::move(code), std::move(message));
}
Error conflict(std::string code, std::string message) {
  return apiError(409, std::move(code), std::move(message));
}

}  // namespace vask::base
