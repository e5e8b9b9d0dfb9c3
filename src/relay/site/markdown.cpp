#include "relay/site/markdown.hpp"

#include <re2/re2.h>

#include "base/ascii.hpp"
#include "base/text.hpp"

namespace vask::relay {
namespace {

constexpr std::pair<std::string_view, std::string_view> kAIAgents[] = {
    {"claudebot", "ClaudeBot"},
    {"claude-user", "Claude-User"},
    {"claude-searchbot", "Claude-SearchBot"},
    {"claude-web", "Claude-Web"},
    {"anthropic-ai", "anthropic-ai"},
    {"gptbot", "GPTBot"},
    {"chatgpt-user", "ChatGPT-User"},
    {"oai-searchbot", "OAI-SearchBot"},
    {"perplexitybot", "PerplexityBot"},
    {"perplexity-user", "Perplexity-User"},
    {"google-cloudvertexbot", "Google-CloudVertexBot"},
    {"gemini-deep-research", "Gemini-Deep-Research"},
    {"meta-externalagent", "Meta-ExternalAgent"},
    {"meta-externalfetcher", "Meta-ExternalFetcher"},
    {"mistralai-user", "MistralAI-User"},
    {"duckassistbot", "DuckAssistBot"},
    {"cohere-ai", "cohere-ai"},
    {"amazonbot", "Amazonbot"},
    {"applebot", "Applebot"},
    {"bytespider", "Bytespider"},
    {"youbot", "YouBot"},
    {"ccbot", "CCBot"},
};

constexpr std::string_view kVoid[] = {"basefont", "br",    "area",  "link",    "img",  "param", "hr",
                                      "input",    "col",   "frame", "isindex", "base", "meta"};

constexpr std::pair<std::string_view, std::string_view> kFooter[] = {
    {"Home", "/"},           {"Docs", "/docs"},         {"Feedback", "/docs/feedback"}, {"Questions", "/faq"},
    {"Self-host", "/self-host"}, {"Security", "/security"}, {"Set up", "/setup"}};

bool isVoid(std::string_view tag) {
  for (auto v : kVoid) {
    if (v == tag) return true;
  }
  return false;
}

bool nameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' || c == '.' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// Character data with references decoded; a reference that is not known stays as written.
std::string decodeText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out.push_back(s[i]);
      continue;
    }
    const size_t semi = s.find(';', i + 1);
    if (semi == std::string_view::npos || semi - i > 40) {
      out.push_back('&');
      continue;
    }
    const std::string_view name = s.substr(i + 1, semi - i - 1);
    std::optional<char32_t> cp;
    if (name.size() > 1 && name[0] == '#') {
      const bool hex = name[1] == 'x';
      const std::string_view digits = name.substr(hex ? 2 : 1);
      uint32_t v = 0;
      bool ok = !digits.empty();
      for (char c : digits) {
        const int d = hex ? base::hexValue(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
        if (d < 0 || v > 0x10FFFF) {
          ok = false;
          break;
        }
        v = v * (hex ? 16 : 10) + static_cast<uint32_t>(d);
      }
      if (ok && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) cp = v;
    } else if (name == "apos") {
      cp = U'\'';
    } else {
      cp = htmlEntity(name);
    }
    if (!cp) {
      out.push_back('&');
      continue;
    }
    base::appendRune(out, *cp);
    i = semi;
  }
  return out;
}

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  base::Result<MdNode> parse() {
    MdNode root;
    root.tag = "root";
    std::vector<MdNode*> open{&root};
    while (pos_ < in_.size()) {
      if (in_[pos_] != '<') {
        const size_t end = in_.find('<', pos_);
        const std::string_view raw = in_.substr(pos_, end == std::string_view::npos ? std::string_view::npos : end - pos_);
        pos_ += raw.size();
        MdNode text;
        text.text = decodeText(raw);
        open.back()->children.push_back(std::move(text));
        continue;
      }
      if (in_.substr(pos_).starts_with("<!--")) {
        const size_t end = in_.find("-->", pos_ + 4);
        if (end == std::string_view::npos) return base::Error::make("unexpected EOF in comment");
        pos_ = end + 3;
        continue;
      }
      if (in_.substr(pos_).starts_with("<![CDATA[")) {
        const size_t end = in_.find("]]>", pos_ + 9);
        if (end == std::string_view::npos) return base::Error::make("unexpected EOF in CDATA section");
        MdNode text;
        text.text = std::string(in_.substr(pos_ + 9, end - pos_ - 9));
        open.back()->children.push_back(std::move(text));
        pos_ = end + 3;
        continue;
      }
      if (in_.substr(pos_).starts_with("<?") || in_.substr(pos_).starts_with("<!")) {
        const size_t end = in_.find('>', pos_);
        if (end == std::string_view::npos) return base::Error::make("unexpected EOF");
        pos_ = end + 1;
        continue;
      }
      if (in_.substr(pos_).starts_with("</")) {
        pos_ += 2;
        const std::string name = base::toLower(readName());
        if (name.empty()) return base::Error::make("expected element name after </");
        skipSpace();
        if (pos_ >= in_.size() || in_[pos_] != '>') return base::Error::make("invalid characters between </" + name + " and >");
        ++pos_;
        // An end tag closes the open elements up to its own.
        size_t depth = open.size();
        while (depth > 1 && open[depth - 1]->tag != name) --depth;
        if (depth <= 1) return base::Error::make("unexpected end element </" + name + ">");
        open.resize(depth - 1);
        continue;
      }
      ++pos_;
      const std::string name = base::toLower(readName());
      if (name.empty()) return base::Error::make("expected element name after <");
      MdNode el;
      el.tag = name;
      bool selfClosed = false;
      while (true) {
        skipSpace();
        if (pos_ >= in_.size()) return base::Error::make("unexpected EOF");
        if (in_[pos_] == '>') {
          ++pos_;
          break;
        }
        if (in_[pos_] == '/') {
          if (pos_ + 1 < in_.size() && in_[pos_ + 1] == '>') {
            pos_ += 2;
            selfClosed = true;
            break;
          }
          return base::Error::make("expected /> in element");
        }
        const std::string attr = base::toLower(readName());
        if (attr.empty()) return base::Error::make("expected attribute name in element");
        skipSpace();
        std::string value = attr;  // a bare attribute reads as its own name
        if (pos_ < in_.size() && in_[pos_] == '=') {
          ++pos_;
          skipSpace();
          if (pos_ >= in_.size()) return base::Error::make("unexpected EOF");
          if (in_[pos_] == '"' || in_[pos_] == '\'') {
            const char q = in_[pos_];
            const size_t end = in_.find(q, pos_ + 1);
            if (end == std::string_view::npos) return base::Error::make("unexpected EOF");
            value = decodeText(in_.substr(pos_ + 1, end - pos_ - 1));
            pos_ = end + 1;
          } else {
            const size_t start = pos_;
            while (pos_ < in_.size() && !std::isspace(static_cast<unsigned char>(in_[pos_])) && in_[pos_] != '>') ++pos_;
            value = decodeText(in_.substr(start, pos_ - start));
          }
        }
        el.attrs[attr] = std::move(value);
      }
      open.back()->children.push_back(std::move(el));
      if (!selfClosed && !isVoid(name)) open.push_back(&open.back()->children.back());
    }
    // Elements left open at the end close there.
    return root;
  }

 private:
  std::string_view readName() {
    const size_t start = pos_;
    while (pos_ < in_.size() && nameChar(in_[pos_])) ++pos_;
    return in_.substr(start, pos_ - start);
  }
  void skipSpace() {
    while (pos_ < in_.size() && std::isspace(static_cast<unsigned char>(in_[pos_]))) ++pos_;
  }

  std::string_view in_;
  size_t pos_ = 0;
};

