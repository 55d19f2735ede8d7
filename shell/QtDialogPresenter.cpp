/*
 * Shows the dialog bridge's two kinds of window with Qt widgets: a QMessageBox built from the
 * button table, and TDlgCAdES, a fixed-size confirmation window with a countdown. Both get
 * kQuestionWindowFlags and a TKeepOnScreen filter through MakeQuestionWindow before they are
 * shown. TDlgCAdES builds its widgets in the constructor; showEvent, once the layout has sizes,
 * aligns the row titles, fits the question's font and starts the timer, whose UpdateTime clicks
 * btn_No when time is up. ConfirmDialog and MessageBox each run their window with exec and turn
 * what was pressed into the bridge's result, falling back to refusal.
 */
#include "QtDialogPresenter.h"

#include <QAbstractButton>
#include <QDialog>
#include <QFont>
#include <QFontMetrics>
#include <QFrame>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QShowEvent>
#include <QString>
#include <QStyle>
#include <QTimer>
#include <QToolTip>
#include <QVBoxLayout>
#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "U_AppHooks.h"

namespace dravik {

namespace {

// Converts exactly text.size() bytes, so the view need not be null-terminated.
QString Q(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// One row of the button table: the bridge's button, the result it returns, the Qt standard button
// that shows it, and an optional caption that replaces the toolkit's text.
struct TButtonInfo {
  TMsgDlgBtn button;
  TModalResult result;
  QMessageBox::StandardButton standard;  // NoButton: a button of our own
  const char* text;                      // its caption, when not the toolkit's own
};

// In the order the toolkit lays the buttons out.
constexpr std::array<TButtonInfo, 12> kButtons{{
    // Named here, so that the questions read in Russian whatever the locale.
    {mbYes, mrYes, QMessageBox::Yes, "Да"},
    {mbNo, mrNo, QMessageBox::No, "Нет"},
    {mbOK, mrOk, QMessageBox::Ok, nullptr},
    {mbCancel, mrCancel, QMessageBox::Cancel, nullptr},
    {mbAbort, mrAbort, QMessageBox::Abort, nullptr},
    {mbRetry, mrRetry, QMessageBox::Retry, nullptr},
    {mbIgnore, mrIgnore, QMessageBox::Ignore, nullptr},
    {mbAll, mrAll, QMessageBox::NoButton, "Все"},
    {mbNoToAll, mrNoToAll, QMessageBox::NoToAll, nullptr},
    {mbYesToAll, mrYesToAll, QMessageBox::YesToAll, nullptr},
    {mbHelp, mrHelp, QMessageBox::Help, nullptr},
    {mbClose, mrClose, QMessageBox::Close, nullptr},
}};

// mtCustom, and any value not listed in the switch, gives a box with no icon.
QMessageBox::Icon IconOf(TMsgDlgType type) {
  switch (type) {
    case mtWarning:
      return QMessageBox::Warning;
    case mtError:
      return QMessageBox::Critical;
    case mtInformation:
      return QMessageBox::Information;
    case mtConfirmation:
      return QMessageBox::Question;
    case mtCustom:
      break;
  }
  return QMessageBox::NoIcon;
}

// Every question window: a title bar with a close box only, so that no window manager is asked
// to offer a minimise or maximise button; kept above every window.
constexpr Qt::WindowFlags kQuestionWindowFlags =
    Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
    Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint | Qt::MSWindowsFixedSizeDialogHint;

// Brings a question window back whenever it is minimised all the same (some window managers
// offer it whatever the window asks for, or minimise it with another window of the program):
// it has no task-bar entry, so a minimised question would be lost to the user until its
// countdown refused it.
class TKeepOnScreen final : public QObject {
 public:
  // Parented to the window, so Qt deletes the filter together with the window; it watches only
  // that one window.
  explicit TKeepOnScreen(QWidget* window) : QObject(window), window_(window) {
    window->installEventFilter(this);
  }

 protected:
  // Always returns false, so the window still handles its own state change; restorePending_ folds
  // a burst of minimise events into one queued Restore.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == window_ && event->type() == QEvent::WindowStateChange &&
        (window_->windowState() & Qt::WindowMinimized) && !restorePending_) {
      // Restored once the state change is through.
      restorePending_ = true;
      QMetaObject::invokeMethod(
          this, [this] { Restore(); }, Qt::QueuedConnection);
    }
    return false;
  }

