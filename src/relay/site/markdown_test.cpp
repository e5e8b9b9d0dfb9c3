#include "relay/site/markdown.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "relay/site/site.hpp"
#include "relay/site/static_files.hpp"

namespace vask::relay {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kBase = "https://relay.example";
const std::string kFooter =
    "\n\n---\n\nVaskel: [Home](https://relay.example/) · [Docs](https://relay.example/docs) · "
    "[Feedback](https://relay.example/docs/feedback) · [Questions](https://relay.example/faq) · "
    "[Self-host](https://relay.example/self-host) · [Security](https://relay.example/security) · "
    "[Set up](https://relay.example/setup)\n";

TEST(WantsMarkdown, AcceptOrderAndKnownAgents) {
  struct Case {
    std::string accept, agent;
    bool want;
  };
  const std::vector<Case> cases = {
      {"text/markdown", "", true},
      {"text/html, text/markdown", "", false},
      {"text/markdown;q=0.1, text/html", "", true},
      {"TEXT/MARKDOWN", "", true},
      {"text/html", "Mozilla/5.0 (compatible; GPTBot/1.2)", true},
      {"text/html", "ClaudeBot", true},
      {"", "curl/8.5.0", false},
      {"*/*", "Mozilla/5.0", false},
  };
  for (const auto& c : cases) {
    base::http::Request r;
    if (!c.accept.empty()) r.headers.set("Accept", c.accept);
    if (!c.agent.empty()) r.headers.set("User-Agent", c.agent);
    EXPECT_EQ(wantsMarkdown(r), c.want) << c.accept << " / " << c.agent;
  }
  EXPECT_EQ(aiAgentName("x claude-user y"), "Claude-User");
  EXPECT_EQ(aiAgentName("Meta-ExternalFetcher/1.1"), "Meta-ExternalFetcher");
  EXPECT_EQ(aiAgentName(""), "");
}

TEST(HtmlToMarkdown, BlockAndInlineRules) {
  struct Case {
    std::string name, page, html, want;
  };
  const std::string desc = "<head><meta name=\"description\" content=\"Notes &amp; more\"></head>";
  const std::vector<Case> cases = {
      {"h1 prefixed, description quoted", "/docs", desc + "<main><h1>Docs</h1><p>Hi</p></main>",
       "# Vaskel: Docs\n\n> Notes & more\n\nHi"},
      {"h1 naming Vaskel kept", "/", "<main><h1>About Vaskel</h1><h2>Two</h2><h4>Four</h4></main>",
       "# About Vaskel\n\n## Two\n\n#### Four"},
      {"links", "/docs",
       "<main><p><a href=\"#setup\">Setup</a> <a href=\"/terms\">Terms</a> <a href=\"mailto:a@b.c\">Mail</a> "
       "<a href=\"/x\"><img alt=\"\"></a>end</p></main>",
       "[Setup](https://relay.example/docs#setup) [Terms](https://relay.example/terms) [Mail](mailto:a@b.c) end"},
      {"fragment on home", "/", "<main><p><a href=\"#setup\">Setup</a></p></main>",
       "[Setup](https://relay.example#setup)"},
      {"table with a pipe", "/",
       "<main><table><thead><tr><th>A</th><th>B</th></tr></thead><tbody><tr><td>x|y</td><td>z</td></tr></tbody>"
       "<tfoot><tr><td>no</td></tr></tfoot></table></main>",
       "| A | B |\n| --- | --- |\n| x\\|y | z |"},
      {"pre keeps lines, code collapses", "/",
       "<main><pre><code>\n  a\n    b\n</code></pre><p>Run <code>  x   y </code> now</p></main>",
       "```\n  a\n    b\n```\n\nRun `x y` now"},
      {"skips", "/",
       "<main><p data-md=\"skip\">gone</p><nav class=\"contents\"><a href=\"#a\">A</a></nav>"
       "<p>kept<button>no</button></p><script>x</script></main>",
       "kept"},
      {"ordered and nested lists", "/",
       "<main><ol aria-label=\"Steps\"><li>one</li><li>two <ul><li>deep</li></ul></li><li>three</li></ol></main>",
       "Steps:\n\n1. one\n2. two deep\n3. three"},
      {"definitions and emphasis", "/",
       "<main><dl><dt>Q</dt><dd>A <em>b</em> <strong> c </strong></dd></dl></main>", "- **Q**: A *b* **c**"},
      {"navigation list", "/",
       "<main><nav><a href=\"/docs\"><strong>Docs</strong><span>How to</span></a><a href=\"/faq\">FAQ</a>"
       "<div><a href=\"/x\">deep</a></div></nav></main>",
       "- [Docs](https://relay.example/docs): How to\n- [FAQ](https://relay.example/faq)"},
      {"loose text and inline elements gather into one block", "/",
       "<main><div>Some\n  text <a href=\"/a\">link</a>, <br>more&nbsp;&#160;here &unknown; &#x41;</div></main>",
       "Some text [link](https://relay.example/a), more here &unknown; A"},
      {"summary and blockquote", "/",
       "<main><details><summary>More</summary><blockquote><p>Quote</p></blockquote></details></main>",
       "**More**\n\n> Quote"},
      {"void elements and bare attributes", "/",
       "<main><p>a<br>b<img src=x alt=Pic>c<input disabled></p><hr><p>d</p></main>", "a bPicc\n\nd"},
      {"no main", "/", "<p>outside</p>", ""},
  };
  for (const auto& c : cases) {
    auto got = htmlToMarkdown(c.html, kBase, c.page);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want + kFooter) << c.name;
  }
  EXPECT_FALSE(htmlToMarkdown("<main><p>a</b></p></main>", kBase, "/"));
  EXPECT_FALSE(htmlToMarkdown("<main><p>1 < 2</p></main>", kBase, "/"));
}

TEST(HtmlToMarkdown, EveryPublicPageConverts) {
  for (const SitePath& p : publicPages()) {
    SCOPED_TRACE(std::string(p.path));
    std::string html = assemblePage(p.file);
    auto md = htmlToMarkdown(html, kBase, p.path);
    ASSERT_TRUE(md) << md.error().message();
    EXPECT_TRUE(md->starts_with("# ")) << *md;
    EXPECT_THAT(*md, Not(HasSubstr("](/")));
    EXPECT_THAT(*md, Not(HasSubstr("<")));
    EXPECT_TRUE(md->ends_with(kFooter));
  }
  EXPECT_EQ(htmlUnescape("a &lt;b&gt; &eacute; &zz;"), "a <b> é &zz;");
}

}  // namespace
}  // namespace vask::relay
