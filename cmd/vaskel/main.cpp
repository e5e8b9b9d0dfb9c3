// Vaskel: the setup window. One window; closing it ends the application, also
// while the script still runs. Invite links come from the system (a file-open
// event on macOS, the URL handler's argument on Linux, passed to a window
// that is already open over a local socket).

#include <unistd.h>

#include <QApplication>
#include <QFileOpenEvent>
#include <QLocalServer>
#include <QLocalSocket>
#include <QSettings>
#include <QTimer>

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include "base/flags.hpp"
#include "window.hpp"

namespace {

using namespace vask;

struct TestFlags {
  std::optional<std::string> typeName;
  bool pasteLink = false;
  bool pressConnect = false;
  QString screenshots;
  std::optional<std::string> link;  // an opened invite link
};

// Our own flags are taken out before Qt sees the arguments (Qt reads -name).
TestFlags takeFlags(int& argc, char** argv) {
  TestFlags flags;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--type-name" && i + 1 < argc) {
      flags.typeName = argv[++i];
    } else if (a == "--paste-link" && i + 1 < argc && std::string(argv[i + 1]) == "-") {
      flags.pasteLink = true;
      ++i;
    } else if (a == "--press-connect") {
      flags.pressConnect = true;
    } else if (a == "--screenshot" && i + 1 < argc) {
      flags.screenshots = QString::fromLocal8Bit(argv[++i]);
    } else if (a.rfind("vaskdev:", 0) == 0 || a.rfind("VASKDEV:", 0) == 0 || a.find("/join/") != std::string::npos) {
      flags.link = a;
      // The token is a secret: no process listing shows it once read.
      base::overwriteArgument(argv[i]);
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  argv[argc] = nullptr;
  return flags;
}

QString socketName() { return "vaskel-" + QString::number(::getuid()); }

// Hands the link to a window that is already open; true when one took it.
bool passToRunningWindow(const std::string& link) {
  QLocalSocket socket;
  socket.connectToServer(socketName());
  if (!socket.waitForConnected(500)) return false;
  socket.write(QByteArray::fromStdString(link));
  socket.waitForBytesWritten(1000);
  socket.disconnectFromServer();
  return true;
}

class OpenEvents : public QObject {
 public:
  explicit OpenEvents(setup::SetupModel& model) : model_(model) {}
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::FileOpen) {
      model_.handleInviteLink(static_cast<QFileOpenEvent*>(event)->url().toString().toStdString());
      return true;
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  setup::SetupModel& model_;
};

std::string readStdin() {
  std::string text;
  char buf[4096];
  while (text.size() < 64 * 1024) {
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  TestFlags flags = takeFlags(argc, argv);
  QApplication app(argc, argv);
  QApplication::setApplicationName("Vaskel");
  QApplication::setOrganizationName("Vaskel");
  QApplication::setQuitOnLastWindowClosed(true);
#if defined(Q_OS_MACOS)
  setup::setBaseSettingReader([] { return QSettings().value("base").toString().toStdString(); });
#endif
  if (flags.link && passToRunningWindow(*flags.link)) return 0;

  window::QtDispatcher dispatcher;
  setup::SystemServices services;
  setup::SetupModel model(dispatcher, services);
  OpenEvents openEvents(model);
  app.installEventFilter(&openEvents);

  QLocalServer server;
  QLocalServer::removeServer(socketName());
  server.setSocketOptions(QLocalServer::UserAccessOption);
  if (server.listen(socketName())) {
    QObject::connect(&server, &QLocalServer::newConnection, [&] {
      QLocalSocket* peer = server.nextPendingConnection();
      QObject::connect(peer, &QLocalSocket::disconnected, peer, [peer, &model] {
        model.handleInviteLink(peer->readAll().left(64 * 1024).toStdString());
        peer->deleteLater();
      });
    });
  }

  window::SetupWindow window(model);
  window.show();
  if (flags.link) model.handleInviteLink(*flags.link);
  if (flags.typeName && window.nameField()) {
    window.nameField()->setText(QString::fromStdString(*flags.typeName));
    model.setName(*flags.typeName);
  }
  if (flags.pasteLink) {
    const std::string link = readStdin();
    model.openInviteField();
    model.setInviteLink(link);
    model.handleInviteLink(link);
  }
  window.setScreenshotFolder(flags.screenshots);
  if (flags.pressConnect) {
    // As a person would: once the invite has been read, press Connect.
    auto* press = new QTimer(&app);
    QObject::connect(press, &QTimer::timeout, [&, press] {
      if (model.checkingInvite()) return;
      press->stop();
      if (QPushButton* b = window.button("Connect"); b != nullptr && b->isEnabled()) b->click();
    });
    press->start(50);
  }
  const int rc = app.exec();
  // An install may still run on its own thread, reporting to objects that
  // are about to go; the script itself runs on in its own process group.
  std::cout.flush();
  std::fflush(nullptr);
  ::_exit(rc);
}
