#include "window.hpp"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QEvent>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

#include "base/text.hpp"
#include "setup/text.hpp"
#include "setup/texts.hpp"

namespace vask::window {
namespace {

using setup::SetupModel;
using Kind = SetupModel::PhaseKind;

QString q(const std::string& s) { return QString::fromStdString(s); }

// Text from the relay or a script: never read as markup.
QLabel* plainLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  return label;
}

void makeFootnote(QWidget* w) {
  QFont f = w->font();
  f.setPointSizeF(f.pointSizeF() * 0.85);
  w->setFont(f);
}

void makeSecondary(QWidget* w) {
  QPalette p = w->palette();
  QColor c = p.color(QPalette::WindowText);
  c.setAlpha(150);
  p.setColor(QPalette::WindowText, c);
  w->setPalette(p);
}

void makeHeadline(QWidget* w) {
  QFont f = w->font();
  f.setBold(true);
  w->setFont(f);
}

void makeSelectable(QLabel* label) { label->setTextInteractionFlags(Qt::TextSelectableByMouse); }

QPushButton* linkButton(const QString& text, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  b->setFlat(true);
  b->setAutoDefault(false);
  b->setCursor(Qt::PointingHandCursor);
  b->setStyleSheet("QPushButton { color: palette(link); border: none; padding: 0; text-align: left; }");
  makeFootnote(b);
  // A link is as tall as its text, not as a push button.
  b->setFixedHeight(b->fontMetrics().height() + 4);
  return b;
}

QPushButton* largeButton(const QString& text, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  b->setMinimumHeight(32);
  b->setMinimumWidth(96);
  b->setDefault(true);
  return b;
}

// A small indeterminate busy indicator: spokes around a centre, the bright
// one going round, drawn in the text colour so it suits any palette.
class BusyIndicator : public QWidget {
 public:
  explicit BusyIndicator(QWidget* parent) : QWidget(parent) {
    setFixedSize(16, 16);
    setObjectName("busy");
    timer_.setInterval(80);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] {
      step_ = (step_ + 1) % kSpokes;
      update();
    });
  }

 protected:
  void showEvent(QShowEvent*) override { timer_.start(); }
  void hideEvent(QHideEvent*) override { timer_.stop(); }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(width() / 2.0, height() / 2.0);
    const double r = std::min(width(), height()) / 2.0;
    QColor c = palette().color(QPalette::WindowText);
    for (int i = 0; i < kSpokes; ++i) {
      // The newest spoke is solid; the ones behind it fade out.
      const int age = (step_ - i + kSpokes) % kSpokes;
      c.setAlphaF(1.0 - 0.8 * age / (kSpokes - 1));
      p.setPen(QPen(c, r * 0.24, Qt::SolidLine, Qt::RoundCap));
      p.save();
      p.rotate(360.0 * i / kSpokes);
      p.drawLine(QPointF(0, -r * 0.45), QPointF(0, -r * 0.85));
      p.restore();
    }
  }

 private:
  static constexpr int kSpokes = 12;
  QTimer timer_;
  int step_ = 0;
};

QWidget* spinnerRow(const QString& text, int spacing, bool footnote, QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(spacing);
  auto* label = new QLabel(text, row);
  if (footnote) {
    makeFootnote(label);
    makeSecondary(label);
  }
  layout->addWidget(new BusyIndicator(row), 0, Qt::AlignVCenter);
  layout->addWidget(label, 1);
  return row;
}

QWidget* buttonRow(QPushButton* button, QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addStretch(1);
  button->setParent(row);
  layout->addWidget(button);
  return row;
}

QVBoxLayout* column(QWidget* w, int spacing) {
  auto* layout = new QVBoxLayout(w);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(spacing);
  return layout;
}

}  // namespace

void QtDispatcher::post(std::function<void()> work) {
  QMetaObject::invokeMethod(qApp, std::move(work), Qt::QueuedConnection);
}

