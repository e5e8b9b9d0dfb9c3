#pragma once
// The setup window: a header with the title and one page per phase of the
// setup model. Everything it shows comes from the model; everything it does is
// a call of the model. Text from the relay or a script is shown as plain text.

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QVBoxLayout>

#include "setup/model.hpp"

namespace vask::window {

// Hands work to the Qt main thread.
class QtDispatcher : public setup::Dispatcher {
 public:
  void post(std::function<void()> work) override;
};

class SetupWindow : public QDialog {
  Q_OBJECT

 public:
  static constexpr int kWidth = 440;

  explicit SetupWindow(setup::SetupModel& model, QWidget* parent = nullptr);

  // Writes DIR/<phase>.png now and each time a phase page shows.
  void setScreenshotFolder(QString dir);
  static QString phaseName(setup::SetupModel::PhaseKind kind);

  // For tests and the test flags: the widgets a person would use.
  QLabel* titleLabel() const { return title_; }
  QLineEdit* nameField() const { return nameField_; }
  QLineEdit* inviteField() const { return inviteField_; }
  QPushButton* button(const QString& text) const;
  QWidget* page() const { return page_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void reject() override;

 private:
  void modelChanged();
  void buildPage();
  void refreshForm();
  QWidget* buildForm();
  QWidget* buildWorking();
  QWidget* buildDone(const setup::InstallResult& result);
  QWidget* buildFailed(const setup::InstallFailure& failure);
  QWidget* details(const std::string& output);
  void fitHeight();
  void screenshot();

  setup::SetupModel& model_;
  QLabel* title_ = nullptr;
  QVBoxLayout* pageSlot_ = nullptr;
  QPointer<QWidget> page_;
  setup::SetupModel::PhaseKind shownKind_{};
  bool hasPage_ = false;
  QString screenshots_;

  // The form's parts that follow the model while it shows.
  QPointer<QLabel> intro_, appearAs_, checking_, problem_, progress_;
  QPointer<QWidget> nameBlock_, inviteFieldBlock_, checkingRow_;
  QPointer<QLineEdit> nameField_, inviteField_;
  QPointer<QPushButton> connect_, use_, haveInvite_, dropInvite_;
  bool formHadInvite_ = false;
  int formHeight_ = 0;  // the form's height as last shown
};

}  // namespace vask::window
