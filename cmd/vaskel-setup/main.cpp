// vaskel-setup: the setup window's flow without a window, for scripts and CI.
// It fills in the form from its flags, reads an invite link from standard
// input, connects, and ends with one JSON line saying where the setup stands.

#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "base/flags.hpp"
#include "base/record.hpp"
#include "base/text.hpp"
#include "setup/model.hpp"
#include "setup/texts.hpp"

namespace {

using namespace vask;
using namespace vask::setup;

constexpr size_t kMaxLinkBytes = 64 * 1024;

struct DoneLine {
  std::string phase = "done";
  std::string headline;
  std::vector<std::string> agents;
  bool claudeAppConnected = false;
  std::optional<std::string> connectorHint;
  std::vector<std::string> notes;
  std::vector<std::string> next;
  std::string output;
  static constexpr auto jsonFields() {
    return std::tuple{base::field("phase", &DoneLine::phase), base::field("headline", &DoneLine::headline),
                      base::field("agents", &DoneLine::agents),
                      base::field("claude_app_connected", &DoneLine::claudeAppConnected),
                      base::field("connector_hint", &DoneLine::connectorHint), base::field("notes", &DoneLine::notes),
                      base::field("next", &DoneLine::next), base::field("output", &DoneLine::output)};
  }
};

struct FailedLine {
  std::string phase = "failed";
  std::string message;
  std::string output;
  static constexpr auto jsonFields() {
    return std::tuple{base::field("phase", &FailedLine::phase), base::field("message", &FailedLine::message),
                      base::field("output", &FailedLine::output)};
  }
};

struct InviteView {
  std::string token;
  std::string inviter;
  std::optional<std::string> organization;
  std::optional<std::string> intendedName;
  bool hasFirstMessage = false;
  static constexpr auto jsonFields() {
    return std::tuple{base::field("token", &InviteView::token), base::field("inviter", &InviteView::inviter),
                      base::field("organization", &InviteView::organization),
                      base::field("intended_name", &InviteView::intendedName),
                      base::field("has_first_message", &InviteView::hasFirstMessage)};
  }
};

struct FormLine {
  std::string phase = "form";
  std::string name;
  bool canConnect = false;
  std::optional<InviteView> invite;
  std::optional<std::string> inviteProblem;
  std::string title;
  std::string intro;
  static constexpr auto jsonFields() {
    return std::tuple{base::field("phase", &FormLine::phase), base::field("name", &FormLine::name),
                      base::field("can_connect", &FormLine::canConnect), base::field("invite", &FormLine::invite),
                      base::field("invite_problem", &FormLine::inviteProblem), base::field("title", &FormLine::title),
                      base::field("intro", &FormLine::intro)};
  }
};

int finishForm(const SetupModel& model) {
  FormLine line;
  line.name = model.name();
  line.canConnect = model.canConnect();
  if (const auto& invite = model.invite()) {
    line.invite = InviteView{invite->token, invite->inviter, invite->organization, invite->intendedName,
                             invite->hasFirstMessage};
  }
  line.inviteProblem = model.inviteProblem();
  line.title = title(model.invite());
  line.intro = intro(model.invite());
  std::cout << base::toJson(line) << "\n";
  return 2;
}

std::string readLink() {
  std::string text;
  char buf[4096];
  while (text.size() < kMaxLinkBytes) {
    const ssize_t n = ::read(0, buf, std::min(sizeof buf, kMaxLinkBytes - text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  std::string name, link;
  bool noConnect = false;
  base::FlagSet flags("vaskel-setup");
  flags.stringFlag(&name, "name", "", "the name others will see");
  flags.stringFlag(&link, "link", "", "\"-\" to read an invite link from standard input");
  flags.boolFlag(&noConnect, "no-connect", false, "stop at the form");
  std::string err;
  switch (flags.parse(std::vector<std::string>(argv + 1, argv + argc), err)) {
    case base::FlagSet::Outcome::Help: std::cerr << err; return 0;
    case base::FlagSet::Outcome::Error: std::cerr << err; return 2;
    case base::FlagSet::Outcome::Ok: break;
  }
  if (flags.given("link") && link != "-") {
    // An invite token on a command line is visible to every process listing.
    std::cerr << "vaskel-setup: --link takes only \"-\": the link comes on standard input\n";
    return 2;
  }

  std::chrono::milliseconds timeLimit = Installer::kTimeLimit;
  if (const char* v = std::getenv("VASKEL_TEST_TIME_LIMIT_SECONDS"); v != nullptr) {
    if (auto n = base::parseWholeNumber(base::trimSpace(v)); n && *n > 0) timeLimit = std::chrono::seconds(*n);
  }

  QueueDispatcher dispatcher;
  SystemServices services(timeLimit);
  SetupModel model(dispatcher, services);
  std::string shown;
  model.observe([&] {
    if (model.progressLine() != shown) {
      shown = model.progressLine();
      if (!shown.empty()) std::cout << "progress: " << shown << std::endl;
    }
  });

  model.setName(name);
  if (link == "-") {
    model.handleInviteLink(readLink());
    while (model.checkingInvite()) dispatcher.runFor(std::chrono::milliseconds(200));
  }
  if (model.inviteProblem() || !model.canConnect() || noConnect) return finishForm(model);

  model.connect();
  while (model.phaseKind() == SetupModel::PhaseKind::Working) dispatcher.runFor(std::chrono::milliseconds(200));
  if (const auto* result = std::get_if<InstallResult>(&model.phase())) {
    DoneLine line;
    line.headline = result->headline;
    line.agents = result->agents;
    line.claudeAppConnected = result->claudeAppConnected;
    line.connectorHint = result->connectorHint;
    line.notes = result->notes;
    line.next = nextSteps(*result, model.invite().has_value());
    line.output = result->output;
    std::cout << base::toJson(line) << "\n";
    return 0;
  }
  const auto& failure = std::get<InstallFailure>(model.phase());
  std::cout << base::toJson(FailedLine{"failed", failure.message, failure.output}) << "\n";
  return 1;
}
