#include "platform/ui/qt/qt_dialog_host.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QTabBar>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/text.h"
#include "platform/ui/property_sheet.h"
#include "platform/ui/qt/internal/control_views.h"
#include "platform/ui/qt/qt_message_loop.h"

namespace qm::ui::qt {

namespace {

using internal::ControlView;
using qm::ui::Button;
using qm::ui::Control;
using qm::ui::ControlKind;

QRect pixels(const RECT& r) { return QRect(r.left, r.top, r.width(), r.height()); }

// When the model's window is destroyed, its frame lets go of it and goes
// too (once the event being handled returns); answers whether it did.
template <class Frame>
bool EndsWithModel(Frame& frame, Change what) {
  if (what != Change::Destroyed) return false;
  frame.Detach();
  frame.hide();
  frame.deleteLater();
  return true;
}

// The window of a dialog or a page: the controls' widgets and views, and the
// dialog's own text, geometry and visibility.
class DialogFrame final : public QDialog, public WindowView {
 public:
  DialogFrame(Dialog& dialog, QWidget* parent, bool page)
      : QDialog(parent, page ? Qt::Widget : Qt::Dialog), m_dialog(&dialog), m_page(page) {
    // A page is a plain child widget inside its sheet, not a window.
    if (page) setWindowFlags(Qt::Widget);
    // Modality counts only when set before the window is first shown (the
    // model shows it before its loop runs): a modal dialog blocks its owner
    // and the owner's owners from the start.
    if (!page && dialog.IsModal()) setWindowModality(Qt::WindowModal);
    setObjectName(QStringLiteral("dialog%1").arg(dialog.Template().id));
    setFont(QtDialogHost::FontOf(dialog.Template().font));
    dialog.SetView(this);
    for (Window* child : dialog.children()) {
      if (auto* control = dynamic_cast<Control*>(child)) m_views.push_back(ControlView::Make(*control, this));
    }
    for (auto& view : m_views) {
      view->widget()->installEventFilter(this);
      for (QWidget* part : view->widget()->findChildren<QWidget*>()) part->installEventFilter(this);
    }
    Render();
  }
  ~DialogFrame() override { Detach(); }

  void Detach() {
    for (auto& view : m_views) view->Detach();
    if (m_dialog && m_dialog->view() == this) m_dialog->SetView(nullptr);
    m_dialog = nullptr;
  }
  Dialog* dialog() const { return m_dialog; }
  // The widget of the model's focus takes the keyboard.
  void TakeFocus() {
    if (m_dialog) FollowFocus();
  }

  // Alt and a letter of this dialog's captions (a page's, sent on by its
  // sheet, which has the keyboard when no control of the page has it).
  bool HandleMnemonic(char letter) {
    if (!m_dialog || letter == 0 || !m_dialog->HasMnemonic(letter)) return false;
    if (m_dialog->UserMnemonic(letter)) FollowFocus();
    return true;
  }

  void OnModelChanged(Window&, Change what, int) override {
    if (!m_dialog || EndsWithModel(*this, what)) return;
    Render();
  }