QString SetupWindow::phaseName(Kind kind) {
  switch (kind) {
    case Kind::Form: return "form";
    case Kind::Working: return "working";
    case Kind::Done: return "done";
    case Kind::Failed: return "failed";
  }
  return "form";
}

SetupWindow::SetupWindow(SetupModel& model, QWidget* parent) : QDialog(parent), model_(model) {
  setWindowTitle("Vaskel");
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(28, 28, 28, 28);
  root->setSpacing(20);
  root->setSizeConstraint(QLayout::SetNoConstraint);

  auto* header = new QHBoxLayout();
  header->setSpacing(14);
  auto* icon = new QLabel(this);
  QIcon appIcon = QApplication::windowIcon();
  if (appIcon.isNull()) appIcon = style()->standardIcon(QStyle::SP_ComputerIcon);
  icon->setPixmap(appIcon.pixmap(52, 52));
  icon->setFixedSize(52, 52);
  title_ = new QLabel(this);
  title_->setTextFormat(Qt::PlainText);
  title_->setWordWrap(true);
  QFont tf = title_->font();
  tf.setPointSizeF(tf.pointSizeF() * 1.45);
  tf.setWeight(QFont::DemiBold);
  title_->setFont(tf);
  header->addWidget(icon, 0, Qt::AlignVCenter);
  header->addWidget(title_, 1, Qt::AlignVCenter);
  root->addLayout(header);
  pageSlot_ = new QVBoxLayout();
  pageSlot_->setContentsMargins(0, 0, 0, 0);
  root->addLayout(pageSlot_);
  root->addStretch(1);

  model_.observe([this] { modelChanged(); });
  modelChanged();
}

QPushButton* SetupWindow::button(const QString& text) const {
  if (!page_) return nullptr;
  for (QPushButton* b : page_->findChildren<QPushButton*>()) {
    if (b->text() == text && b->isVisible()) return b;
  }
  for (QPushButton* b : page_->findChildren<QPushButton*>()) {
    if (b->text() == text) return b;
  }
  return nullptr;
}

void SetupWindow::reject() {
  // Escape and the close box end the application, as closing the window does.
  QDialog::reject();
  QApplication::quit();
}

bool SetupWindow::eventFilter(QObject* watched, QEvent* event) {
  // Return in the invite link field hands its text over; it must not reach
  // the default button, which would connect.
  if (watched == inviteField_ && event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
      model_.handleInviteLink(inviteField_->text().toStdString());
      return true;
    }
  }
  return QDialog::eventFilter(watched, event);
}

void SetupWindow::modelChanged() {
  title_->setText(q(setup::title(model_.invite())));
  const Kind kind = model_.phaseKind();
  if (!hasPage_ || kind != shownKind_) {
    buildPage();
    return;
  }
  if (kind == Kind::Form) {
    const bool invite = model_.invite().has_value();
    const bool intended = invite && model_.invite()->intendedName.has_value();
    const bool structureSame = formHadInvite_ == invite && (appearAs_ != nullptr) == intended &&
                               (inviteFieldBlock_ != nullptr) == (!invite && model_.showInviteField());
    if (!structureSame) {
      buildPage();
      return;
    }
    refreshForm();
  } else if (kind == Kind::Working && progress_) {
    progress_->setText(model_.progressLine().empty() ? QString(" ") : q(model_.progressLine()));
  }
  fitHeight();
}

void SetupWindow::buildPage() {
  if (page_) {
    page_->hide();
    page_->deleteLater();
  }
  shownKind_ = model_.phaseKind();
  hasPage_ = true;
  const auto& phase = model_.phase();
  QWidget* page = nullptr;
  switch (shownKind_) {
    case Kind::Form: page = buildForm(); break;
    case Kind::Working: page = buildWorking(); break;
    case Kind::Done: page = buildDone(std::get<setup::InstallResult>(phase)); break;
    case Kind::Failed: page = buildFailed(std::get<setup::InstallFailure>(phase)); break;
  }
  page_ = page;
  pageSlot_->addWidget(page);
  page->show();
  if (shownKind_ == Kind::Form) {
    refreshForm();
    if (nameField_) nameField_->setFocus(Qt::OtherFocusReason);
  }
  fitHeight();
  screenshot();
}

