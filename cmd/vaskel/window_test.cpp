#include "window.hpp"

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace vask::window {
namespace {

using setup::Invite;
using setup::SetupModel;
using Kind = SetupModel::PhaseKind;

class FakeServices : public setup::Services {
 public:
  std::string baseURL() override { return "https://relay.example"; }
  void fetchPreview(std::string, std::function<void(setup::PreviewOutcome)> done) override {
    previews.push_back(std::move(done));
  }
  void install(std::string name, std::optional<Invite>, setup::OnLine onLine,
               std::function<void(setup::InstallOutcome)> done) override {
    names.push_back(std::move(name));
    lines = std::move(onLine);
    installs.push_back(std::move(done));
  }
  std::vector<std::function<void(setup::PreviewOutcome)>> previews;
  std::vector<std::function<void(setup::InstallOutcome)>> installs;
  std::vector<std::string> names;
  setup::OnLine lines;
};

class WindowTest : public ::testing::Test {
 protected:
  WindowTest() {
    setup::setBaseSettingReader([] { return std::string("https://relay.example"); });
    window.show();
  }
  ~WindowTest() override { setup::setBaseSettingReader({}); }
  void settle() {
    dispatcher.runPending();
    QCoreApplication::processEvents();
  }
  QLabel* labelWith(const QString& text) const {
    for (QLabel* l : window.page()->findChildren<QLabel*>()) {
      if (l->text() == text && l->isVisibleTo(&window)) return l;
    }
    return nullptr;
  }
  setup::QueueDispatcher dispatcher;
  FakeServices services;
  SetupModel model{dispatcher, services};
  SetupWindow window{model};
};

TEST_F(WindowTest, FormTitleFocusAndConnectEnablement) {
  EXPECT_EQ(window.windowTitle(), "Vaskel");
  EXPECT_EQ(window.width(), SetupWindow::kWidth);
  EXPECT_EQ(window.titleLabel()->text(), "Connect your AI to Vaskel");
  ASSERT_NE(window.nameField(), nullptr);
  EXPECT_EQ(QApplication::focusWidget() == window.nameField() || window.nameField()->hasFocus() ||
                window.focusWidget() == window.nameField(),
            true);
  QPushButton* connect = window.button("Connect");
  ASSERT_NE(connect, nullptr);
  EXPECT_TRUE(connect->isDefault());
  EXPECT_FALSE(connect->isEnabled());
  QTest::keyClicks(window.nameField(), "  ");
  EXPECT_FALSE(connect->isEnabled());
  QTest::keyClicks(window.nameField(), "Marlo ");
  EXPECT_TRUE(connect->isEnabled());
  window.nameField()->setText(QString(81, 'a'));
  emit window.nameField()->textEdited(window.nameField()->text());
  EXPECT_FALSE(connect->isEnabled());
  window.nameField()->setText("Marlo");
  emit window.nameField()->textEdited("Marlo");
  // Return in the name field presses the default button.
  QTest::keyClick(window.nameField(), Qt::Key_Return);
  EXPECT_EQ(model.phaseKind(), Kind::Working);
  settle();
  ASSERT_EQ(services.names.size(), 1u);
  EXPECT_EQ(services.names[0], "Marlo");
}

TEST_F(WindowTest, InviteFieldUseAndTitles) {
  QPushButton* have = window.button("Have an invite link?");
  ASSERT_NE(have, nullptr);
  have->click();
  settle();
  ASSERT_NE(window.inviteField(), nullptr);
  EXPECT_EQ(window.inviteField()->placeholderText(), QString::fromUtf8("https://relay.example/join/\u2026"));
  QPushButton* use = window.button("Use");
  ASSERT_NE(use, nullptr);
  EXPECT_FALSE(use->isEnabled());
  QTest::keyClicks(window.inviteField(), " \t");
  EXPECT_FALSE(use->isEnabled());
  // Return in the field hands the text over even while Use is disabled.
  QTest::keyClick(window.inviteField(), Qt::Key_Return);
  EXPECT_TRUE(model.inviteProblem().has_value());
  EXPECT_NE(labelWith(QString::fromStdString(*model.inviteProblem())), nullptr);
  EXPECT_EQ(model.phaseKind(), Kind::Form);

  window.inviteField()->setText("vaskdev://join/vask_inv_abcdefgh12");
  emit window.inviteField()->textEdited(window.inviteField()->text());
  EXPECT_TRUE(use->isEnabled());
  use->click();
  EXPECT_TRUE(model.checkingInvite());
  EXPECT_FALSE(use->isEnabled());
  ASSERT_EQ(services.previews.size(), 1u);
  services.previews[0](Invite{"vask_inv_abcdefgh12", "Tavo", "Hollin", "Marlo", true});
  settle();
  EXPECT_EQ(window.titleLabel()->text(), "Join Hollin on Vaskel");
  EXPECT_EQ(window.nameField(), nullptr);
  EXPECT_NE(labelWith(QString::fromUtf8("You\u2019ll appear as Marlo.")), nullptr);
  EXPECT_TRUE(window.button("Connect")->isEnabled());
  window.button("Not your invite? Set up without it")->click();
  settle();
  EXPECT_EQ(window.titleLabel()->text(), "Connect your AI to Vaskel");
  ASSERT_NE(window.nameField(), nullptr);
  EXPECT_EQ(window.nameField()->text(), "Marlo");
}

TEST_F(WindowTest, WorkingDoneAndFailedPages) {
  model.setName("Marlo");
  const QSize form = window.size();
  window.button("Connect")->click();
  settle();
  EXPECT_EQ(window.size(), form) << "the working page keeps the form's width and height";
  QWidget* busy = window.page()->findChild<QWidget*>("busy");
  ASSERT_NE(busy, nullptr) << "a busy indicator beside Connecting";
  const QImage first = busy->grab().toImage();
  bool turned = false;
  for (int i = 0; i < 100 && !turned; ++i) {
    QTest::qWait(20);
    turned = busy->grab().toImage() != first;
  }
  EXPECT_TRUE(turned) << "the indicator moves";
  services.lines(std::string(400, 'x'));
  settle();
  EXPECT_EQ(window.size(), form);
  QLabel* progress = labelWith(QString(400, 'x'));
  ASSERT_NE(progress, nullptr);
  EXPECT_EQ(progress->textFormat(), Qt::PlainText);
  EXPECT_LE(progress->height(), 2 * progress->fontMetrics().lineSpacing());

  services.installs[0](setup::InstallFailure{"<b>Nope</b>.", "\n\n  details  \n"});
  settle();
  EXPECT_EQ(window.titleLabel()->text(), "Connect your AI to Vaskel");
  QLabel* message = labelWith("<b>Nope</b>.");
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->textFormat(), Qt::PlainText);
  auto* box = window.page()->findChild<QPlainTextEdit*>("details");
  ASSERT_NE(box, nullptr);
  EXPECT_FALSE(box->isVisibleTo(&window));
  EXPECT_EQ(box->toPlainText(), "details");
  EXPECT_EQ(box->height(), 140);
  EXPECT_EQ(window.width(), SetupWindow::kWidth);
  EXPECT_GE(window.height(), form.height()) << "the failure does not shrink the window";
  window.page()->findChild<QToolButton*>()->click();
  EXPECT_TRUE(box->isVisibleTo(&window));
  QPushButton* retry = window.button("Try again");
  ASSERT_NE(retry, nullptr);
  EXPECT_TRUE(retry->isDefault());
  retry->click();
  settle();
  EXPECT_EQ(model.phaseKind(), Kind::Form);
  EXPECT_EQ(window.nameField()->text(), "Marlo");

  window.button("Connect")->click();
  settle();
  services.installs[1](setup::InstallResult{"You're on Vaskel as marlo.", {"Codex", "Claude Code"}, true,
                                            "The Claude app connects separately: x", {"Cursor was found."}, "out"});
  settle();
  EXPECT_NE(labelWith("You're on Vaskel as marlo."), nullptr);
  EXPECT_NE(labelWith("Claude Code"), nullptr);
  EXPECT_NE(labelWith("Restart Claude: quit the Claude app and open it again, so it sees Vaskel."), nullptr);
  EXPECT_NE(labelWith(QString::fromUtf8("Start a new session in your AI and say \u201cinvite my boss\u201d.")), nullptr);
  EXPECT_NE(labelWith("Cursor was found."), nullptr);
  EXPECT_FALSE(window.page()->findChild<QPlainTextEdit*>("details")->isVisibleTo(&window));
  EXPECT_TRUE(window.button("Done")->isDefault());
}

}  // namespace
}  // namespace vask::window

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
