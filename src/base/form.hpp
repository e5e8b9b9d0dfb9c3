#pragma once
// Form bodies as browsers and curl send them: application/x-www-form-urlencoded
// and multipart/form-data, read into the same Values a query gives.

#include <optional>
#include <string_view>

#include "base/http.hpp"

namespace vask::base::http {

// Whether a Content-Type (any case, parameters allowed) names one of the two
// form encodings.
bool isFormContentType(std::string_view contentType);

// The fields of a form body of either encoding, each with its values in the
// order sent; nothing when the body cannot be read as the type says: a bad
// escape, a multipart body without its boundary, a part without a field name,
// a body cut off before its closing delimiter. Multipart parts that carry a
// file name are files, not fields, and are left out.
std::optional<Values> parseForm(std::string_view contentType, std::string_view body);

}  // namespace vask::base::http