 private:
  // Checks the window again, since it may be gone, hidden or already restored by the time the
  // queued call runs; only the minimised bit is cleared, other state bits stay, and the window is
  // made active and raised.
  void Restore() {
    restorePending_ = false;
    if (!window_ || !window_->isVisible() || !(window_->windowState() & Qt::WindowMinimized))
      return;
    window_->setWindowState((window_->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window_->raise();
  }

  // A QPointer, which becomes null once the widget is destroyed, so Restore never touches a
  // deleted window.
  QPointer<QWidget> window_;
  bool restorePending_ = false;
};

// Gives a window, not shown yet, the question window's flags and brings it back from minimising.
void MakeQuestionWindow(QWidget& window) {
  // Called before the window is shown: setting window flags on a visible widget hides it.
  window.setWindowFlags(kQuestionWindowFlags);
  // Owned by the window through its QObject parent, not by this function.
  new TKeepOnScreen(&window);
}

// A plain-text label for one certificate field: a text too long for the label's width ends
// in "…", and the whole text is then the label's tool tip, shown as plain text too.
class TElidedLabel final : public QLabel {
 public:
  // full_ keeps the whole text; the shown text and the tool tip are always derived from it by
  // Elide.
  TElidedLabel(QWidget* parent, const QString& text) : QLabel(parent), full_(text) {
    setTextFormat(Qt::PlainText);
    setTextInteractionFlags(Qt::NoTextInteraction);
    // The width comes from the row, never from the text.
    setSizePolicy(QSizePolicy::Ignored, sizePolicy().verticalPolicy());
    // Elided once with whatever width the label has now; resizeEvent elides again once the row has
    // laid it out.
    Elide();
  }

 protected:
  // Each new width needs a new elision.
  void resizeEvent(QResizeEvent* event) override {
    QLabel::resizeEvent(event);
    Elide();
  }
  // A new font changes the text's metrics, so the elided text has to be recomputed.
  void changeEvent(QEvent* event) override {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange) Elide();
  }
  // Only a non-empty tool tip is drawn here; pre-wrap keeps the field's spaces and line breaks as
  // they are.
  bool event(QEvent* event) override {
    if (event->type() != QEvent::ToolTip || toolTip().isEmpty()) return QLabel::event(event);
    // A tool tip that looks like markup would be drawn as rich text: escape it.
    const QString tip = "<p style=\"white-space:pre-wrap\">" + toolTip().toHtmlEscaped() + "</p>";
    QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), tip, this);
    return true;
  }

 private:
  // Width is clamped at 0 for a label not laid out yet; the tip is empty when the whole text fits,
  // so event() then leaves the tool tip to QLabel, and text and tip are set only when they change.
  void Elide() {
    const QString shown =
        fontMetrics().elidedText(full_, Qt::ElideRight, std::max(contentsRect().width(), 0));
    if (text() != shown) setText(shown);
    const QString tip = shown == full_ ? QString() : full_;
    if (toolTip() != tip) setToolTip(tip);
  }

  // The unelided field text.
  QString full_;
};

// The confirmation window. Every label shows its text as plain text: the page and the
// certificate's fields come from requests. Consent is recorded only by a click on btn_Yes.
class TDlgCAdES final : public QDialog {
 public:
  TDlgCAdES(const TConfirmDialogView& view, const IClock& clock, int tickMs);

  bool Consented() const noexcept { return consented_; }

 protected:
  void showEvent(QShowEvent* event) override;
  // Enter and Escape refuse: no key press grants a key use by itself.
  void keyPressEvent(QKeyEvent* event) override;

 private:
  static QLabel* PlainLabel(QWidget* parent, const char* name, std::string_view text);
  QWidget* CertificateRow(QWidget* parent, const char* name, const char* titleName,
                          const char* title, const char* valueName, std::string_view value);
  void FitTitleFont();
  void AlignRowTitles();
  // The countdown, on the clock: the seconds left, then the refusal.
  void UpdateTime();

  // The window's fixed size; the height shrinks when the certificate group is hidden.
  static constexpr int kWidth = 640;
  static constexpr int kHeight = 310;