QWidget* SetupWindow::buildForm() {
  auto* page = new QWidget(this);
  auto* layout = column(page, 16);
  nameField_ = nullptr;
  inviteField_ = nullptr;
  appearAs_ = nullptr;
  inviteFieldBlock_ = nullptr;
  use_ = haveInvite_ = dropInvite_ = nullptr;
  const auto& invite = model_.invite();
  formHadInvite_ = invite.has_value();

  intro_ = plainLabel(q(setup::intro(invite)), page);
  makeSecondary(intro_);
  layout->addWidget(intro_);

  if (invite && invite->intendedName) {
    appearAs_ = plainLabel(q(setup::appearAs(*invite->intendedName)), page);
    layout->addWidget(appearAs_);
  } else {
    nameBlock_ = new QWidget(page);
    auto* nameLayout = column(nameBlock_, 6);
    nameLayout->addWidget(new QLabel("Your name, as others will see it", nameBlock_));
    nameField_ = new QLineEdit(nameBlock_);
    nameField_->setPlaceholderText("First and last name");
    nameField_->setText(q(model_.name()));
    // Return in the field presses the default button, Connect.
    connect(nameField_, &QLineEdit::textEdited, this, [this](const QString& text) { model_.setName(text.toStdString()); });
    nameLayout->addWidget(nameField_);
    layout->addWidget(nameBlock_);
  }

  auto* inviteBlock = new QWidget(page);
  auto* inviteLayout = column(inviteBlock, 6);
  if (invite) {
    dropInvite_ = linkButton("Not your invite? Set up without it", inviteBlock);
    connect(dropInvite_, &QPushButton::clicked, this, [this] { model_.dropInvite(); });
    inviteLayout->addWidget(dropInvite_, 0, Qt::AlignLeft);
  } else if (model_.showInviteField()) {
    inviteFieldBlock_ = new QWidget(inviteBlock);
    auto* fieldLayout = column(inviteFieldBlock_, 6);
    fieldLayout->addWidget(new QLabel("Invite link", inviteFieldBlock_));
    auto* row = new QHBoxLayout();
    row->setSpacing(8);
    inviteField_ = new QLineEdit(inviteFieldBlock_);
    inviteField_->setPlaceholderText(q(model_.baseURL() + "/join/\u2026"));
    inviteField_->setText(q(model_.inviteLink()));
    inviteField_->installEventFilter(this);
    connect(inviteField_, &QLineEdit::textEdited, this,
            [this](const QString& text) { model_.setInviteLink(text.toStdString()); });
    use_ = new QPushButton("Use", inviteFieldBlock_);
    use_->setAutoDefault(false);
    connect(use_, &QPushButton::clicked, this, [this] { model_.handleInviteLink(model_.inviteLink()); });
    row->addWidget(inviteField_, 1);
    row->addWidget(use_);
    fieldLayout->addLayout(row);
    inviteLayout->addWidget(inviteFieldBlock_);
  } else {
    haveInvite_ = linkButton("Have an invite link?", inviteBlock);
    connect(haveInvite_, &QPushButton::clicked, this, [this] {
      model_.openInviteField();
      if (inviteField_) inviteField_->setFocus();
    });
    inviteLayout->addWidget(haveInvite_, 0, Qt::AlignLeft);
  }
  checkingRow_ = spinnerRow(QString::fromUtf8("Reading the invite\u2026"), 8, true, inviteBlock);
  inviteLayout->addWidget(checkingRow_);
  problem_ = plainLabel("", inviteBlock);
  makeFootnote(problem_);
  problem_->setStyleSheet("color: red;");
  inviteLayout->addWidget(problem_);
  layout->addWidget(inviteBlock);

  connect_ = largeButton("Connect", page);
  connect(connect_, &QPushButton::clicked, this, [this] {
    if (model_.phaseKind() == Kind::Form) model_.connect();
  });
  layout->addWidget(buttonRow(connect_, page));

  const std::string base = model_.baseURL();
  auto* legal = new QLabel(page);
  legal->setTextFormat(Qt::RichText);
  legal->setWordWrap(true);
  legal->setOpenExternalLinks(true);
  const QString terms = QString::fromStdString(base + "/terms").toHtmlEscaped();
  const QString privacy = QString::fromStdString(base + "/privacy").toHtmlEscaped();
  legal->setText("By connecting you agree to the <a href=\"" + terms + "\">Terms</a> and <a href=\"" + privacy +
                 "\">Privacy Policy</a> and confirm you are 16 or older.");
  makeFootnote(legal);
  makeSecondary(legal);
  layout->addWidget(legal);
  layout->addStretch(1);
  return page;
}