 protected:
  void keyPressEvent(QKeyEvent* event) override {
    if (m_page) {
      event->ignore();  // the sheet answers Enter and Escape
      return;
    }
    if (!m_dialog) return QDialog::keyPressEvent(event);
    switch (event->key()) {
      case Qt::Key_Return:
      case Qt::Key_Enter:
        PressEnter();
        return;
      case Qt::Key_Escape:
        m_dialog->UserCancel();
        return;
      default:
        break;
    }
    // Alt and a letter with the focus on the dialog itself.
    if (const char letter = MnemonicKey(event); letter != 0 && m_dialog->UserMnemonic(letter)) {
      FollowFocus();
      return;
    }
    QDialog::keyPressEvent(event);
  }
  bool event(QEvent* event) override {
    if (m_dialog && event->type() == QEvent::ShortcutOverride) {
      const char letter = MnemonicKey(static_cast<QKeyEvent*>(event));
      if (letter != 0 && m_dialog->HasMnemonic(letter)) {
        event->accept();
        return true;
      }
    }
    return QDialog::event(event);
  }
  // Tab and Shift+Tab go through the template's Tab stops (Dialog::NextTabItem).
  // Leaving a page's last stop goes on to the sheet's tabs and buttons.
  bool focusNextPrevChild(bool next) override {
    if (!m_dialog) return QDialog::focusNextPrevChild(next);
    ControlView* from = ViewOf(QApplication::focusWidget());
    HWND target = m_dialog->NextTabItem(from ? from->control()->hwnd() : nullptr, !next);
    if (m_page && from && target && Wraps(from->control()->hwnd(), target, next)) {
      return QDialog::focusNextPrevChild(next);
    }
    if (!target) return QDialog::focusNextPrevChild(next);
    SetFocus(target);
    FollowFocus();
    return true;
  }
  // The keys a control's widget sees first: mnemonics, arrow keys on
  // buttons (inside their group), and Enter in a multi-line edit that does
  // not take it (ES_WANTRETURN), which is the dialog's.
  bool eventFilter(QObject* watched, QEvent* event) override {
    // Tab into a group of radio buttons stops at its checked button, as the
    // model's Tab does (the toolkit's own chain, from a sheet's buttons,
    // lands on the group's first).
    if (m_dialog && event->type() == QEvent::FocusIn) {
      const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
      ControlView* view = ViewOf(qobject_cast<QWidget*>(watched));
      if ((reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason) && view && view->control() &&
          view->control()->kind() == ControlKind::RadioButton &&
          static_cast<Button*>(view->control())->GetCheck() != BST_CHECKED) {
        const HWND start = view->control()->hwnd();
        for (HWND h = m_dialog->NextGroupItem(start, false); h && h != start;
             h = m_dialog->NextGroupItem(h, false)) {
          auto* radio = dynamic_cast<Button*>(FromHandle(h));
          if (radio && radio->kind() == ControlKind::RadioButton && radio->GetCheck() == BST_CHECKED) {
            // After the widget's own focus handling, which tells the model
            // of the button that got it.
            QTimer::singleShot(0, this, [this, h] {
              if (!m_dialog || !IsWindow(h)) return;
              SetFocus(h);
              FollowFocus();
            });
            break;
          }
        }
      }
    }
    // Alt and a letter of this dialog's captions is the model's (Qt's own
    // mnemonics would click a button even when two controls share the letter).
    if (m_dialog && (event->type() == QEvent::ShortcutOverride || event->type() == QEvent::KeyPress)) {
      const char letter = MnemonicKey(static_cast<QKeyEvent*>(event));
      if (letter != 0 && m_dialog->HasMnemonic(letter)) {
        event->accept();
        if (event->type() == QEvent::KeyPress && m_dialog->UserMnemonic(letter)) FollowFocus();
        return true;
      }
    }
    if (!m_dialog || event->type() != QEvent::KeyPress) return QDialog::eventFilter(watched, event);
    auto* key = static_cast<QKeyEvent*>(event);
    ControlView* view = ViewOf(qobject_cast<QWidget*>(watched));
    if (!view || !view->control() || (key->modifiers() & (Qt::ControlModifier | Qt::AltModifier))) {
      return QDialog::eventFilter(watched, event);
    }
    const ControlKind kind = view->control()->kind();
    const bool button =
        kind == ControlKind::PushButton || kind == ControlKind::CheckBox || kind == ControlKind::RadioButton;
    const int k = key->key();
    if (button && (k == Qt::Key_Up || k == Qt::Key_Down || k == Qt::Key_Left || k == Qt::Key_Right)) {
      SetFocus(view->control()->hwnd());
      if (m_dialog->UserArrow(k == Qt::Key_Up || k == Qt::Key_Left)) FollowFocus();
      return true;
    }
    if ((k == Qt::Key_Return || k == Qt::Key_Enter) && kind == ControlKind::Edit &&
        (view->control()->style() & ES_MULTILINE) && !(view->control()->style() & ES_WANTRETURN) && !m_page) {
      PressEnter();
      return true;
    }
    return QDialog::eventFilter(watched, event);
  }
  // Escape, the close box and QDialog's own reject all end as IDCANCEL,
  // which the dialog may refuse: the frame stays until the model ends it.
  void reject() override {
    if (m_dialog && !m_page) m_dialog->UserCancel();
  }
  void closeEvent(QCloseEvent* event) override {
    event->ignore();
    if (m_dialog && !m_page) m_dialog->UserCancel();
  }

