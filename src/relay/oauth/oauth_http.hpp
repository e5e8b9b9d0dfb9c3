#pragma once
// What the OAuth routes share beyond the Server: their error envelope.

#include <string_view>

#include "relay/frame/frame.hpp"

namespace vask::relay {

// {"error", "error_description"} with the status; a 401 first gets
// `WWW-Authenticate: Basic realm="Vaskel"`.
void oauthError(ResponseWriter& w, int status, std::string_view code, std::string_view description);

}  // namespace vask::relay
