#pragma once
// HTML that the server writes itself: the one escaper of text and quoted
// attribute values, and the small template language of the pages kept under
// static/, which escapes every value it puts in by the context the template
// names for it.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"

namespace vask::base::html {

// &, <, >, " and ' as character references: safe in element text and in a
// quoted attribute value alike.
std::string escape(std::string_view s);

// What a template reads. A name is looked up in the innermost scope first,
// then outward, so a list item sees the page's values too.
struct Scope {
  std::map<std::string, std::string, std::less<>> text;
  std::map<std::string, bool, std::less<>> flags;
  std::map<std::string, std::vector<Scope>, std::less<>> lists;
};

// Renders a template:
//   {{Name}}            the text value, escaped for element text or a quoted attribute
//   {{Name|path}}       the text value as one URL path segment ("/", "?", "#",
//                       blanks and the like %-escaped), then escaped
//   {{#Name}}..{{/Name}} the inside once when a flag is true or a text is not
//                       empty, once per item of a list
//   {{^Name}}..{{/Name}} the inside when the #-form would render nothing
// A name that is not in any scope, an unknown filter or an unclosed section
// is an error: a template and its data are written together.
Result<std::string> render(std::string_view tpl, const Scope& data);

}  // namespace vask::base::html