void SetupWindow::refreshForm() {
  if (intro_) intro_->setText(q(setup::intro(model_.invite())));
  if (use_) {
    use_->setEnabled(!setup::trimBlanks(model_.inviteLink()).empty() && !model_.checkingInvite());
  }
  if (inviteField_ && inviteField_->text() != q(model_.inviteLink())) inviteField_->setText(q(model_.inviteLink()));
  if (nameField_ && nameField_->text() != q(model_.name())) nameField_->setText(q(model_.name()));
  if (checkingRow_) checkingRow_->setVisible(model_.checkingInvite());
  if (problem_) {
    problem_->setVisible(model_.inviteProblem().has_value());
    problem_->setText(q(model_.inviteProblem().value_or("")));
  }
  if (connect_) connect_->setEnabled(model_.canConnect());
}

QWidget* SetupWindow::buildWorking() {
  auto* page = new QWidget(this);
  auto* layout = column(page, 10);
  layout->addWidget(spinnerRow(QString::fromUtf8("Connecting\u2026"), 10, false, page));
  progress_ = plainLabel(model_.progressLine().empty() ? QString(" ") : q(model_.progressLine()), page);
  makeFootnote(progress_);
  makeSecondary(progress_);
  const int line = progress_->fontMetrics().lineSpacing();
  progress_->setMinimumHeight(line);
  progress_->setMaximumHeight(2 * line);  // at most two lines show
  progress_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  layout->addWidget(progress_);
  layout->addStretch(1);
  return page;
}

QWidget* SetupWindow::details(const std::string& output) {
  auto* group = new QWidget();
  auto* layout = column(group, 6);
  auto* toggle = new QToolButton(group);
  toggle->setText("Details");
  toggle->setCheckable(true);
  toggle->setChecked(false);
  toggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  toggle->setArrowType(Qt::RightArrow);
  toggle->setAutoRaise(true);
  makeFootnote(toggle);
  auto* box = new QPlainTextEdit(group);
  box->setReadOnly(true);
  box->setObjectName("details");
  box->setPlainText(q(std::string(base::trimSpace(output))));
  QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  mono.setPointSizeF(mono.pointSizeF() * 0.85);
  box->setFont(mono);
  box->setFixedHeight(140);
  box->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  box->document()->setDocumentMargin(8);
  box->setStyleSheet("QPlainTextEdit { border-radius: 6px; background: palette(base); }");
  box->setVisible(false);
  connect(toggle, &QToolButton::toggled, this, [this, toggle, box](bool open) {
    toggle->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
    box->setVisible(open);
    fitHeight();
  });
  layout->addWidget(toggle, 0, Qt::AlignLeft);
  layout->addWidget(box);
  return group;
}

