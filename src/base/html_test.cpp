/*
 * Tests the HTML escaper and the template renderer on small inline templates, first for exact
 * output and then for refusals. Each rendering test builds its own data and runs a table of
 * templates against it, which works because rendering only reads that data.
 */
#include "base/html.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vask::base::html {
namespace {

TEST(Html, EscapeCoversTextAndQuotedAttributes) {
  EXPECT_EQ(escape("<a href=\"x\" title='y'>&</a>"), "&lt;a href=&#34;x&#34; title=&#39;y&#39;&gt;&amp;&lt;/a&gt;");
  EXPECT_EQ(escape("Café"), "Café");
}

TEST(Html, RenderEscapesEachValueByItsContext) {
  Scope page;
  // Key holds characters that would end or split a URL path segment, and Empty is a text used as a
  // condition.
  page.text = {{"Name", "<b>\"Corvane\"</b>"}, {"Key", "a/b?c#d e"}, {"Empty", ""}};
  page.flags = {{"Sent", true}, {"Paused", false}};
  Scope bug, idea;
  bug.text = {{"Value", "bug"}, {"Label", "Broken & <bad>"}};
  bug.flags = {{"Selected", true}};
  idea.text = {{"Value", "idea"}, {"Label", "An idea"}};
  idea.flags = {{"Selected", false}};
  // The items are copied into the list here, so they must be filled before this line. Neither has
  // a Name, so printing it inside the loop exercises the outward lookup.
  page.lists = {{"Kinds", {bug, idea}}};

  struct Case {
    const char* tpl;
    const char* want;
  };
  const Case cases[] = {
      {"<h1>{{Name}}</h1>", "<h1>&lt;b&gt;&#34;Corvane&#34;&lt;/b&gt;</h1>"},
      {"<a href=\"/f/{{Key|path}}\">", "<a href=\"/f/a%2Fb%3Fc%23d%20e\">"},
      {"{{#Sent}}sent{{/Sent}}{{^Sent}}form{{/Sent}}", "sent"},
      {"{{#Paused}}paused{{/Paused}}{{^Paused}}open{{/Paused}}", "open"},
      {"{{#Empty}}x{{/Empty}}{{^Empty}}none{{/Empty}}", "none"},
      {"{{#Kinds}}<option value=\"{{Value}}\"{{#Selected}} selected{{/Selected}}>{{Label}}|{{Name}}</option>{{/Kinds}}",
       "<option value=\"bug\" selected>Broken &amp; &lt;bad&gt;|&lt;b&gt;&#34;Corvane&#34;&lt;/b&gt;</option>"
       "<option value=\"idea\">An idea|&lt;b&gt;&#34;Corvane&#34;&lt;/b&gt;</option>"},
  };
  for (const auto& c : cases) {
    auto out = render(c.tpl, page);
    // An ASSERT rather than an EXPECT, because the next line reads the result's value.
    ASSERT_TRUE(out) << c.tpl << ": " << out.error().message();
    EXPECT_EQ(*out, c.want) << c.tpl;
  }
}

TEST(Html, RenderRefusesWhatTheDataCannotFill) {
  Scope page;
  // Name exists, so "{{Name|upper}}" can fail only for its filter and "{{Name" only for its
  // missing braces.
  page.text = {{"Name", "x"}};
  page.flags = {{"Sent", false}};
  // A section that renders nothing still has its tags checked.
  for (const char* tpl : {"{{Missing}}", "{{Name|upper}}", "{{#Sent}}{{Missing}}{{/Sent}}", "{{#Sent}}open",
                          "{{#Sent}}{{/Paused}}", "{{Name", "{{}}"}) {
    EXPECT_FALSE(render(tpl, page)) << tpl;
  }
}

}  // namespace
}  // namespace vask::base::html