 private:
  // The letter of Alt+letter (lower case), or 0.
  static char MnemonicKey(const QKeyEvent* key) {
    if ((key->modifiers() & (Qt::AltModifier | Qt::ControlModifier | Qt::MetaModifier)) != Qt::AltModifier) return 0;
    const int k = key->key();
    if (k >= Qt::Key_A && k <= Qt::Key_Z) return static_cast<char>('a' + (k - Qt::Key_A));
    if (k >= Qt::Key_0 && k <= Qt::Key_9) return static_cast<char>('0' + (k - Qt::Key_0));
    return 0;
  }
  // Enter clicks the push button that has the focus, else the default one.
  void PressEnter() {
    ControlView* focused = ViewOf(QApplication::focusWidget());
    if (focused && focused->control() && focused->control()->kind() == ControlKind::PushButton) {
      static_cast<Button*>(focused->control())->UserClick();
      return;
    }
    m_dialog->UserPressEnter();
  }
  // The view whose widget is `w` or holds it.
  ControlView* ViewOf(QWidget* w) const {
    for (; w && w != this; w = w->parentWidget()) {
      for (const auto& view : m_views) {
        if (view->widget() == w) return view->control() ? view.get() : nullptr;
      }
    }
    return nullptr;
  }
  // Whether going from `from` to `to` passes the end of the control list.
  bool Wraps(HWND from, HWND to, bool next) const {
    int a = -1;
    int b = -1;
    const auto& list = m_dialog->children();
    for (int i = 0; i < static_cast<int>(list.size()); ++i) {
      if (list[i]->hwnd() == from) a = i;
      if (list[i]->hwnd() == to) b = i;
    }
    return next ? b <= a : b >= a;
  }
  // The widget of the model's focus takes the keyboard, as from Tab (an
  // edit's text is selected).
  void FollowFocus() {
    const HWND focus = GetFocus();
    for (const auto& view : m_views) {
      if (view->control() && view->control()->hwnd() == focus) {
        // Moved by the keyboard: the style draws where the focus is (a
        // radio button or check box shows none otherwise).
        if (QWidget* top = view->widget()->window()) top->setAttribute(Qt::WA_KeyboardFocusChange);
        view->widget()->setFocus(Qt::TabFocusReason);
        view->widget()->update();
        if (auto* line = qobject_cast<QLineEdit*>(view->widget())) line->selectAll();
        return;
      }
    }
  }

  void Render() {
    setWindowTitle(QString::fromStdString(m_dialog->text()));
    setEnabled(m_dialog->enabled());
    if (m_page) {
      setFixedSize(m_dialog->rect().width(), m_dialog->rect().height());
    } else {
      setGeometry(pixels(m_dialog->rect()));
    }
    setVisible(m_dialog->visible());
  }

  Dialog* m_dialog;
  bool m_page;
  std::vector<std::unique_ptr<ControlView>> m_views;
};

// A property sheet's window: a tab per page, the pages and the buttons.
class SheetFrame final : public QDialog, public WindowView {
 public:
  SheetFrame(PropertySheet& sheet, QWidget* parent) : QDialog(parent), m_sheet(&sheet) {
    setObjectName(QStringLiteral("sheet"));
    m_tabs = new QTabBar(this);
    m_tabs->setObjectName(QStringLiteral("tabs"));
    m_stack = new QStackedWidget(this);
    m_stack->setMinimumSize(sheet.rect().width(), sheet.rect().height());
    m_ok = new QPushButton(tr("OK"), this);
    m_cancel = new QPushButton(tr("Cancel"), this);
    m_apply = new QPushButton(tr("&Apply"), this);
    m_ok->setObjectName(QStringLiteral("ok"));
    m_cancel->setObjectName(QStringLiteral("cancel"));
    m_apply->setObjectName(QStringLiteral("apply"));
    for (QPushButton* b : {m_ok, m_cancel, m_apply}) b->setAutoDefault(false);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(m_ok);
    buttons->addWidget(m_cancel);
    buttons->addWidget(m_apply);
    auto* column = new QVBoxLayout(this);
    column->addWidget(m_tabs);
    column->addWidget(m_stack);
    column->addLayout(buttons);
    QObject::connect(m_tabs, &QTabBar::tabBarClicked, this, [this](int index) {
      if (m_sheet && index >= 0) m_sheet->UserSelectPage(index);
      Render();
    });
    QObject::connect(m_ok, &QPushButton::clicked, this, [this] {
      if (m_sheet) m_sheet->UserOk();
      Render();
    });
    QObject::connect(m_cancel, &QPushButton::clicked, this, [this] {
      if (m_sheet) m_sheet->UserCancel();
    });
    QObject::connect(m_apply, &QPushButton::clicked, this, [this] {
      if (m_sheet) m_sheet->UserApply();
      Render();
    });
    sheet.SetView(this);
    Render();
    Place(sheet.rect());
  }
  ~SheetFrame() override { Detach(); }

