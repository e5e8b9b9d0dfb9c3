/*
 * Escapes text for HTML and renders templates straight from their text by recursion, without
 * building a parse tree. The main loop copies literal text and handles tags; a section runs that
 * loop again on its body, and template positions are passed back so the caller can resume after
 * the closing tag. Output gathers in one string, and a stack of scopes settles what a name means.
 * An error ends the rendering, and the partial output is dropped.
 */
#include "base/html.hpp"

#include "base/http.hpp"

namespace vask::base::html {
namespace {

struct Renderer {
  std::string_view tpl;
  // The innermost scope is last. The pointers are borrowed from the caller's data, which must stay
  // alive and unchanged while rendering.
  std::vector<const Scope*> scopes;
  std::string out;

  // The member pointer picks which of a scope's maps to search. Null means that no scope has the
  // name; an empty text or a false flag is still found.
  template <class M>
  const typename M::mapped_type* find(M Scope::*member, std::string_view name) const {
    for (auto it = scopes.rbegin(); it != scopes.rend(); ++it) {
      const M& m = (*it)->*member;
      if (auto f = m.find(name); f != m.end()) return &f->second;
    }
    return nullptr;
  }

  // Renders tpl[at, end) and answers where it stopped: end, or the start of
  // the closing tag of the section named closing.
  Result<size_t> run(size_t at, std::string_view closing, bool emit) {
    while (at < tpl.size()) {
      const size_t open = tpl.find("{{", at);
      if (open == std::string_view::npos) {
        if (!closing.empty()) return Error::make("template: section " + std::string(closing) + " is not closed");
        if (emit) out.append(tpl.substr(at));
        return tpl.size();
      }
      if (emit) out.append(tpl.substr(at, open - at));
      const size_t close = tpl.find("}}", open);
      if (close == std::string_view::npos) return Error::make("template: unclosed tag");
      const std::string_view tag = tpl.substr(open + 2, close - open - 2);
      const size_t after = close + 2;
      if (tag.empty()) return Error::make("template: empty tag");
      const char sigil = tag.front();
      if (sigil == '/') {
        if (tag.substr(1) != closing) return Error::make("template: unexpected " + std::string(tag));
        return open;
      }
      if (sigil == '#' || sigil == '^') {
        // Passing emit down keeps sections nested in an unemitted body silent as well.
        auto next = section(tag.substr(1), sigil == '^', after, emit);
        if (!next) return next.error();
        at = *next;
        continue;
      }
      if (Error e = value(tag, emit)) return e;
      at = after;
    }
    // Reached when the template ends right after a tag, where the search for the next tag never
    // ran, so an open section must be caught here too.
    if (!closing.empty()) return Error::make("template: section " + std::string(closing) + " is not closed");
    return tpl.size();
  }

  // The section's body runs once per rendering and once more, unemitted, when
  // it renders nothing, so its tags are checked whatever the data.
  Result<size_t> section(std::string_view name, bool inverted, size_t bodyAt, bool emit) {
    const bool* flag = find(&Scope::flags, name);
    const std::string* text = find(&Scope::text, name);
    const std::vector<Scope>* list = find(&Scope::lists, name);
    if (flag == nullptr && text == nullptr && list == nullptr) {
      return Error::make("template: no value " + std::string(name));
    }
    std::vector<const Scope*> items;
    // A list, when found, decides alone; otherwise a true flag or a non-empty text is enough. The
    // null item stands for one run of the body with no scope of its own.
    if (list != nullptr) {
      for (const Scope& s : *list) items.push_back(&s);
    } else if ((flag != nullptr && *flag) || (text != nullptr && !text->empty())) {
      items.push_back(nullptr);
    }
    if (inverted) {
      // Inversion turns no items into one plain run, and a list of three items into none.
      items = items.empty() ? std::vector<const Scope*>{nullptr} : std::vector<const Scope*>{};
    }
    Result<size_t> end = Error::make("template: section " + std::string(name) + " is not closed");
    // Even a body that renders nothing has to be run, since that is how the position of its
    // closing tag is found.
    if (items.empty()) return closeOf(run(bodyAt, name, false), name);
    for (const Scope* item : items) {
      if (item != nullptr) scopes.push_back(item);
      end = run(bodyAt, name, emit);
      // Popped before the error check, so the stack is balanced on both ways out.
      if (item != nullptr) scopes.pop_back();
      if (!end) return end;
    }
    return closeOf(end, name);
  }

  static Result<size_t> closeOf(const Result<size_t>& closingAt, std::string_view name) {
    if (!closingAt) return closingAt;
    // For "Sent" this adds 4 + 5 = 9, the length of "{{/Sent}}".
    return *closingAt + name.size() + 5;  // "{{/" name "}}"
  }

  Error value(std::string_view tag, bool emit) {
    std::string_view name = tag;
    std::string_view filter;
    if (const size_t bar = tag.find('|'); bar != std::string_view::npos) {
      name = tag.substr(0, bar);
      filter = tag.substr(bar + 1);
    }
    const std::string* text = find(&Scope::text, name);
    if (text == nullptr) return Error::make("template: no text " + std::string(name));
    if (filter.empty()) {
      if (emit) out += escape(*text);
    } else if (filter == "path") {
      // The path step leaves "&" as it is, so the HTML step must follow it to turn that into
      // "&amp;".
      if (emit) out += escape(http::escapePathSegment(*text));
    } else {
      return Error::make("template: unknown filter " + std::string(filter));
    }
    return {};
  }
};

}  // namespace

std::string escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Going byte by byte is sound for UTF-8, because bytes of multi-byte characters never equal one
  // of these ASCII characters.
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

Result<std::string> render(std::string_view tpl, const Scope& data) {
  Renderer r{tpl, {&data}, {}};
  auto end = r.run(0, {}, true);
  if (!end) return end.error();
  // A member is not moved implicitly on return, so without std::move the whole output would be
  // copied.
  return std::move(r.out);
}

}  // namespace vask::base::html
