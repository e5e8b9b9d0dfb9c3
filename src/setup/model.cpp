/*
 * Holds the state of the setup screen and keeps slow work away from it. SetupModel changes its
 * fields and tells its observers; SystemServices runs previews and installs on threads of its own;
 * their callbacks post closures to the dispatcher, which apply the results to the model. The
 * model's fields have no lock, so they belong to the thread that runs the dispatcher. The
 * dispatcher and services are held by reference and must outlive the model and its unfinished
 * work.
 */
#include "setup/model.hpp"

#include <thread>

#include "base/text.hpp"
#include "setup/text.hpp"

namespace vask::setup {

void QueueDispatcher::post(std::function<void()> work) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(work));
  }
  // Notified after the lock is released, so a woken waiter does not run straight into a held
  // mutex.
  cv_.notify_all();
}

size_t QueueDispatcher::runPending() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mu_);
    // Takes the whole queue at once and runs it unlocked, so work may post more without a
    // deadlock. Anything posted meanwhile waits for the next call and is not in the returned
    // count.
    batch.swap(queue_);
  }
  for (auto& work : batch) work();
  return batch.size();
}

size_t QueueDispatcher::runFor(std::chrono::milliseconds wait) {
  {
    std::unique_lock lock(mu_);
    // The condition is tested before sleeping, so work posted earlier is not missed. The lock ends
    // with this block because runPending() takes the same mutex. After a timeout with nothing
    // queued the result is 0.
    cv_.wait_for(lock, wait, [&] { return !queue_.empty(); });
  }
  return runPending();
}

std::string SystemServices::baseURL() { return setup::baseURL(); }

SystemServices::~SystemServices() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  // Waits for running work, so a destructor call during an install can last until that install
  // ends. Destroying a thread that was not joined would end the program.
  for (auto& t : threads) t.join();
}

void SystemServices::fetchPreview(std::string token, std::function<void(PreviewOutcome)> done) {
  std::lock_guard lock(mu_);
  // done runs on the new thread, so a callback that touches the model has to go through the
  // dispatcher.
  threads_.emplace_back([token = std::move(token), done = std::move(done)] { done(fetchInvitePreview(token)); });
}

void SystemServices::install(std::string name, std::optional<Invite> invite, OnLine onLine,
                             std::function<void(InstallOutcome)> done) {
  std::lock_guard lock(mu_);
  // The time limit is copied into the closure, so the thread does not read this object's field.
  threads_.emplace_back([name = std::move(name), invite = std::move(invite), onLine = std::move(onLine),
                         done = std::move(done), limit = timeLimit_] { done(Installer::run(name, invite, onLine, limit)); });
}

// alive_ ends with the model, and closures holding a weak pointer to it then do nothing. Locking
// it keeps just the stored pointer alive, not the model, so destroy the model on the thread that
// runs the dispatcher.
SetupModel::SetupModel(Dispatcher& dispatcher, Services& services)
    : dispatcher_(dispatcher), services_(services), alive_(std::make_shared<SetupModel*>(this)) {}

SetupModel::~SetupModel() = default;

void SetupModel::observe(std::function<void()> observer) { observers_.push_back(std::move(observer)); }

void SetupModel::changed() {
  // An observer must not call observe() from here, as that could move the vector during the loop.
  for (const auto& observer : observers_) observer();
}

void SetupModel::setPhase(Phase phase) {
  phase_ = std::move(phase);
  changed();
}

void SetupModel::setName(std::string name) {
  name_ = std::move(name);
  changed();
}

void SetupModel::setInviteLink(std::string link) {
  inviteLink_ = std::move(link);
  changed();
}

void SetupModel::openInviteField() {
  showInviteField_ = true;
  changed();
}

void SetupModel::dropInvite() {
  invite_.reset();
  inviteProblem_.reset();
  changed();
}

void SetupModel::tryAgain() { setPhase(Form{}); }

