#include "setup/model.hpp"

#include <gtest/gtest.h>

#include "setup/texts.hpp"

namespace vask::setup {
namespace {

// The window names the machine it runs on, and the Claude app only where
// the install script connects it.
#if defined(__APPLE__)
constexpr const char* kConnects =
    "This connects the AI on this Mac: Claude Code, Codex, Cursor, Gemini CLI and the Claude app.";
constexpr const char* kSetsUp =
    "This sets up the AI on this Mac (Claude Code, Codex, Cursor, Gemini CLI and the Claude app) and ";
#else
constexpr const char* kConnects = "This connects the AI on this computer: Claude Code, Codex, Cursor and Gemini CLI.";
constexpr const char* kSetsUp = "This sets up the AI on this computer (Claude Code, Codex, Cursor and Gemini CLI) and ";
#endif

// Services whose answers the test gives by hand.
class FakeServices : public Services {
 public:
  std::string baseURL() override { return "https://relay.example"; }
  void fetchPreview(std::string token, std::function<void(PreviewOutcome)> done) override {
    tokens.push_back(std::move(token));
    previews.push_back(std::move(done));
  }
  void install(std::string name, std::optional<Invite> invite, OnLine onLine,
               std::function<void(InstallOutcome)> done) override {
    names.push_back(std::move(name));
    invites.push_back(std::move(invite));
    lines = std::move(onLine);
    installs.push_back(std::move(done));
  }
  std::vector<std::string> tokens, names;
  std::vector<std::optional<Invite>> invites;
  std::vector<std::function<void(PreviewOutcome)>> previews;
  std::vector<std::function<void(InstallOutcome)>> installs;
  OnLine lines;
};

class ModelTest : public ::testing::Test {
 protected:
  ModelTest() { setBaseSettingReader([] { return std::string("https://relay.example"); }); }
  ~ModelTest() override { setBaseSettingReader({}); }
  QueueDispatcher dispatcher;
  FakeServices services;
  SetupModel model{dispatcher, services};
  static constexpr const char* kLink = "vaskdev://join/vask_inv_abcdefgh12";
};

TEST_F(ModelTest, NameLimits) {
  const std::string accent = "e\u0301", zwj = "\U0001F469\u200D\U0001F4BB";
  struct Case {
    std::string name;
    bool ok;
  };
  std::string eighty;
  for (int i = 0; i < 40; ++i) eighty += accent + zwj;
  const std::vector<Case> cases = {{eighty, true}, {eighty + "x", false}, {" \n\t ", false}, {"", false},
                                   {"  " + eighty + "\n", true}, {std::string(81, 'a'), false}};
  for (const auto& c : cases) {
    model.setName(c.name);
    EXPECT_EQ(model.canConnect(), c.ok) << c.name;
  }
}

TEST_F(ModelTest, PhaseTableOnAManualDispatcher) {
  model.setName(" Marlo ");
  model.connect();
  EXPECT_EQ(model.phaseKind(), SetupModel::PhaseKind::Working);
  dispatcher.runPending();
  ASSERT_EQ(services.names.size(), 1u);
  EXPECT_EQ(services.names[0], "Marlo");
  EXPECT_EQ(model.name(), " Marlo ");

  // Lines coalesce: only the latest is shown.
  services.lines("one");
  services.lines("two");
  EXPECT_EQ(dispatcher.runPending(), 1u);
  EXPECT_EQ(model.progressLine(), "two");

  // A link while working: a valid one changes nothing, an invalid one is kept.
  model.handleInviteLink(kLink);
  EXPECT_TRUE(services.tokens.empty());
  model.handleInviteLink("hello");
  EXPECT_EQ(model.inviteProblem(), "That is not a Vaskel invite link. It looks like https://relay.example/join/\u2026");

  services.installs[0](InstallFailure{"Nope.", "out"});
  dispatcher.runPending();
  EXPECT_EQ(model.phaseKind(), SetupModel::PhaseKind::Failed);
  EXPECT_EQ(model.progressLine(), "two");
  model.tryAgain();
  EXPECT_EQ(model.phaseKind(), SetupModel::PhaseKind::Form);
  model.connect();
  EXPECT_EQ(model.progressLine(), "");
  dispatcher.runPending();
  services.installs[1](InstallResult{"You're on Vaskel as marlo.", {"Codex"}, false, std::nullopt, {}, "out"});
  dispatcher.runPending();
  EXPECT_EQ(model.phaseKind(), SetupModel::PhaseKind::Done);

  // A valid link on the result brings the form back while it is read.
  model.handleInviteLink(kLink);
  EXPECT_EQ(model.phaseKind(), SetupModel::PhaseKind::Form);
  EXPECT_TRUE(model.checkingInvite());
  EXPECT_FALSE(model.inviteProblem());
}

TEST_F(ModelTest, PreviewsSetTheInviteAndKeepItOnFailure) {
  model.openInviteField();
  model.setInviteLink(kLink);
  model.setName("Typed");
  model.handleInviteLink(kLink);
  ASSERT_EQ(services.tokens.size(), 1u);
  EXPECT_EQ(services.tokens[0], "vask_inv_abcdefgh12");
  // Connect while the preview is under way: the install gets no invite.
  model.connect();
  dispatcher.runPending();
  EXPECT_FALSE(services.invites.back().has_value());

  services.previews[0](Invite{"vask_inv_abcdefgh12", "Tavo", "Hollin", "  Marlo  ", true});
  dispatcher.runPending();
  EXPECT_FALSE(model.checkingInvite());
  ASSERT_TRUE(model.invite());
  EXPECT_EQ(model.name(), "  Marlo  ");
  EXPECT_EQ(model.inviteLink(), "");
  EXPECT_FALSE(model.showInviteField());
  EXPECT_EQ(model.phaseKind(), SetupModel::PhaseKind::Working);  // the running install keeps going
  EXPECT_EQ(title(model.invite()), "Join Hollin on Vaskel");
  EXPECT_EQ(intro(model.invite()),
            std::string(kSetsUp) +
                "puts you in Hollin, where Tavo\u2019s agent and your colleagues\u2019 can reach yours. Tavo already "
                "sent you a note; it will be waiting.");

  services.installs[0](InstallFailure{"x", ""});
  dispatcher.runPending();
  model.tryAgain();
  model.handleInviteLink(kLink);
  services.previews[1](InstallFailure{"This invite link has expired.", "body"});
  dispatcher.runPending();
  EXPECT_EQ(model.inviteProblem(), "This invite link has expired.");
  ASSERT_TRUE(model.invite());  // the earlier invite stays in force
  model.setName("");
  EXPECT_TRUE(model.canConnect());  // the intended name decides
  model.dropInvite();
  EXPECT_FALSE(model.invite());
  EXPECT_FALSE(model.inviteProblem());
}

TEST_F(ModelTest, NothingLandsOnAModelThatIsGone) {
  auto m = std::make_unique<SetupModel>(dispatcher, services);
  m->setName("Marlo");
  m->connect();
  dispatcher.runPending();
  services.lines("late");
  m.reset();
  EXPECT_EQ(dispatcher.runPending(), 1u);  // runs and does nothing
}

TEST(Texts, TitlesIntrosAndNextSteps) {
  EXPECT_EQ(title(std::nullopt), "Connect your AI to Vaskel");
  EXPECT_EQ(intro(std::nullopt), kConnects);
  const Invite oneToOne{"t", "Tavo", std::nullopt, std::nullopt, false};
  EXPECT_EQ(title(oneToOne), "Tavo invited you to Vaskel");
  EXPECT_EQ(intro(oneToOne),
            std::string(kSetsUp) + "connects it to Tavo\u2019s agent.");
  InstallResult r;
  r.claudeAppConnected = true;
  EXPECT_EQ(nextSteps(r, false),
            (std::vector<std::string>{"Restart Claude: quit the Claude app and open it again, so it sees Vaskel.",
                                      "Start a new session in your AI and say \u201cinvite my boss\u201d."}));
  r.claudeAppConnected = false;
  EXPECT_EQ(nextSteps(r, true),
            (std::vector<std::string>{"Start a new session in your AI and say \u201ccheck vask\u201d."}));
}

}  // namespace
}  // namespace vask::setup