// Every run of white space as one blank.
std::string collapse(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool inSpace = false;
  for (size_t i = 0; i < s.size();) {
    const base::Rune r = base::decodeRune(s, i);
    if (base::isSpace(r.cp)) {
      if (!inSpace) out.push_back(' ');
      inSpace = true;
    } else {
      out.append(s.substr(i, static_cast<size_t>(r.width)));
      inSpace = false;
    }
    i += static_cast<size_t>(r.width);
  }
  return out;
}

std::string trimmedText(std::string_view s) { return std::string(base::trimSpace(s)); }

bool skipNode(const MdNode& n) {
  if (n.tag.empty()) return false;
  static constexpr std::string_view kSkipped[] = {"svg", "style", "video", "button", "script", "source", "noscript"};
  for (auto s : kSkipped) {
    if (n.tag == s) return true;
  }
  auto md = n.attrs.find("data-md");
  if (md != n.attrs.end() && md->second == "skip") return true;
  auto cls = n.attrs.find("class");
  return cls != n.attrs.end() && cls->second.find("contents") != std::string::npos;
}

std::string rawText(const MdNode& n) {
  if (n.tag.empty()) return n.text;
  std::string out;
  for (const auto& c : n.children) out += rawText(c);
  return out;
}

class Renderer {
 public:
  Renderer(std::string_view base, std::string_view page, std::string description)
      : base_(base), page_(page), description_(std::move(description)) {}

