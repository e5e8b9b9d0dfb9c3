// Feedback from signed-in agents: naming the project and the text a note
// becomes.

#include <gtest/gtest.h>

#include "relay/projects/agent_feedback.hpp"
#include "relay/projects/projects.hpp"
#include "relay/testing/notes_fixture.hpp"

namespace vask::relay {
namespace {

using testing::errorOf;
using testing::kStart;

// Used both in the configuration and as the key of prj_service; the two must match for that
// project to count as the service's own.
const std::string kServiceKey = "vask_pk_servicekeyservicekeyserv";

// Tavo reaches Marlo; Pax is a stranger who runs the service's own project.
struct FeedbackProjects : testing::NotesFixture {
  void SetUp() override {
    config::Config cfg;
    cfg.feedbackKey = kServiceKey;
    start(cfg);
    update([&](model::State& st) {
      person(st, "usr_pax", "pax", "Pax Lindqvist");
      // This name and "corvane!" below differ only in case and punctuation, so one reference
      // matches both and must come out as ambiguous.
      project(st, "prj_corvane", "usr_tavo", "Corvane", "vask_pk_corvanecorvanecorvanecorv");
      project(st, "prj_marlos", "usr_marlo", "corvane!", "vask_pk_marlosmarlosmarlosmarlos");
      // Pax is out of Tavo's reach, so this project can be found by its key but not by its id or
      // name.
      project(st, "prj_hidden", "usr_pax", "Hidden Tool", "vask_pk_hiddenhiddenhiddenhidden");
      project(st, "prj_service", "usr_pax", "Vaskel", kServiceKey);
      // Names without letters or digits; they must not all match one another.
      project(st, "prj_stars", "usr_tavo", "★★", "vask_pk_starsstarsstarsstarsstars");
      project(st, "prj_moon", "usr_marlo", "☾", "vask_pk_moonmoonmoonmoonmoonmoonm");
    });
  }
  static void project(model::State& st, const std::string& id, const std::string& owner, const std::string& name,
                      const std::string& key) {
    model::Project& p = st.projects[id];
    p.id = id;
    p.ownerUserId = owner;
    p.name = name;
    p.publishableKey = key;
    // Resolving a reference does not look at this; the intake is what refuses a paused project.
    p.enabled = true;
  }
  // Resolves as Tavo and folds both outcomes into one string, the project id or the error text, so
  // a single table can hold hits and refusals.
  std::string resolve(const std::string& ref) {
    std::string out;
    (void)server->store().View([&](const model::State& st) -> Error {
      // The method needs the locked state, hence the call inside a View.
      auto p = server->projects().resolveFeedbackProjectLocked(st, st.users.at("usr_tavo"), ref);
      out = p ? p->id : errorOf(p.error());
      return {};
    });
    return out;
  }
};

TEST_F(FeedbackProjects, AReferenceNamesOnlyAProjectTheSenderCouldKnow) {
  const std::string noName =
      " among your own projects and those of people you are connected with. Use the project's publishable key "
      "(vask_pk_...) or id (prj_...); the product usually shows its key in its feedback link or script tag.";
  struct Case {
    const char* ref;
    std::string want;
  } cases[] = {
      {" vask_pk_hiddenhiddenhiddenhidden ", "prj_hidden"},  // a publishable key is public
      {"vask_pk_nothing",
       "404 project_not_found: No project has this publishable key. Ask the people who run it for the current one."},
      {"prj_corvane", "prj_corvane"},
      {"prj_marlos", "prj_marlos"},
      {"prj_service", "prj_service"},
      {"prj_hidden", "404 project_not_found: No project with that id."},  // a stranger's id is no way in
      {"prj_nothing", "404 project_not_found: No project with that id."},
      {"Hidden Tool", "404 project_not_found: No project named \"Hidden Tool\"" + noName},
      {"CORVANE", "400 project_ambiguous: Several projects are named \"CORVANE\": prj_corvane (tavo), prj_marlos "
                  "(marlo). Use the id."},
      {"vask", "prj_service"},
      {"Vask Dev", "prj_service"},
      {"vask-dev", "prj_service"},
      {"Vaskel", "prj_service"},
      // No letters or digits: only the exact stored name, not every such name.
      {" ★★ ", "prj_stars"},
      {"☾", "prj_moon"},
      {"!!", "404 project_not_found: No project named \"!!\"" + noName},
  };
  // The reference is printed on failure to show which row broke.
  for (const auto& c : cases) EXPECT_EQ(resolve(c.ref), c.want) << c.ref;
}

TEST(FeedbackText, NoteBecomesOnePlainText) {
  sendMessageRequest note;
  note.body = "  Export hangs on large files.  ";
  note.context.summary = " Export stalls ";
  // Only blank entries: the heading is still expected, with no bullets under it.
  note.context.facts = {" ", ""};
  // The blank second entry must not leave an empty bullet.
  note.context.risks = {"data loss", "  "};
  // Only the path and the description reach the text; "abc" and "diff" must not appear in it.
  note.context.files = {{"src/export.cpp", "the loop", "abc", "diff"}, {"README.md", "", "", ""}};
  note.context.proposedNextStep = "  stream it ";
  note.context.sourceRef = "main@1a2b";
  EXPECT_EQ(feedbackTextFromNote(note),
            "Export hangs on large files.\n\nSummary: Export stalls\n\nFacts:\n\nRisks:\n- data loss\n\nFiles:\n- "
            "src/export.cpp: the loop\n- README.md\n\nProposed next step: stream it\n\nSource: main@1a2b");
  // With no body the first section would begin with two line breaks, and the expected text has
  // none.
  sendMessageRequest bare;
  bare.context.summary = "Only a summary";
  EXPECT_EQ(feedbackTextFromNote(bare), "Summary: Only a summary");
}

}  // namespace
}  // namespace vask::relay