  // Held by reference: the clock must outlive the dialog, which lives only inside ConfirmDialog.
  const IClock& clock_;
  // Clock reading taken in showEvent; the countdown counts from it.
  std::int64_t shownAtMs_ = 0;
  // Set only by the btn_Yes click handler; every other way of closing leaves it false.
  bool consented_ = false;
  QLabel* lblTitle_ = nullptr;
  QLabel* lblTimer_ = nullptr;
  QGroupBox* grpCertInfo_ = nullptr;
  QPushButton* btnYes_ = nullptr;
  QPushButton* btnNo_ = nullptr;
  QTimer* timer_ = nullptr;
  // Not owning: the labels belong to their rows; AlignRowTitles gives them all one width.
  std::vector<QLabel*> rowTitles_;
};

// The timer is created here but started only in showEvent, so the countdown covers only time the
// window is on screen.
TDlgCAdES::TDlgCAdES(const TConfirmDialogView& view, const IClock& clock, int tickMs)
    : clock_(clock) {
  setObjectName("TDlgCAdES");
  MakeQuestionWindow(*this);
  setWindowTitle(Q(view.Caption));
  // Blocks input to every other window of the application while it is open.
  setWindowModality(Qt::ApplicationModal);
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 8);

  auto* title = new QFrame(this);
  title->setObjectName("pnl_Title");
  title->setFixedHeight(113);
  title->setAutoFillBackground(true);
  title->setBackgroundRole(QPalette::Light);
  auto* titleLayout = new QVBoxLayout(title);
  titleLayout->setContentsMargins(8, 8, 8, 8);
  auto* titleRow = new QHBoxLayout;
  lblTitle_ = PlainLabel(title, "lbl_Title", view.Question);
  lblTitle_->setWordWrap(true);
  lblTitle_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  // Ignored policy: the question's length never grows the fixed 113 px panel; FitTitleFont shrinks
  // the font to fit it instead.
  lblTitle_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
  auto* question = PlainLabel(title, "img_Question", {});
  question->setFixedSize(64, 64);
  question->setAlignment(Qt::AlignCenter);
  question->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxQuestion).pixmap(48, 48));
  titleRow->addWidget(lblTitle_, 1);
  titleRow->addWidget(question);
  titleLayout->addLayout(titleRow, 1);
  auto* pageRow = new QHBoxLayout;
  auto* pageIcon = PlainLabel(title, "img_Page", {});
  pageIcon->setFixedSize(25, 25);
  pageIcon->setPixmap(style()->standardIcon(QStyle::SP_DriveNetIcon).pixmap(16, 16));
  pageRow->addWidget(pageIcon);
  pageRow->addSpacing(8);
  pageRow->addWidget(PlainLabel(title, "lbl_Page", view.Page), 1);
  titleLayout->addLayout(pageRow);
  root->addWidget(title);

  grpCertInfo_ = new QGroupBox(QString::fromUtf8("Информация о сертификате ключа"), this);
  grpCertInfo_->setObjectName("grp_CertInfo");
  grpCertInfo_->setStyleSheet("QGroupBox#grp_CertInfo { font-weight: bold; }");
  auto* rows = new QVBoxLayout(grpCertInfo_);
  rows->addWidget(CertificateRow(grpCertInfo_, "pnl_Owner", "lbl_Owner_Title",
                                 "Владелец:", "lbl_Owner", view.Owner));
  rows->addWidget(CertificateRow(grpCertInfo_, "pnl_Organization", "lbl_Organization_Title",
                                 "Организация:", "lbl_Organization", view.Organization));
  rows->addWidget(CertificateRow(grpCertInfo_, "pnl_Issuer", "lbl_Issuer_Title",
                                 "Выдан:", "lbl_Issuer", view.Issuer));
  rows->addWidget(CertificateRow(grpCertInfo_, "pnl_Valid", "lbl_Valid_Title",
                                 "Срок действия:", "lbl_Valid", view.Validity));
  auto* groupMargins = new QHBoxLayout;
  // This 11 px top margin is the 11 subtracted from the height when the certificate group is
  // hidden.
  groupMargins->setContentsMargins(8, 11, 8, 0);
  groupMargins->addWidget(grpCertInfo_);
  root->addLayout(groupMargins);
  root->addStretch(1);

  auto* buttons = new QHBoxLayout;
  buttons->setContentsMargins(8, 8, 8, 0);
  auto* warning = PlainLabel(this, "img_Warning", {});
  warning->setFixedSize(25, 25);
  warning->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(16, 16));
  lblTimer_ = PlainLabel(this, "lbl_Timer", {});
  lblTimer_->setWordWrap(true);
  btnYes_ = new QPushButton(Q(view.YesCaption), this);
  btnYes_->setObjectName("btn_Yes");
  btnNo_ = new QPushButton(Q(view.NoCaption), this);
  btnNo_->setObjectName("btn_No");
  // Neither button is default or auto-default, so Enter clicks neither; keyPressEvent turns Enter
  // into a refusal.
  for (QPushButton* button : {btnYes_, btnNo_}) {
    button->setMinimumWidth(75);
    button->setAutoDefault(false);
    button->setDefault(false);
  }
  buttons->addWidget(warning);
  buttons->addSpacing(8);
  buttons->addWidget(lblTimer_, 1);
  buttons->addWidget(btnYes_);
  buttons->addSpacing(16);
  buttons->addWidget(btnNo_);
  root->addLayout(buttons);

  // The only place consented_ becomes true.
  connect(btnYes_, &QPushButton::clicked, this, [this] {
    consented_ = true;
    accept();
  });
  connect(btnNo_, &QPushButton::clicked, this, &QDialog::reject);

  timer_ = new QTimer(this);
  timer_->setObjectName("Timer");
  // A tickMs of 0 or less becomes 1 ms; with 1000 the timer label changes once a second.
  timer_->setInterval(std::max(tickMs, 1));
  connect(timer_, &QTimer::timeout, this, [this] { UpdateTime(); });

  // Hiding the group takes its height and top margin away: a group hinting 120 px leaves a window
  // 310 − 131 = 179 px high.
  int height = kHeight;
  if (!view.ShowCertificate) {
    height -= grpCertInfo_->sizeHint().height() + 11;
    grpCertInfo_->hide();
  }
  setFixedSize(kWidth, height);
  // Centred on the primary screen's free area; without a primary screen Qt places it.
  if (const QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());
}

