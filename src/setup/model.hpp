#pragma once
// The one state object of the setup window: what the person typed, what is
// known of the invite, the phase of the setup and the script's latest line.
// It lives on the main thread; work runs elsewhere and reports back through a
// Dispatcher, and every change is announced to the observers.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "setup/installer.hpp"
#include "setup/links.hpp"
#include "setup/result.hpp"

namespace vask::setup {

// Runs work on the main thread, in the order it was posted.
class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  // Callable from any thread.
  virtual void post(std::function<void()> work) = 0;
};

// The main thread's work as a queue that the thread drains itself: the
// headless driver's loop, and a manual dispatcher for tests.
class QueueDispatcher : public Dispatcher {
 public:
  void post(std::function<void()> work) override;
  // Runs what is queued now; the number of items run.
  size_t runPending();
  // Waits until work arrives or the time passes, then runs what is queued.
  size_t runFor(std::chrono::milliseconds wait);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
};

// What the model asks of the world; tests hand in fakes. Each call returns at
// once and answers through done, on any thread.
class Services {
 public:
  virtual ~Services() = default;
  virtual std::string baseURL() = 0;
  virtual void fetchPreview(std::string token, std::function<void(PreviewOutcome)> done) = 0;
  virtual void install(std::string name, std::optional<Invite> invite, OnLine onLine,
                       std::function<void(InstallOutcome)> done) = 0;
};

// The real services: the preview and the install each on a thread of their
// own, joined when the services end. (The window never ends them: it leaves
// a running install to finish in its own process group.)
class SystemServices : public Services {
 public:
  explicit SystemServices(std::chrono::milliseconds timeLimit = Installer::kTimeLimit) : timeLimit_(timeLimit) {}
  ~SystemServices() override;
  std::string baseURL() override;
  void fetchPreview(std::string token, std::function<void(PreviewOutcome)> done) override;
  void install(std::string name, std::optional<Invite> invite, OnLine onLine,
               std::function<void(InstallOutcome)> done) override;

 private:
  std::chrono::milliseconds timeLimit_;
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

class SetupModel {
 public:
  struct Form {};
  struct Working {};
  using Phase = std::variant<Form, Working, InstallResult, InstallFailure>;
  enum class PhaseKind { Form, Working, Done, Failed };

  SetupModel(Dispatcher& dispatcher, Services& services);
  ~SetupModel();
  SetupModel(const SetupModel&) = delete;
  SetupModel& operator=(const SetupModel&) = delete;

  // Called after every change.
  void observe(std::function<void()> observer);

  const std::string& name() const { return name_; }
  const Phase& phase() const { return phase_; }
  PhaseKind phaseKind() const { return static_cast<PhaseKind>(phase_.index()); }
  const std::string& progressLine() const { return progressLine_; }
  const std::optional<Invite>& invite() const { return invite_; }
  const std::string& inviteLink() const { return inviteLink_; }
  bool showInviteField() const { return showInviteField_; }
  const std::optional<std::string>& inviteProblem() const { return inviteProblem_; }
  bool checkingInvite() const { return checkingInvite_; }

  // The window's direct writes.
  void setName(std::string name);
  void setInviteLink(std::string link);
  void openInviteField();  // "Have an invite link?"
  void dropInvite();       // "Not your invite? Set up without it"
  void tryAgain();         // "Try again"

  // The server's base URL, read again on every use.
  std::string baseURL() const { return services_.baseURL(); }

  bool canConnect() const;
  void handleInviteLink(std::string_view text);
  void connect();

  static constexpr size_t kMaxNameLength = 80;

 private:
  void changed();
  void setPhase(Phase phase);

  Dispatcher& dispatcher_;
  Services& services_;
  std::vector<std::function<void()>> observers_;

  std::string name_;
  Phase phase_{Form{}};
  std::string progressLine_;
  std::optional<Invite> invite_;
  std::string inviteLink_;
  bool showInviteField_ = false;
  std::optional<std::string> inviteProblem_;
  bool checkingInvite_ = false;

  // Work that reports back holds this weakly, so nothing lands on a model
  // that is gone.
  struct Lines {
    std::mutex mu;
    std::optional<std::string> latest;  // posted but not yet shown
  };
  std::shared_ptr<SetupModel*> alive_;
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
};

}  // namespace vask::setup
