/*
 * Checks how a new account is validated and stored. The first two tests call the pure functions
 * with tables of input and expected output, and need no server. The last one drives
 * createPersonWithAgent through a relay fixture and then reads a snapshot, so it sees what the
 * transaction really kept. Its three calls run against the same state: a refused handle, a
 * refusing hook, and a success.
 */
#include <gtest/gtest.h>

#include "relay/people/names.hpp"
#include "relay/people/people.hpp"
#include "relay/server.hpp"
#include "relay/testing/relay_fixture.hpp"

namespace vask::relay {
namespace {

// A name ending in s, in either case, gets a bare apostrophe. Blank input comes back as it was,
// without a suffix.
TEST(Possessive, FirstWordOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"Tavo Reyes", "Tavo's"}, {"Chris", "Chris'"}, {"JAMES", "JAMES'"}, {"  Nia  Park ", "Nia's"}, {"", ""},
      {"   ", "   "},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(possessive(in), want) << '"' << in << '"';
}

// The accepted inputs show trimming, lower-casing and the defaults; the refused ones show which
// error wins.
TEST(ValidateNewPerson, CleansDefaultsAndRefusesInOrder) {
  auto ok = validateNewPerson(" Tavo Reyes ", " Marlo ", " Claude ", "");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->displayName, "Tavo Reyes");
  EXPECT_EQ(ok->handle, "marlo");
  EXPECT_EQ(ok->kind, "claude");
  EXPECT_EQ(ok->agentName, "Tavo's Claude");
  auto defaults = validateNewPerson("Chris", "  ", "", "");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->handle, "");
  EXPECT_EQ(defaults->kind, "codex");
  EXPECT_EQ(defaults->agentName, "Chris' Codex");

  struct Case {
    std::string name, handle, kind, agent, code;
  };
  // Some rows carry two faults to pin the order. The blank name with "copilot" must report the
  // name, and the overlong agent name with the handle "x" must report the length before the
  // handle.
  const Case refused[] = {
      {std::string(81, 'a'), "", "", "", "field_too_long"},
      {" \t", "", "copilot", "", "display_name_required"},
      {"Tavo", "", "copilot", "", "invalid_agent_kind"},
      {"Tavo", "x", "other", std::string(81, 'b'), "field_too_long"},
      {"Tavo", "x", "", "", "invalid_handle"},
      {"Tavo", "Admin", "", "", "handle_reserved"},
  };
  for (const auto& c : refused) {
    auto r = validateNewPerson(c.name, c.handle, c.kind, c.agent);
    ASSERT_FALSE(r) << c.code;
    EXPECT_EQ(base::asApiError(r.error())->code, c.code);
  }
}

TEST(CreatePerson, OneTransactionWithTheHook) {
  testing::RelayFixture f(base::Time::fromCivil(2027, 3, 1, 9), {});
  // Marlo is the one user at the start, which is why the count after the refused hook must still
  // be 1.
  f.update([](model::State& st) {
    st.users["usr_marlo"].id = "usr_marlo";
    st.users["usr_marlo"].handle = "marlo";
  });
  // "MARLO" is lower-cased before the lookup, so it collides with the stored "marlo". The empty
  // hook is skipped.
  auto taken = f.server->people().createPersonWithAgent("Marlo", "MARLO", "", "", {});
  ASSERT_FALSE(taken);
  EXPECT_EQ(base::asApiError(taken.error())->code, "handle_taken");

  // By the time this hook refuses, user, agent and session are already in the working state; the
  // snapshot must show none of them.
  auto refused = f.server->people().createPersonWithAgent("Nia", "", "", "", [](model::State&, base::Time, model::User&,
                                                                      model::Agent&) -> Error {
    return base::badRequest("invalid_invite", "no");
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(f.snapshot().users.size(), 1u);
  EXPECT_TRUE(f.snapshot().sessions.empty());

  // The hook sets a field through its reference, and the snapshot must contain it. With no handle
  // given, "Nia Park" yields "nia".
  auto made = f.server->people().createPersonWithAgent("Nia Park", "", "gemini", "", [](model::State&, base::Time,
                                                                                 model::User& u, model::Agent&) -> Error {
    u.signupSource = "open_signup";
    return {};
  });
  ASSERT_TRUE(made) << made.error().message();
  const base::JsonValue& v = *made;
  EXPECT_EQ(v.find("person")->find("handle")->text(), "nia");
  EXPECT_EQ(v.find("agent")->find("public_name")->text(), "Nia's Gemini");
  const model::State st = f.snapshot();
  const model::User& nia = st.users.at(v.find("person")->find("id")->text());
  EXPECT_EQ(nia.signupSource, "open_signup");
  EXPECT_EQ(nia.termsVersion, "2026-10-02");
  ASSERT_EQ(st.sessions.size(), 1u);
  EXPECT_EQ(st.sessions.begin()->second.via, "join");
  const model::Agent& agent = st.agents.begin()->second;
  EXPECT_EQ(agent.slug, "gemini");
  EXPECT_TRUE(agent.isDefault && agent.enabled);
  EXPECT_EQ(agent.visibility, "friends");
}

}  // namespace
}  // namespace vask::relay