// Plain text format shows request text that looks like markup literally; no interaction means no
// selection or link activation.
QLabel* TDlgCAdES::PlainLabel(QWidget* parent, const char* name, std::string_view text) {
  auto* label = new QLabel(parent);
  label->setObjectName(name);
  label->setTextFormat(Qt::PlainText);
  label->setTextInteractionFlags(Qt::NoTextInteraction);
  label->setText(Q(text));
  return label;
}

// A 20 px row: a bold title, given a provisional 100 px until AlignRowTitles sets the common
// width, and an elided value taking the rest of the row.
QWidget* TDlgCAdES::CertificateRow(QWidget* parent, const char* name, const char* titleName,
                                   const char* title, const char* valueName,
                                   std::string_view value) {
  auto* row = new QWidget(parent);
  row->setObjectName(name);
  row->setFixedHeight(20);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  QLabel* titleLabel = PlainLabel(row, titleName, title);
  QFont bold = titleLabel->font();
  bold.setBold(true);
  titleLabel->setFont(bold);
  titleLabel->setFixedWidth(100);
  rowTitles_.push_back(titleLabel);
  auto* valueLabel = new TElidedLabel(row, Q(value));
  valueLabel->setObjectName(valueName);
  QFont normal = valueLabel->font();
  normal.setBold(false);
  valueLabel->setFont(normal);
  layout->addWidget(titleLabel);
  layout->addWidget(valueLabel, 1);
  return row;
}

// The layout is activated first so the widths AlignRowTitles and FitTitleFont measure are final;
// focus goes to btn_No, and UpdateTime runs once at once so the timer label is filled before the
// first tick.
void TDlgCAdES::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (layout()) layout()->activate();
  AlignRowTitles();
  FitTitleFont();
  btnNo_->setFocus();
  shownAtMs_ = clock_.MonotonicMs();
  timer_->start();
  UpdateTime();
}

// Keys other than Enter, Return and Escape get QDialog's default handling.
void TDlgCAdES::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Escape:
      reject();
      return;
    default:
      QDialog::keyPressEvent(event);
  }
}