bool SetupModel::canConnect() const {
  // A name sent with the invite is enough, whatever the name field holds.
  if (invite_ && invite_->intendedName) return true;
  const std::string_view trimmed = base::trimSpace(name_);
  return !trimmed.empty() && graphemeCount(trimmed) <= kMaxNameLength;
}

void SetupModel::handleInviteLink(std::string_view text) {
  const std::optional<std::string> token = inviteToken(text);
  if (!token) {
    inviteProblem_ = "That is not a Vaskel invite link. It looks like " + services_.baseURL() + "/join/\u2026";
    changed();
    return;
  }
  // During an install a valid link is ignored, whereas a malformed one has already been reported
  // above.
  if (phaseKind() == PhaseKind::Working) return;
  inviteProblem_.reset();
  checkingInvite_ = true;
  phase_ = Form{};
  changed();
  std::weak_ptr<SetupModel*> alive = alive_;
  // Taken as a direct reference because the callback may run after the model is gone, when
  // dispatcher_ could not be read.
  Dispatcher& dispatcher = dispatcher_;
  services_.fetchPreview(*token, [alive, &dispatcher](PreviewOutcome outcome) {
    dispatcher.post([alive, outcome = std::move(outcome)]() mutable {
      auto self = alive.lock();
      if (!self) return;
      SetupModel& m = **self;
      m.checkingInvite_ = false;
      if (auto* failure = std::get_if<InstallFailure>(&outcome)) {
        // An invite accepted earlier stays in place beside the new problem.
        m.inviteProblem_ = std::move(failure->message);
      } else {
        Invite& invite = std::get<Invite>(outcome);
        // Has to precede the move below, which empties the invite's fields.
        if (invite.intendedName) m.name_ = *invite.intendedName;
        m.invite_ = std::move(invite);
        m.showInviteField_ = false;
        m.inviteLink_.clear();
      }
      m.changed();
    });
  });
}

void SetupModel::connect() {
  if (!canConnect()) return;
  std::string name(base::trimSpace(name_));
  // Cleared before the phase changes, so observers do not see Working with the last attempt's
  // line.
  progressLine_.clear();
  setPhase(Working{});
  std::weak_ptr<SetupModel*> alive = alive_;
  Dispatcher& dispatcher = dispatcher_;
  // The invite is the one held when the install starts, as a task started
  // now would read it.
  dispatcher_.post([alive, &dispatcher, name = std::move(name)]() mutable {
    auto self = alive.lock();
    if (!self) return;
    SetupModel& m = **self;
    // Shared ownership lets the install go on storing lines after the model is destroyed.
    std::shared_ptr<Lines> lines = m.lines_;
    auto onLine = [alive, lines, &dispatcher](const std::string& line) {
      {
        std::lock_guard lock(lines->mu);
        // If A, B and C arrive before the post runs, A posts and the others just overwrite. The
        // post then takes C and leaves the slot empty, so the next line posts again.
        const bool posted = lines->latest.has_value();
        lines->latest = line;
        // Only the last line shows: one post carries whatever is latest when it runs.
        if (posted) return;
      }
      dispatcher.post([alive, lines] {
        std::optional<std::string> latest;
        {
          std::lock_guard lock(lines->mu);
          latest.swap(lines->latest);
        }
        auto self = alive.lock();
        if (!self || !latest) return;
        (*self)->progressLine_ = std::move(*latest);
        (*self)->changed();
      });
    };
    m.services_.install(std::move(name), m.invite_, std::move(onLine), [alive, &dispatcher](InstallOutcome outcome) {
      dispatcher.post([alive, outcome = std::move(outcome)]() mutable {
        auto self = alive.lock();
        if (!self) return;
        if (auto* result = std::get_if<InstallResult>(&outcome)) {
          (*self)->setPhase(std::move(*result));
        } else {
          (*self)->setPhase(std::get<InstallFailure>(std::move(outcome)));
        }
      });
    });
  });
}

}  // namespace vask::setup