  void blocks(const MdNode& node) {
    for (const MdNode& c : node.children) {
      if (skipNode(c)) continue;
      const std::string& t = c.tag;
      if (t.empty()) {
        pending_ += c.text;
      } else if (t == "p") {
        flush();
        block(inline_(c));
      } else if (t.size() == 2 && t[0] == 'h' && t[1] >= '1' && t[1] <= '4') {
        flush();
        std::string text = inline_(c);
        if (t == "h1" && text.find("Vaskel") == std::string::npos) text = "Vaskel: " + text;
        block(std::string(static_cast<size_t>(t[1] - '0'), '#') + " " + text);
        if (t == "h1" && !description_.empty()) block("> " + description_);
      } else if (t == "ul" || t == "ol") {
        flush();
        if (std::string label = c.attr("aria-label"); !label.empty()) block(label + ":");
        list(c);
      } else if (t == "dl") {
        flush();
        definitions(c);
      } else if (t == "nav") {
        flush();
        navigation(c);
      } else if (t == "pre") {
        flush();
        std::string code = rawText(c);
        while (code.starts_with('\n')) code.erase(0, 1);
        while (code.ends_with('\n')) code.pop_back();
        block("```\n" + code + "\n```");
      } else if (t == "table") {
        flush();
        table(c);
      } else if (t == "summary") {
        flush();
        block("**" + inline_(c) + "**");
      } else if (t == "blockquote") {
        flush();
        block("> " + inline_(c));
      } else if (t == "a" || t == "b" || t == "i" || t == "em" || t == "br" || t == "img" || t == "code" ||
                 t == "span" || t == "strong") {
        MdNode wrapper;
        wrapper.tag = "span";
        wrapper.children.push_back(c);
        pending_ += inline_(wrapper);
      } else {
        flush();
        blocks(c);
        flush();
      }
    }
  }

  void flush() {
    block(collapse(pending_));
    pending_.clear();
  }

  std::string finish() {
    flush();
    return out_;
  }

 private:
  void block(std::string_view t) {
    const std::string_view kept = base::trimSpace(t);
    if (kept.empty()) return;
    out_.append(kept);
    out_ += "\n\n";
  }

  std::string inline_(const MdNode& node) {
    std::string out;
    for (const MdNode& c : node.children) {
      if (skipNode(c)) continue;
      const std::string& t = c.tag;
      if (t.empty()) {
        out += c.text;
      } else if (t == "a") {
        const std::string text = inline_(c);
        if (!text.empty()) out += "[" + text + "](" + link(c.attr("href")) + ")";
      } else if (t == "b" || t == "strong") {
        out += "**" + inline_(c) + "**";
      } else if (t == "i" || t == "em") {
        out += "*" + inline_(c) + "*";
      } else if (t == "code") {
        out += "`" + trimmedText(rawText(c)) + "`";
      } else if (t == "img") {
        out += c.attr("alt");
      } else if (t == "br") {
        out += " ";
      } else if (t == "p" || t == "li" || t == "div") {
        out += " " + inline_(c) + " ";
      } else {
        out += inline_(c);
      }
    }
    return trimmedText(collapse(out));
  }

  std::string link(const std::string& href) const {
    if (href.starts_with("#")) {
      std::string page(page_);
      while (page.ends_with('/')) page.pop_back();
      return base_ + page + href;
    }
    if (href.starts_with("/")) return base_ + href;
    return href;
  }

  void list(const MdNode& node) {
    std::string lines;
    int n = 0;
    for (const MdNode& li : node.children) {
      if (li.tag != "li") continue;
      ++n;
      lines += (node.tag == "ol" ? std::to_string(n) + ". " : std::string("- ")) + inline_(li) + "\n";
    }
    block(lines);
  }