  void Detach() {
    if (m_sheet && m_sheet->view() == this) m_sheet->SetView(nullptr);
    m_sheet = nullptr;
  }

  // The widget of a page (made when the engine first shows it).
  QWidget* AddPage(PropertyPage& page, Dialog& dialog, QtDialogHost&) {
    auto* frame = new DialogFrame(dialog, m_stack, true);
    m_pages[&page] = frame;
    m_stack->addWidget(frame);
    Render();
    // The keyboard starts on the page's first control (the model's focus
    // after its WM_INITDIALOG), as a dialog's does: the page's Tab stops,
    // arrows and Alt letters work from the start, and the toolkit's own
    // mnemonics (ambiguous where two captions share a letter) never decide.
    QPointer<DialogFrame> shown(frame);
    QTimer::singleShot(0, this, [this, shown] {
      if (shown && m_stack->currentWidget() == shown && !shown->isAncestorOf(QApplication::focusWidget()))
        shown->TakeFocus();
    });
    return frame;
  }

  void OnModelChanged(Window&, Change what, int) override {
    if (!m_sheet || EndsWithModel(*this, what)) return;
    Render();
  }

 protected:
  // Alt and a letter of the page's captions, while the sheet's own tabs or
  // buttons have the keyboard, are the page's.
  bool event(QEvent* event) override {
    if (m_sheet && event->type() == QEvent::ShortcutOverride) {
      if (DialogFrame* page = ActivePageFrame(); page && page->dialog()) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if ((key->modifiers() & (Qt::AltModifier | Qt::ControlModifier | Qt::MetaModifier)) == Qt::AltModifier &&
            page->dialog()->HasMnemonic(LetterOf(key))) {
          event->accept();
          return true;
        }
      }
    }
    return QDialog::event(event);
  }
  void keyPressEvent(QKeyEvent* event) override {
    if (m_sheet && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
      m_sheet->UserOk();
      return;
    }
    if (m_sheet && (event->modifiers() & (Qt::AltModifier | Qt::ControlModifier | Qt::MetaModifier)) ==
                       Qt::AltModifier) {
      if (DialogFrame* page = ActivePageFrame(); page && page->HandleMnemonic(LetterOf(event))) return;
    }
    // Ctrl+Tab and Ctrl+PgDn go to the next page, with Shift or PgUp back.
    const int key = event->key();
    if (m_sheet && (event->modifiers() & Qt::ControlModifier) &&
        (key == Qt::Key_Tab || key == Qt::Key_Backtab || key == Qt::Key_PageDown || key == Qt::Key_PageUp)) {
      const bool back = key == Qt::Key_Backtab || key == Qt::Key_PageUp || (event->modifiers() & Qt::ShiftModifier);
      const int count = m_sheet->GetPageCount();
      if (count > 0) m_sheet->UserSelectPage((m_sheet->GetActiveIndex() + (back ? count - 1 : 1)) % count);
      Render();
      return;
    }
    QDialog::keyPressEvent(event);
  }
  void reject() override {
    if (m_sheet) m_sheet->UserCancel();
  }
  void closeEvent(QCloseEvent* event) override {
    event->ignore();
    if (m_sheet) m_sheet->UserCancel();
  }

 private:
  DialogFrame* ActivePageFrame() const {
    if (!m_sheet) return nullptr;
    PropertyPage* page = m_sheet->GetActivePage();
    const auto it = page ? m_pages.find(page) : m_pages.end();
    return it == m_pages.end() ? nullptr : dynamic_cast<DialogFrame*>(it->second.data());
  }
  static char LetterOf(const QKeyEvent* key) {
    const int k = key->key();
    if (k >= Qt::Key_A && k <= Qt::Key_Z) return static_cast<char>('a' + (k - Qt::Key_A));
    if (k >= Qt::Key_0 && k <= Qt::Key_9) return static_cast<char>('0' + (k - Qt::Key_0));
    return 0;
  }
  void Render() {
    if (!m_sheet) return;
    setWindowTitle(QString::fromStdString(m_sheet->text()));
    const QSignalBlocker block(m_tabs);
    while (m_tabs->count() > m_sheet->GetPageCount()) m_tabs->removeTab(m_tabs->count() - 1);
    for (int i = 0; i < m_sheet->GetPageCount(); ++i) {
      const QString title = QString::fromStdString(m_sheet->GetPage(i)->Title());
      if (i < m_tabs->count()) {
        m_tabs->setTabText(i, title);
      } else {
        m_tabs->addTab(title);
      }
    }
    const int active = m_sheet->GetActiveIndex();
    if (active >= 0) m_tabs->setCurrentIndex(active);
    if (PropertyPage* page = m_sheet->GetActivePage()) {
      const auto it = m_pages.find(page);
      if (it != m_pages.end() && it->second) m_stack->setCurrentWidget(it->second);
    }
    m_apply->setEnabled(m_sheet->IsApplyEnabled());
    // A sheet the user opened takes the keyboard when it appears, as a
    // window manager would give it (without one it would get it only from
    // a click).
    const bool appears = m_sheet->visible() && !isVisible();
    setVisible(m_sheet->visible());
    if (appears) {
      raise();
      activateWindow();
    }
  }