QWidget* SetupWindow::buildDone(const setup::InstallResult& result) {
  auto* page = new QWidget(this);
  auto* layout = column(page, 16);
  auto* headline = plainLabel(q(result.headline), page);
  makeHeadline(headline);
  makeSelectable(headline);
  layout->addWidget(headline);

  if (!result.agents.empty()) {
    auto* agents = new QWidget(page);
    auto* agentLayout = column(agents, 6);
    const QPixmap check = style()->standardIcon(QStyle::SP_DialogApplyButton).pixmap(16, 16);
    for (const std::string& name : result.agents) {
      auto* row = new QWidget(agents);
      auto* rowLayout = new QHBoxLayout(row);
      rowLayout->setContentsMargins(0, 0, 0, 0);
      rowLayout->setSpacing(6);
      auto* icon = new QLabel(row);
      icon->setPixmap(check);
      rowLayout->addWidget(icon);
      rowLayout->addWidget(plainLabel(q(name), row), 1);
      agentLayout->addWidget(row);
    }
    layout->addWidget(agents);
  }

  auto* next = new QWidget(page);
  auto* nextLayout = column(next, 8);
  auto* nextTitle = new QLabel("Next", next);
  makeHeadline(nextTitle);
  nextLayout->addWidget(nextTitle);
  for (const std::string& step : setup::nextSteps(result, model_.invite().has_value())) {
    nextLayout->addWidget(plainLabel(q(step), next));
  }
  if (result.connectorHint) {
    auto* hint = plainLabel(q(*result.connectorHint), next);
    makeSecondary(hint);
    makeSelectable(hint);
    nextLayout->addWidget(hint);
  }
  layout->addWidget(next);

  if (!result.notes.empty()) {
    auto* notes = new QWidget(page);
    auto* notesLayout = column(notes, 6);
    for (const std::string& note : result.notes) {
      auto* label = plainLabel(q(note), notes);
      makeFootnote(label);
      makeSecondary(label);
      makeSelectable(label);
      notesLayout->addWidget(label);
    }
    layout->addWidget(notes);
  }
  QWidget* group = details(result.output);
  group->setParent(page);
  layout->addWidget(group);
  auto* done = largeButton("Done", page);
  connect(done, &QPushButton::clicked, this, [] { QApplication::quit(); });
  layout->addWidget(buttonRow(done, page));
  done->setFocus();
  layout->addStretch(1);
  return page;
}

QWidget* SetupWindow::buildFailed(const setup::InstallFailure& failure) {
  auto* page = new QWidget(this);
  auto* layout = column(page, 16);
  auto* heading = new QLabel("Could not connect", page);
  makeHeadline(heading);
  layout->addWidget(heading);
  auto* message = plainLabel(q(failure.message), page);
  makeSelectable(message);
  layout->addWidget(message);
  QWidget* group = details(failure.output);
  group->setParent(page);
  layout->addWidget(group);
  auto* retry = largeButton("Try again", page);
  connect(retry, &QPushButton::clicked, this, [this] { model_.tryAgain(); });
  layout->addWidget(buttonRow(retry, page));
  retry->setFocus();
  layout->addStretch(1);
  return page;
}

void SetupWindow::fitHeight() {
  // The height the content needs at the fixed width: wrapped texts grow
  // downwards and nothing is squeezed.
  constexpr int kInset = 28, kInner = kWidth - 2 * kInset;
  const auto heightAt = [](QWidget* w, int width) {
    return w->hasHeightForWidth() ? w->heightForWidth(width) : w->sizeHint().height();
  };
  const int header = std::max(52, heightAt(title_, kInner - 52 - 14));
  const int page = page_ ? heightAt(page_, kInner) : 0;
  int height = kInset + header + 20 + page + kInset;
  // The window does not shrink from the form to the pages after it: the
  // working page, a few lines, keeps the form's height, and a taller result
  // grows below it.
  if (shownKind_ == Kind::Form) {
    formHeight_ = height;
  } else {
    height = std::max(height, formHeight_);
  }
  setFixedSize(kWidth, height);
}

void SetupWindow::setScreenshotFolder(QString dir) {
  screenshots_ = std::move(dir);
  screenshot();
}

void SetupWindow::screenshot() {
  if (screenshots_.isEmpty()) return;
  QDir().mkpath(screenshots_);
  grab().save(screenshots_ + "/" + phaseName(shownKind_) + ".png");
}

}  // namespace vask::window