  void definitions(const MdNode& node) {
    std::string lines;
    for (const MdNode& c : node.children) {
      if (c.tag == "dt") lines += "- **" + inline_(c) + "**";
      if (c.tag == "dd") lines += ": " + inline_(c) + "\n";
    }
    block(lines);
  }

  void navigation(const MdNode& node) {
    std::string lines;
    for (const MdNode& a : node.children) {
      if (a.tag != "a") continue;
      const MdNode* strong = nullptr;
      const MdNode* span = nullptr;
      for (const MdNode& c : a.children) {
        if (c.tag == "strong") strong = &c;
        if (c.tag == "span") span = &c;
      }
      lines += "- [" + inline_(strong != nullptr ? *strong : a) + "](" + link(a.attr("href")) + ")" +
               (span != nullptr ? ": " + inline_(*span) : std::string()) + "\n";
    }
    block(lines);
  }

  static void rows(const MdNode& node, std::vector<const MdNode*>& out) {
    for (const MdNode& c : node.children) {
      if (c.tag == "tr") out.push_back(&c);
      if (c.tag == "thead" || c.tag == "tbody") rows(c, out);
    }
  }

  void table(const MdNode& node) {
    std::vector<const MdNode*> trs;
    rows(node, trs);
    std::string lines;
    for (size_t i = 0; i < trs.size(); ++i) {
      std::vector<std::string> cells;
      for (const MdNode& c : trs[i]->children) {
        if (c.tag != "td" && c.tag != "th") continue;
        std::string cell = inline_(c);
        std::string escaped;
        for (char ch : cell) {
          if (ch == '|') escaped += '\\';
          escaped += ch;
        }
        cells.push_back(std::move(escaped));
      }
      lines += "| ";
      for (size_t k = 0; k < cells.size(); ++k) lines += (k ? " | " : "") + cells[k];
      lines += " |\n";
      if (i == 0) {
        lines += "|";
        for (size_t k = 0; k < cells.size(); ++k) lines += " --- |";
        lines += "\n";
      }
    }
    block(lines);
  }

  std::string base_;
  std::string_view page_;
  std::string description_;
  std::string out_;
  std::string pending_;
};

}  // namespace

std::string MdNode::attr(std::string_view name) const {
  auto it = attrs.find(std::string(name));
  return it == attrs.end() ? std::string() : it->second;
}

std::string aiAgentName(std::string_view userAgent) {
  if (userAgent.empty()) return "";
  const std::string ua = base::toLower(userAgent);
  for (const auto& [fragment, name] : kAIAgents) {
    if (ua.find(fragment) != std::string::npos) return std::string(name);
  }
  return "";
}

bool wantsMarkdown(const base::http::Request& r) {
  const std::string accept = base::toLower(r.headers.view("Accept"));
  const size_t md = accept.find("text/markdown");
  if (md != std::string::npos) {
    const size_t html = accept.find("text/html");
    if (html == std::string::npos || md < html) return true;
  }
  return !aiAgentName(r.headers.view("User-Agent")).empty();
}

base::Result<MdNode> parseHTML(std::string_view html) { return Reader(html).parse(); }

std::string htmlUnescape(std::string_view text) {
  auto root = parseHTML("<x>" + std::string(text) + "</x>");
  if (!root) return "";
  return rawText(*root);
}

base::Result<std::string> htmlToMarkdown(std::string_view html, std::string_view baseURL, std::string_view page) {
  static const RE2 kMain("(?s)(<main[^>]*>.*</main>)");
  static const RE2 kDescription("<meta name=\"description\" content=\"([^\"]*)\"");
  static const RE2 kBlankLines("\n{3,}");
  std::string main;
  RE2::PartialMatch(html, kMain, &main);
  auto root = parseHTML(main);
  if (!root) return root.error();
  std::string description;
  if (RE2::PartialMatch(html, kDescription, &description)) description = htmlUnescape(description);

  Renderer out(baseURL, page, description);
  out.blocks(*root);
  std::string text = out.finish();
  RE2::GlobalReplace(&text, kBlankLines, "\n\n");
  text = trimmedText(text);
  text += "\n\n---\n\nVaskel: ";
  bool first = true;
  for (const auto& [label, path] : kFooter) {
    if (!first) text += " \u00b7 ";
    first = false;
    text += "[" + std::string(label) + "](" + std::string(baseURL) + std::string(path) + ")";
  }
  text += "\n";
  return text;
}

}  // namespace vask::relay