  // The frame is larger than the pages (tabs, buttons, margins): it goes
  // where the model placed the pages' centre, kept inside the screen.
  void Place(const RECT& pages) {
    adjustSize();
    const QSize size = sizeHint().expandedTo(minimumSizeHint());
    QPoint at(pages.left + (pages.width() - size.width()) / 2, pages.top + (pages.height() - size.height()) / 2);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
      const QRect area = screen->availableGeometry();
      at.setX(std::max(area.left(), std::min(at.x(), area.right() + 1 - size.width())));
      at.setY(std::max(area.top(), std::min(at.y(), area.bottom() + 1 - size.height())));
    }
    move(at);
  }

  PropertySheet* m_sheet;
  QTabBar* m_tabs;
  QStackedWidget* m_stack;
  QPushButton* m_ok;
  QPushButton* m_cancel;
  QPushButton* m_apply;
  std::map<PropertyPage*, QPointer<QWidget>> m_pages;
};

}  // namespace

QtDialogHost::QtDialogHost() { m_previous = BindDialogHost(this); }

// A window that a modal dialog blocks gives the keyboard to that dialog.
// Without a window manager the display hands the focus to whatever window
// was clicked, blocked or not, and keys typed there would be lost.
void KeepKeyboardWithModalDialogs() {
  static QPointer<QObject> hooked;  // lives as long as the application
  auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  if (hooked || !app) return;
  hooked = new QObject(app);
  QObject::connect(app, &QGuiApplication::focusWindowChanged, hooked.data(), [](QWindow* focused) {
    QWidget* modal = QApplication::activeModalWidget();
    if (!focused || !modal || !modal->isVisible() || modal->windowHandle() == focused) return;
    if (focused->type() == Qt::Popup || focused->type() == Qt::ToolTip) return;
    bool blocked = modal->windowModality() == Qt::ApplicationModal;
    for (QWidget* w = modal->parentWidget(); w && !blocked; w = w->parentWidget()) {
      blocked = w->window()->windowHandle() == focused;
    }
    if (!blocked) return;
    QPointer<QWidget> guarded(modal);
    QTimer::singleShot(0, guarded, [guarded] {
      if (!guarded || !guarded->isVisible() || QApplication::activeModalWidget() != guarded) return;
      guarded->raise();
      guarded->activateWindow();
    });
  });
}

// After a modal dialog or box has gone, the window that opened it takes the
// keyboard again, unless another window of the program has it by then (a
// window manager does this itself; without one the keyboard reached no
// window until the next click).
void GiveKeyboardBackTo(QWidget* owner) {
  if (!owner || !QCoreApplication::instance() || QCoreApplication::closingDown()) return;
  QPointer<QWidget> guarded(owner->window());
  QTimer::singleShot(0, guarded, [guarded] {
    if (!guarded || !guarded->isVisible()) return;
    // Another modal window (not the owner itself) has the say now.
    if (QWidget* modal = QApplication::activeModalWidget(); modal && modal != guarded) return;
    const QWindow* focused = QGuiApplication::focusWindow();
    if (focused && focused->isVisible()) return;
    guarded->activateWindow();
  });
}

QtDialogHost::~QtDialogHost() {
  BindDialogHost(m_previous);
  for (auto& [hwnd, frame] : m_frames) delete frame.data();
}

