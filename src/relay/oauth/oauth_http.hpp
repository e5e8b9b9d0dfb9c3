#pragma once
// What the OAuth routes share beyond the Server: their error envelope and the
// token endpoint's readers.

#include <optional>
#include <string>
#include <string_view>

#include "relay/frame/frame.hpp"

namespace vask::relay {

// {"error", "error_description"} with the status; a 401 first gets
// `WWW-Authenticate: Basic realm="Vaskel"`.
void oauthError(ResponseWriter& w, int status, std::string_view code, std::string_view description);

// The token endpoint's form: the POST body when its type is form-encoded, an
// empty form for any other type; no form at all for a malformed type or body,
// or one over the endpoint's cap.
std::optional<base::http::Values> postForm(const Request& r);
// Go's Request.BasicAuth: the user and password of a "Basic" Authorization header.
bool basicAuth(const Request& r, std::string& user, std::string& password);
// The client ID and secret a token request presents: HTTP Basic credentials,
// form-unescaped (an invalid escape gives ""), else the form's members.
void clientCredentials(const Request& r, const base::http::Values& form, std::string& clientId, std::string& secret);
// RFC 7636's verifier: 43 to 128 unreserved characters.
bool validVerifier(std::string_view v);

}  // namespace vask::relay