// Tries pixel sizes from 34 down to 9 and keeps the first at which the word-wrapped question fits
// the label; if none fits, the loop ends with 9 px set. The measuring rect is at least 1 px wide
// and nearly unbounded in height, so boundingRect reports the wrapped text's full height.
void TDlgCAdES::FitTitleFont() {
  QFont font = lblTitle_->font();
  const QRect area(0, 0, std::max(lblTitle_->width(), 1), INT_MAX / 2);
  for (int px = 34; px > 8; --px) {
    font.setPixelSize(px);
    const QRect needed = QFontMetrics(font).boundingRect(area, Qt::TextWordWrap, lblTitle_->text());
    if (needed.height() <= lblTitle_->height() && needed.width() <= lblTitle_->width()) break;
  }
  lblTitle_->setFont(font);
}

// Each title's width is its text's advance plus 4 px; all titles get the widest one, so the values
// line up in one column.
void TDlgCAdES::AlignRowTitles() {
  int widest = 0;
  for (QLabel* title : rowTitles_)
    widest = std::max(widest, QFontMetrics(title->font()).horizontalAdvance(title->text()) + 4);
  for (QLabel* title : rowTitles_) title->setFixedWidth(widest);
}

// Whole seconds by integer division: were kConfirmDialogSeconds 30, after 2.5 s elapsed is 2 and
// the label reads 28. At the end the timer stops so no further tick arrives, and btn_No is clicked
// so the refusal takes the same reject path as a user's click.
void TDlgCAdES::UpdateTime() {
  const std::int64_t elapsed = (clock_.MonotonicMs() - shownAtMs_) / 1000;
  if (elapsed < kConfirmDialogSeconds) {
    const std::string text = "В разрешении будет отказано автоматически через " +
                             std::to_string(kConfirmDialogSeconds - elapsed) + " сек.";
    lblTimer_->setText(Q(text));
    return;
  }
  timer_->stop();
  btnNo_->click();
}

}  // namespace

TQtDialogPresenter::TQtDialogPresenter(const IClock& clock, int tickMs)
    : clock_(clock), tickMs_(tickMs) {}

// The dialog lives on the stack only for this call; exec runs a nested loop, and whatever ends it
// other than btn_Yes leaves Consented() false.
bool TQtDialogPresenter::ConfirmDialog(const TConfirmDialogView& view) {
  TDlgCAdES dialog(view, clock_, tickMs_);
  dialog.exec();
  return dialog.Consented();
}

// An empty button set becomes OK alone. The refusal MessageRefusal picks is made the default and
// escape button, so Enter, Escape and the close box give it. If that result has no button in the
// set, nothing is made default, and a box closed without a click still returns it through the
// fallback.
TModalResult TQtDialogPresenter::MessageBox(std::string_view caption, std::string_view message,
                                            TMsgDlgType dlgType, TMsgDlgButtons buttons) {
  if (buttons.Empty()) buttons = TMsgDlgButtons{mbOK};
  const TModalResult refusal = MessageRefusal(buttons);

  QMessageBox box;
  // An empty caption falls back to the application title.
  const std::string title = caption.empty() ? ApplicationTitle() : std::string(caption);
  box.setWindowTitle(Q(title));
  box.setTextFormat(Qt::PlainText);
  box.setText(Q(message));
  box.setIcon(IconOf(dlgType));
  MakeQuestionWindow(box);

  std::vector<std::pair<QAbstractButton*, TModalResult>> shown;
  // Buttons are added in table order; mbAll has no standard button, so it gets its own button in
  // the accept role with the table's caption.
  for (const TButtonInfo& info : kButtons) {
    if (!buttons.Contains(info.button)) continue;
    QAbstractButton* button =
        info.standard != QMessageBox::NoButton
            ? static_cast<QAbstractButton*>(box.addButton(info.standard))
            : static_cast<QAbstractButton*>(box.addButton(Q(info.text), QMessageBox::AcceptRole));
    if (info.text) button->setText(Q(info.text));
    shown.emplace_back(button, info.result);
    if (info.result == refusal) {
      // setDefaultButton takes only a QPushButton, so the cast guards against any other button
      // class.
      if (auto* push = qobject_cast<QPushButton*>(button)) box.setDefaultButton(push);
      box.setEscapeButton(button);
    }
  }

  box.exec();
  // Null when the box closed without a button click; it then matches nothing in the list.
  const QAbstractButton* pressed = box.clickedButton();
  for (const auto& [button, result] : shown)
    if (button == pressed) return result;
  return refusal;
}

}  // namespace dravik