QFont QtDialogHost::FontOf(const DialogFont& font) {
  static const char* const kDesktopSans[] = {"ms shell dlg", "ms shell dlg 2", "ms sans serif", "tahoma",
                                             "microsoft sans serif", "segoe ui"};
  const std::string face = qm::AsciiToLower(font.face);
  QFont out = QApplication::font();
  bool desktop = face.empty();
  for (const char* name : kDesktopSans) desktop = desktop || face == name;
  if (!desktop) out.setFamily(QString::fromStdString(font.face));
  out.setPointSize(font.pointSize > 0 ? font.pointSize : 8);
  return out;
}

DialogBaseUnits QtDialogHost::BaseUnits(const DialogFont& font) {
  const QFontMetrics metrics(FontOf(font));
  // The average width of the 52 letters, rounded, and the font's height.
  const int letters = metrics.horizontalAdvance(
      QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  DialogBaseUnits units{(letters / 26 + 1) / 2, metrics.height()};
  if (units.cx <= 0 || units.cy <= 0) {
    // No font to measure (a missing font package): dialogs would have no size.
    Diagnostic("no metrics for the dialog font " + font.face + "; using 6x13 dialog base units");
    units = {6, 13};
  }
  return units;
}

RECT QtDialogHost::ScreenRect() {
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return RECT{0, 0, 1024, 768};
  const QRect r = screen->availableGeometry();
  return RECT{r.left(), r.top(), r.left() + r.width(), r.top() + r.height()};
}

QWidget* QtDialogHost::WidgetOf(HWND hwnd) const {
  const auto it = m_frames.find(hwnd);
  return it == m_frames.end() ? nullptr : it->second.data();
}

void QtDialogHost::BindWidget(HWND hwnd, QWidget* widget) {
  if (widget)
    m_frames[hwnd] = widget;
  else
    m_frames.erase(hwnd);
}

void QtDialogHost::CreateView(Dialog& dialog) {
  if (auto* sheet = dynamic_cast<PropertySheet*>(dialog.parent())) {
    auto* frame = dynamic_cast<SheetFrame*>(WidgetOf(sheet->hwnd()));
    auto* page = dynamic_cast<PropertyPage*>(&dialog);
    if (frame && page) {
      m_frames[dialog.hwnd()] = frame->AddPage(*page, dialog, *this);
      return;
    }
  }
  m_frames[dialog.hwnd()] = new DialogFrame(dialog, WidgetOf(dialog.owner()), false);
}

void QtDialogHost::RunModal(Dialog& dialog) {
  KeepKeyboardWithModalDialogs();
  QWidget* frame = WidgetOf(dialog.hwnd());
  // Once it ends, its owner takes the keyboard back.
  struct GiveBack {
    QPointer<QWidget> owner;
    ~GiveBack() { GiveKeyboardBackTo(owner); }
  } giveBack{frame ? frame->parentWidget() : nullptr};
  if (frame) {
    // Modal to the owner's window only; without one it blocks nothing. A
    // window shown before it was made modal takes the change only when it
    // is shown again.
    if (frame->windowModality() != Qt::WindowModal) {
      frame->hide();
      frame->setWindowModality(Qt::WindowModal);
    }
    frame->show();
    frame->raise();
    frame->activateWindow();
  }
  // Until the dialog ends, or the application's loop was told to end (the
  // dialog then leaves its run without a result: IDCANCEL).
  while (!dialog.IsEnded() && !QuitRequested() && !QCoreApplication::closingDown()) {
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::AllEvents);
  }
}

void QtDialogHost::CreateSheetView(PropertySheet& sheet) {
  m_frames[sheet.hwnd()] = new SheetFrame(sheet, WidgetOf(sheet.owner()));
}

void QtDialogHost::DestroyView(Window& window) {
  const auto it = m_frames.find(window.hwnd());
  if (it == m_frames.end()) return;
  QPointer<QWidget> frame = it->second;
  m_frames.erase(it);
  if (!frame) return;
  // The frame may be the sender of the click that ended it: it goes once
  // the event is handled.
  if (auto* d = dynamic_cast<DialogFrame*>(frame.data())) d->Detach();
  if (auto* s = dynamic_cast<SheetFrame*>(frame.data())) s->Detach();
  // A window that had the keyboard gives it back to the one that opened it.
  if (frame->isWindow() && frame->isActiveWindow()) GiveKeyboardBackTo(frame->parentWidget());
  frame->hide();
  frame->deleteLater();
}

void QtDialogHost::Activate(Window& window) {
  if (QWidget* frame = WidgetOf(window.hwnd())) {
    frame->show();
    frame->raise();
    frame->activateWindow();
  }
}

}  // namespace qm::ui::qt
