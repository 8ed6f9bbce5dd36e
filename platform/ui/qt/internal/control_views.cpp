/*
 * Shows model controls as Qt widgets and carries the user's input back to the model.
 * ControlView::Make picks a view by the control's kind, registers it with the control and renders
 * it once; later changes arrive in OnModelChanged, which sets a widget property directly or calls
 * RenderItems or RenderState. In the other direction, widget signals run lambdas that hand a
 * User... call to the model through Input. Rendering from the model happens with the widget's
 * signals blocked, so a change made by the program does not come back as typing or clicking.
 * Detach clears m_control when the control goes, and code that can run afterwards tests that
 * pointer first.
 */
#include "platform/ui/qt/internal/control_views.h"

#include <QAbstractTableModel>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIntValidator>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QTextBlock>
#include <QTextBlockFormat>
#include <QTextCursor>
#include <QTextEdit>
#include <QTimer>
#include <QTreeView>
#include <functional>
#include <optional>

#include "platform/ui/qt/qt_resources.h"
#include "platform/ui/resources.h"

namespace qm::ui::qt::internal {

namespace {

// Takes width and height instead of the right and bottom edges: QRect's two-corner constructor
// counts the second corner as inside and would come out one pixel larger each way.
QRect pixels(const RECT& r) { return QRect(r.left, r.top, r.width(), r.height()); }

// Model strings are read as UTF-8, which is what fromStdString decodes and toStdString produces on
// the way back.
QString fromModel(const std::string& text) { return QString::fromStdString(text); }

// Multi-line controls keep CR LF line ends in the model, as Win32 edits do.
QString linesFromModel(const std::string& text) {
  // Qt's toPlainText returns bare LF line ends. Without this the comparison in RenderState would
  // differ for any text of two lines or more, and the text would be set again on each render.
  return QString::fromStdString(text).replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
}
// The inverse of linesFromModel, applied to what the user typed before it goes to UserType.
std::string linesToModel(const QString& text) {
  QString lines = text;
  // Folding CR LF to LF first keeps existing pairs from becoming CR CR LF: "a\r\nb\nc" turns into
  // "a\nb\nc" and then "a\r\nb\r\nc".
  lines.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(QStringLiteral("\n"), QStringLiteral("\r\n"));
  return lines.toStdString();
}

// Watches a widget's events for the view (focus, clicks on labels); the
// watch ends when the hook is destroyed.
class EventHook final : public QObject {
 public:
  // The hook has no QObject parent; the view that asked for it owns it through m_hooks, and Qt
  // drops the filter when the hook is deleted.
  EventHook(QObject* watched, std::function<void(QEvent*)> onEvent) : m_onEvent(std::move(onEvent)) {
    watched->installEventFilter(this);
  }
  // Runs before the watched widget handles the event, so the callback sees the widget's state as
  // it was before a key or click took effect.
  bool eventFilter(QObject*, QEvent* event) override {
    m_onEvent(event);
    // False lets the event continue to the widget: hooks observe and do not swallow.
    return false;
  }

 private:
  std::function<void(QEvent*)> m_onEvent;
};

// --- edits ------------------------------------------------------------------

class LineEditView final : public ControlView {
 public:
  LineEditView(Edit& edit, QWidget* parent) : ControlView(edit, new QLineEdit(parent)), m_edit(edit) {
    // textEdited fires for the user's edits and not for setText, so text put in by RenderState
    // does not return to the model as typing.
    QObject::connect(box(), &QLineEdit::textEdited, context(),
                     [this](const QString& text) { Input([&] { m_edit.UserType(text.toStdString()); }); });
  }
  void RenderState() override {
    box()->setReadOnly(m_edit.IsReadOnly());
    box()->setEchoMode(m_edit.IsPassword() ? QLineEdit::Password : QLineEdit::Normal);
    const QString text = fromModel(m_edit.text());
    // setText moves the caret to the end and drops the undo history, so it is skipped when the
    // text already matches, as it does when the model merely took over what was typed.
    if (box()->text() != text) box()->setText(text);
  }

 private:
  // The cast holds because the constructor created exactly this widget type; the box() helpers of
  // the other views rest on the same rule.
  QLineEdit* box() const { return static_cast<QLineEdit*>(m_widget); }
  Edit& m_edit;
};

// Unlike QLineEdit, the plain text editor has no signal for user edits alone: textChanged also
// fires for setPlainText. The view therefore depends on RenderState running while the widget's
// signals are blocked, or the model's own text would be reported as typed.
class MultiLineEditView final : public ControlView {
 public:
  MultiLineEditView(Edit& edit, QWidget* parent)
      : ControlView(edit, new QPlainTextEdit(parent)), m_edit(edit) {
    // Tab moves to the next control, as in a dialog, instead of inserting a tab character.
    box()->setTabChangesFocus(true);
    QObject::connect(box(), &QPlainTextEdit::textChanged, context(), [this] {
      Input([&] { m_edit.UserType(linesToModel(box()->toPlainText())); });
    });
  }
  void RenderState() override {
    box()->setReadOnly(m_edit.IsReadOnly());
    const QString text = linesFromModel(m_edit.text());
    // Setting the text resets caret, scroll position and undo history, hence the comparison first.
    if (box()->toPlainText() != text) box()->setPlainText(text);
  }

 private:
  QPlainTextEdit* box() const { return static_cast<QPlainTextEdit*>(m_widget); }
  Edit& m_edit;
};

// The multi-line edit again, with tab stops and a background colour taken from the model. As
// there, textChanged fires for program changes too, so rendering needs blocked signals.
class RichEditView final : public ControlView {
 public:
  RichEditView(RichEdit& edit, QWidget* parent) : ControlView(edit, new QTextEdit(parent)), m_edit(edit) {
    // Pasted text loses its formatting; the model receives plain text only, so formatting in the
    // widget would have no counterpart there.
    box()->setAcceptRichText(false);
    box()->setTabChangesFocus(true);
    QObject::connect(box(), &QTextEdit::textChanged, context(), [this] {
      Input([&] { m_edit.UserType(linesToModel(box()->toPlainText())); });
    });
  }
  void RenderState() override {
    box()->setReadOnly(m_edit.IsReadOnly());
    const QString text = linesFromModel(m_edit.text());
    // Kept for the tab stop step below, since replacing the text can replace the paragraphs that
    // carried the formats.
    const bool newText = box()->toPlainText() != text;
    if (newText) box()->setPlainText(text);
    // Tab stops are in twips: 1440 to the inch of the screen.
    QList<QTextOption::Tab> tabs;
    for (LONG twips : m_edit.GetTabStops()) {
      // At 96 dots to the inch a stop at 720 twips lands at 720 * 96 / 1440 = 48 pixels. The
      // 1440.0 keeps the fraction, which integer division would cut off.
      tabs.append(QTextOption::Tab(twips * box()->logicalDpiX() / 1440.0, QTextOption::LeftTab));
    }
    QTextOption option = box()->document()->defaultTextOption();
    option.setTabs(tabs);
    box()->document()->setDefaultTextOption(option);
    // The document's layout takes its tab stops from each paragraph's
    // format, not from the default option: every paragraph gets them.
    if (newText || box()->document()->begin().blockFormat().tabPositions() != tabs) {
      // mergeBlockFormat edits the document and would raise textChanged. The blocker restores the
      // former state when it ends, so nesting it inside the one held by the caller does no harm.
      const QSignalBlocker quiet(box());
      QTextCursor all(box()->document());
      all.select(QTextCursor::Document);
      QTextBlockFormat format;
      format.setTabPositions(tabs);
      all.mergeBlockFormat(format);
    }
    QPalette palette = box()->palette();
    // The system colour is read from the application's palette, not from the box's own, which may
    // still hold a colour set by an earlier render.
    if (m_edit.UsesSystemBackground()) {
      palette.setColor(QPalette::Base, QApplication::palette().color(QPalette::Base));
    } else {
      const COLORREF c = m_edit.GetBackgroundColor();  // 0x00BBGGRR
      palette.setColor(QPalette::Base, QColor(GetRValue(c), GetGValue(c), GetBValue(c)));
    }
    box()->setPalette(palette);
  }

 private:
  QTextEdit* box() const { return static_cast<QTextEdit*>(m_widget); }
  RichEdit& m_edit;
};

// --- statics ----------------------------------------------------------------

class StaticView final : public ControlView {
 public:
  StaticView(Static& label, QWidget* parent) : ControlView(label, new QLabel(parent)), m_static(label) {
    box()->setTextFormat(Qt::PlainText);
    // QLabel has no clicked signal, so the release of a mouse button over the label is taken as
    // the click.
    Watch(box(), [this](QEvent* e) {
      if (e->type() == QEvent::MouseButtonRelease) Input([&] { m_static.UserClick(); });
    });
  }
  void RenderState() override {
    if (m_static.kind() == ControlKind::Icon) {
      // The program's icon, else the picture the template names; scaled
      // down to the control, never up past its own size.
      const QSize size = box()->size().isEmpty() ? QSize(32, 32) : box()->size();
      QPixmap picture;
      if (m_static.GetIcon()) {
        picture = IconOf(m_static.GetIcon()).pixmap(size);
      } else {
        picture = TemplateImage(m_static.text());
      }
      // A 64 by 32 picture in a 32 by 32 control becomes 32 by 16, while a 16 by 16 one stays as
      // it is.
      if (!picture.isNull() && (picture.width() > size.width() || picture.height() > size.height())) {
        picture = picture.scaled(size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
      }
      box()->setAlignment(Qt::AlignCenter);
      box()->setPixmap(picture);
      return;
    }
    // The low two bits of the style hold the alignment: 0 left, 1 centre, 2 right. The remaining
    // value falls to left.
    const DWORD align = m_static.style() & 0x3;
    box()->setAlignment((align == SS_CENTER ? Qt::AlignHCenter : align == SS_RIGHT ? Qt::AlignRight : Qt::AlignLeft) |
                        Qt::AlignTop);
    box()->setWordWrap(true);
    // The mnemonic letter is underlined, as Win32 draws "&x".
    const QString plain = PlainCaption(m_static.text());
    // The index counts in the plain caption, not in the raw text: "Save &As" gives "Save As" and
    // 5, so the label shows "Save ", an underlined "A" and "s".
    const int at = MnemonicIndex(m_static.text());
    if (at < 0) {
      // Set again on each render, because an earlier caption with a mnemonic may have left the
      // label in rich text.
      box()->setTextFormat(Qt::PlainText);
      box()->setText(plain);
    } else {
      box()->setTextFormat(Qt::RichText);
      // The three pieces are escaped separately, so "<" or "&" in a caption shows as itself and
      // the underline tags remain the only markup.
      box()->setText(plain.left(at).toHtmlEscaped() + QStringLiteral("<u>") + plain.mid(at, 1).toHtmlEscaped() +
                     QStringLiteral("</u>") + plain.mid(at + 1).toHtmlEscaped());
    }
  }

 private:
  QLabel* box() const { return static_cast<QLabel*>(m_widget); }
  Static& m_static;
};

// The title goes in with its "&" intact, because QGroupBox reads "&x" as a mnemonic itself; QLabel
// without a buddy does not, which is why StaticView does that work by hand.
class GroupView final : public ControlView {
 public:
  GroupView(Control& group, QWidget* parent) : ControlView(group, new QGroupBox(parent)) {
    m_widget->lower();  // a frame behind the controls it surrounds, not their parent
  }
  void RenderState() override { static_cast<QGroupBox*>(m_widget)->setTitle(fromModel(m_control->text())); }
};

// --- buttons ------------------------------------------------------------------

class ButtonView final : public ControlView {
 public:
  // Serves push buttons, check boxes and radio buttons through their common base. The clicked
  // signal is not raised by setChecked or setCheckState, so rendering a state does not count as a
  // click.
  ButtonView(Button& button, QAbstractButton* widget) : ControlView(button, widget), m_button(button) {
    QObject::connect(box(), &QAbstractButton::clicked, context(), [this] { Input([&] { m_button.UserClick(); }); });
    // In a QDialog a push button is auto-default from the start and would become the default when
    // focused; which button is the default comes from the model in RenderState.
    if (auto* push = qobject_cast<QPushButton*>(box())) push->setAutoDefault(false);
    // Qt would otherwise uncheck the other radio buttons under the same parent, merging separate
    // groups of a dialog into one. The checks shown come from the model.
    if (auto* radio = qobject_cast<QRadioButton*>(box())) radio->setAutoExclusive(false);
  }
  void RenderState() override {
    if (auto* check = qobject_cast<QCheckBox*>(box())) {
      check->setTristate(m_button.IsThreeState());
      const int state = m_button.GetCheck();
      check->setCheckState(state == BST_CHECKED         ? Qt::Checked
                           : state == BST_INDETERMINATE ? Qt::PartiallyChecked
                                                        : Qt::Unchecked);
    } else if (qobject_cast<QRadioButton*>(box())) {
      box()->setChecked(m_button.GetCheck() == BST_CHECKED);
    } else if (auto* push = qobject_cast<QPushButton*>(box())) {
      push->setDefault(m_button.IsDefault());
      const QPixmap bitmap = BitmapOf(m_button.GetBitmap());
      push->setIcon(bitmap.isNull() ? QIcon() : QIcon(bitmap));
      // A BS_BITMAP button is its picture; another one shows it before its
      // caption, a line high. Either kept in proportion.
      if (!bitmap.isNull()) {
        // A button 23 pixels high leaves a line of 15; below 16 pixels the floor of 8 applies. The
        // height is already current on the first render because Render sets the geometry before
        // the state.
        const int line = std::max(8, push->height() - 8);
        const QSize room = bitmapShown() ? push->size() - QSize(6, 6) : QSize(line, line);
        // For a line of 15, a 32 by 16 bitmap gets an icon size of 15 by 7.
        push->setIconSize(bitmap.size().scaled(room, Qt::KeepAspectRatio));
      }
    }
    box()->setText(bitmapShown() ? QString() : fromModel(m_button.text()));
  }

 private:
  // Needs both the style and a picture: a BS_BITMAP button whose bitmap is not set yet still shows
  // its caption instead of staying blank.
  bool bitmapShown() const { return (m_button.style() & BS_BITMAP) && m_button.GetBitmap(); }
  QAbstractButton* box() const { return static_cast<QAbstractButton*>(m_widget); }
  Button& m_button;
};

// The widget has to exist before ButtonView is built, because the base constructor takes it
// finished. Make calls this for three kinds, and the push button is the default case.
QAbstractButton* makeButton(const Button& button, QWidget* parent) {
  switch (button.kind()) {
    case ControlKind::CheckBox:
      return new QCheckBox(parent);
    case ControlKind::RadioButton:
      return new QRadioButton(parent);
    default:
      return new QPushButton(parent);
  }
}

// --- lists ----------------------------------------------------------------------

class ComboView final : public ControlView {
 public:
  ComboView(ComboBox& combo, QWidget* parent) : ControlView(combo, new QComboBox(parent)), m_combo(combo) {
    // Must come before the lineEdit() call below, which returns null for a combo box that is not
    // editable.
    box()->setEditable(!m_combo.IsDropDownList());
    // By default Enter in an editable box adds the typed text as a new item, which would put the
    // widget's list out of step with the model's.
    box()->setInsertPolicy(QComboBox::NoInsert);
    // activated fires when the user picks an item, even the one already chosen, and not for
    // setCurrentIndex.
    QObject::connect(box(), &QComboBox::activated, context(), [this](int index) {
      Input([&] { m_combo.UserSelect(index); });
    });
    if (QLineEdit* line = box()->lineEdit()) {
      QObject::connect(line, &QLineEdit::textEdited, context(), [this](const QString& text) {
        Input([&] { m_combo.UserType(text.toStdString()); });
      });
    }
  }
  // A template gives a drop-down the height of its opened list: the closed
  // box is one line high and the rest is the list's drop height.
  QRect Placement(const RECT& rect) const override {
    const int line = box()->sizeHint().height();
    const int item = std::max(1, box()->fontMetrics().height() + 2);
    // A template height of 100 with a line of 22 and items of 18 gives (100 - 22) / 18 = 4 visible
    // items. A rectangle no higher than the line still gets one.
    box()->setMaxVisibleItems(std::max(1, (static_cast<int>(rect.height()) - line) / item));
    return QRect(rect.left, rect.top, rect.width(), line);
  }
  // The index is ignored and the list refilled whole; the selection lost by clear() comes back
  // through RenderState.
  void RenderItems(int) override {
    QSignalBlocker block(box());
    box()->clear();
    std::string text;
    for (int i = 0; i < m_combo.GetCount(); ++i) {
      m_combo.GetLBText(i, text);
      box()->addItem(fromModel(text));
    }
    RenderState();
  }
  void RenderState() override {
    // A differing count means the items are stale. RenderItems fills them and calls back here with
    // equal counts, so the two do not call each other endlessly.
    if (box()->count() != m_combo.GetCount()) return RenderItems(-1);
    // Comes before the edit text on purpose: choosing an index copies that item's text into the
    // line edit and would overwrite what the user typed. An index of -1 clears the choice.
    box()->setCurrentIndex(m_combo.GetCurSel());
    if (box()->isEditable() && box()->currentText() != fromModel(m_combo.text())) {
      box()->setEditText(fromModel(m_combo.text()));
    }
  }

 private:
  QComboBox* box() const { return static_cast<QComboBox*>(m_widget); }
  ComboBox& m_combo;
};

class ListBoxView final : public ControlView {
 public:
  ListBoxView(ListBox& list, QWidget* parent) : ControlView(list, new QListWidget(parent)), m_list(list) {
    // In MultiSelection mode a click toggles one row and leaves the others, without a modifier
    // key.
    box()->setSelectionMode(m_list.IsMultiSel() ? QAbstractItemView::MultiSelection
                                                : QAbstractItemView::SingleSelection);
    QObject::connect(box(), &QListWidget::clicked, context(), [this](const QModelIndex& index) {
      Input([&] { m_list.UserSelect(index.row()); });
    });
    QObject::connect(box(), &QListWidget::doubleClicked, context(), [this](const QModelIndex& index) {
      Input([&] { m_list.UserDoubleClick(index.row()); });
    });
  }
  // Refills the whole list whatever the index, then restores the selection, which clear() removed.
  void RenderItems(int) override {
    QSignalBlocker block(box());
    box()->clear();
    std::string text;
    for (int i = 0; i < m_list.GetCount(); ++i) {
      m_list.GetText(i, text);
      box()->addItem(fromModel(text));
    }
    RenderState();
  }
  void RenderState() override {
    if (box()->count() != m_list.GetCount()) return RenderItems(-1);
    // Testing for more than 0 makes a negative error result count as not selected.
    for (int i = 0; i < box()->count(); ++i) box()->item(i)->setSelected(m_list.GetSel(i) > 0);
    if (!m_list.IsMultiSel() && m_list.GetCurSel() >= 0) {
      // NoUpdate moves the current row alone; the default would also change the selection just
      // set.
      box()->setCurrentRow(m_list.GetCurSel(), QItemSelectionModel::NoUpdate);
    }
  }

 private:
  QListWidget* box() const { return static_cast<QListWidget*>(m_widget); }
  ListBox& m_list;
};

// The rows of a list view, asked lazily: an owner-data list is never
// materialised (its texts come from the dialog through LVN_GETDISPINFO when
// a row is painted).
class ListViewModel final : public QAbstractTableModel {
 public:
  explicit ListViewModel(ListView& list) : m_list(&list) {}
  // Cuts the link to the control while the tree may still hold the model. The reset makes the tree
  // forget its rows, and from then on the counts are 0 and data() returns nothing.
  void Detach() {
    beginResetModel();
    m_list = nullptr;
    endResetModel();
  }
  void Reset() {
    beginResetModel();
    endResetModel();
  }
  void RowChanged(int row) {
    // The span runs from the first column to the last, so the whole row is drawn again; max keeps
    // the column from going negative.
    emit dataChanged(index(row, 0), index(row, std::max(0, columnCount() - 1)));
  }
  int rowCount(const QModelIndex& parent = {}) const override {
    // A valid parent means the tree asks for children of a row. There are none: the list is flat.
    return parent.isValid() || !m_list ? 0 : m_list->GetItemCount();
  }
  int columnCount(const QModelIndex& parent = {}) const override {
    // At least one column, so a list whose columns are not defined yet can still show its rows.
    return parent.isValid() || !m_list ? 0 : std::max(1, m_list->GetColumnCount());
  }
  QVariant data(const QModelIndex& index, int role) const override {
    if (!m_list || !index.isValid()) return {};
    if (role == Qt::DisplayRole) return fromModel(m_list->GetItemText(index.row(), index.column()));
    if (role == Qt::TextAlignmentRole) return alignment(index.column());
    return {};
  }
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
    if (!m_list || orientation != Qt::Horizontal) return {};
    const ListViewColumn* column = m_list->GetColumn(section);
    if (!column) return {};
    if (role == Qt::DisplayRole) return fromModel(column->text);
    if (role == Qt::TextAlignmentRole) return alignment(section);
    return {};
  }

 private:
  // The low two bits of the format choose the side, and a missing column counts as left. Callers
  // have already checked m_list.
  QVariant alignment(int column) const {
    const ListViewColumn* c = m_list->GetColumn(column);
    const int format = c ? c->format & 0x3 : LVCFMT_LEFT;
    const Qt::Alignment h = format == LVCFMT_RIGHT    ? Qt::AlignRight
                            : format == LVCFMT_CENTER ? Qt::AlignHCenter
                                                      : Qt::AlignLeft;
    return QVariant::fromValue(h | Qt::AlignVCenter);
  }
  ListView* m_list;
};

// Draws a list view as a flat QTreeView. It remembers the row and column counts it last rendered,
// and these decide whether a change can be shown by redrawing one row or needs a full reset.
class ListViewView final : public ControlView {
 public:
  ListViewView(ListView& list, QWidget* parent)
      : ControlView(list, new QTreeView(parent)), m_list(list), m_model(new ListViewModel(list)) {
    QTreeView* tree = box();
    // The tree owns the model, so the model can outlive this view.
    m_model->setParent(tree);
    tree->setModel(m_model);
    tree->setRootIsDecorated(false);
    tree->setItemsExpandable(false);
    // The tree then measures one row and uses that height for all. Otherwise it would ask for the
    // texts of all rows to lay them out, which defeats an owner-data list.
    tree->setUniformRowHeights(true);
    tree->setAllColumnsShowFocus(true);
    tree->setSelectionBehavior(QAbstractItemView::SelectRows);
    tree->setSelectionMode(m_list.IsSingleSel() ? QAbstractItemView::SingleSelection
                                                : QAbstractItemView::ExtendedSelection);
    tree->setContextMenuPolicy(Qt::CustomContextMenu);
    tree->header()->setStretchLastSection(false);
    QObject::connect(tree, &QTreeView::clicked, context(), [this](const QModelIndex& index) {
      const bool extend = QApplication::keyboardModifiers() & Qt::ControlModifier;
      Input([&] { m_list.UserClickItem(index.row(), extend); });
    });
    QObject::connect(tree, &QTreeView::doubleClicked, context(), [this](const QModelIndex& index) {
      Input([&] { m_list.UserDoubleClickItem(index.row()); });
    });
    QObject::connect(tree, &QTreeView::customContextMenuRequested, context(), [this](const QPoint& at) {
      // Over empty space indexAt gives an invalid index, so the model is told row -1.
      const int row = box()->indexAt(at).row();
      Input([&] { m_list.UserRightClickItem(row); });
    });
    QObject::connect(tree->header(), &QHeaderView::sectionClicked, context(), [this](int column) {
      Input([&] { m_list.UserClickColumn(column); });
    });
    // Scrolling changes the rows in sight, so the hint is worked out again.
    QObject::connect(tree->verticalScrollBar(), &QScrollBar::valueChanged, context(), [this] { CacheHint(); });
  }
  // The model belongs to the tree, so it is emptied here and not deleted; the tree must still
  // exist at this point.
  ~ListViewView() override { m_model->Detach(); }

  void RenderItems(int index) override {
    // One row is redrawn alone only if the index is in range and both counts are unchanged. After
    // an insertion or removal the tree's layout is out of date, and the full reset runs.
    if (index >= 0 && index < m_model->rowCount() && m_rows == m_list.GetItemCount() &&
        m_columns == m_list.GetColumnCount()) {
      m_model->RowChanged(index);
    } else {
      m_model->Reset();
      // The counts are stored before RenderState runs, which compares them with the list and would
      // otherwise call back here without end.
      m_rows = m_list.GetItemCount();
      m_columns = m_list.GetColumnCount();
      // The widths the program gave; a column of width 0 is hidden.
      for (int c = 0; c < m_columns; ++c) {
        const ListViewColumn* column = m_list.GetColumn(c);
        if (!column) continue;
        box()->header()->setSectionHidden(c, column->width == 0);
        if (column->width > 0) box()->header()->resizeSection(c, column->width);
      }
      CacheHint();
    }
    RenderState();
  }
  void RenderState() override {
    if (m_rows != m_list.GetItemCount() || m_columns != m_list.GetColumnCount()) return RenderItems(-1);
    box()->header()->setSectionsClickable(!(m_list.style() & LVS_NOSORTHEADER));
    QItemSelection selection;
    // Starting from -1 finds the first selected row, and each result is the start for the next
    // search, so unselected rows are not visited here.
    for (int i = m_list.GetNextItem(-1, LVNI_SELECTED); i >= 0; i = m_list.GetNextItem(i, LVNI_SELECTED)) {
      selection.select(m_model->index(i, 0), m_model->index(i, std::max(0, m_model->columnCount() - 1)));
    }
    QItemSelectionModel* chosen = box()->selectionModel();
    // Keeps the tree from reacting to a selection that came from the model. It also silences the
    // signals that make the tree repaint, hence the explicit viewport update below.
    QSignalBlocker block(chosen);
    chosen->select(selection, QItemSelectionModel::ClearAndSelect);
    const int focused = m_list.GetNextItem(-1, LVNI_FOCUSED);
    chosen->setCurrentIndex(focused >= 0 ? m_model->index(focused, 0) : QModelIndex(),
                            QItemSelectionModel::NoUpdate);
    box()->viewport()->update();
    const int visible = m_list.GetEnsureVisibleRequest();
    // The request stays readable in the model after it is met, so the last row scrolled to is
    // remembered. Without that, any later state change would pull the list back from where the
    // user had scrolled.
    if (visible >= 0 && visible < m_rows && visible != m_ensured) {
      m_ensured = visible;
      box()->scrollTo(m_model->index(visible, 0));
    }
  }

 private:
  // Tells an owner-data list which rows are about to be painted.
  void CacheHint() {
    if (!m_list.IsOwnerData() || m_rows == 0 || !m_control) return;
    QTreeView* tree = box();
    const QModelIndex top = tree->indexAt(QPoint(0, 0));
    // Probes the lowest pixel line of the viewport. If the rows end above it the index is invalid
    // and the last row is used: 5 rows in a tall list give the range 0 to 4.
    const QModelIndex bottom = tree->indexAt(QPoint(0, tree->viewport()->height() - 1));
    const int from = top.isValid() ? top.row() : 0;
    const int to = bottom.isValid() ? bottom.row() : m_rows - 1;
    // The same range is not announced twice in a row.
    if (from == m_hintFrom && to == m_hintTo) return;
    m_hintFrom = from;
    m_hintTo = to;
    m_list.UserCacheHint(from, to);
  }
  QTreeView* box() const { return static_cast<QTreeView*>(m_widget); }
  ListView& m_list;
  ListViewModel* m_model;
  // -1 matches no real count, so nothing counts as rendered before the first full pass.
  int m_rows = -1;
  int m_columns = -1;
  int m_ensured = -1;
  int m_hintFrom = -1;
  int m_hintTo = -1;
};

// --- the rest -----------------------------------------------------------------

class ProgressView final : public ControlView {
 public:
  ProgressView(ProgressBar& bar, QWidget* parent) : ControlView(bar, new QProgressBar(parent)), m_bar(bar) {
    static_cast<QProgressBar*>(m_widget)->setTextVisible(false);
  }
  void RenderState() override {
    auto* bar = static_cast<QProgressBar*>(m_widget);
    // The range goes first because QProgressBar ignores a value outside its current range. If both
    // ends are 0, Qt shows a busy bar.
    bar->setRange(m_bar.GetLow(), m_bar.GetHigh());
    bar->setValue(m_bar.GetPos());
  }

 private:
  ProgressBar& m_bar;
};

// One model control made of four line edits in a plain container. Each part reports its own typing
// and focus, since the base class watches and blocks just the container.
class IpAddressView final : public ControlView {
 public:
  IpAddressView(IpAddress& address, QWidget* parent) : ControlView(address, new QWidget(parent)), m_address(address) {
    auto* row = new QHBoxLayout(m_widget);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    for (int i = 0; i < 4; ++i) {
      if (i > 0) row->addWidget(new QLabel(QStringLiteral("."), m_widget));
      m_fields[i] = new QLineEdit(m_widget);
      m_fields[i]->setMaxLength(4);  // three digits, and the "." that ends the part
      m_fields[i]->setAlignment(Qt::AlignHCenter);
      m_fields[i]->setObjectName(QStringLiteral("field%1").arg(i));
      row->addWidget(m_fields[i]);
      QObject::connect(m_fields[i], &QLineEdit::textEdited, context(),
                       [this, i](const QString& text) { Typed(i, text); });
      // Backspace in an empty field goes back to the field before; the
      // fields stand for the control in the model's focus.
      Watch(m_fields[i], [this, i](QEvent* e) {
        if (e->type() == QEvent::FocusIn && m_control) m_control->UserFocus(true);
        if (e->type() == QEvent::FocusOut && m_control) m_control->UserFocus(false);
        if (e->type() != QEvent::KeyPress || i == 0) return;
        // The hook sees the key before the field does. The Backspace that erases the last digit
        // finds the field still filled and stays there; the next one finds it empty and moves
        // back.
        if (static_cast<QKeyEvent*>(e)->key() == Qt::Key_Backspace && m_fields[i]->text().isEmpty()) {
          m_fields[i - 1]->setFocus(Qt::OtherFocusReason);
          // Puts the caret behind the last digit without selecting, so the next Backspace erases
          // one digit.
          m_fields[i - 1]->end(false);
        }
      });
    }
    // Focus given to the container, as OnModelChanged does, lands in the first part.
    m_widget->setFocusProxy(m_fields[0]);
  }
  void RenderState() override {
    for (int i = 0; i < 4; ++i) {
      const auto value = m_address.GetField(i);
      // A part without a value shows blank, which keeps it apart from a typed 0.
      const QString text = value ? QString::number(*value) : QString();
      QSignalBlocker block(m_fields[i]);
      // Unchanged parts are left alone, so the caret stays where the user is typing.
      if (m_fields[i]->text() != text) m_fields[i]->setText(text);
    }
  }

 private:
  // What a person types into one part: "." ends the part (unless it is
  // still empty) and so does its third digit; the next part takes over.
  void Typed(int i, const QString& text) {
    QString digits = text;
    const qsizetype dot = digits.indexOf(QLatin1Char('.'));
    const bool ended = dot > 0;
    if (dot >= 0) digits.truncate(dot);
    Input([&] { m_address.UserSetField(i, digits.toStdString()); });
    // Handling the input may have ended the control; then the fields are left alone.
    if (!m_control) return;
    if (dot >= 0) {
      // The dot itself is never kept.
      QSignalBlocker block(m_fields[i]);
      m_fields[i]->setText(digits);
    }
    // Reads the field and not the typed text, because the model may have rendered a different
    // value meanwhile. The caret must stand after the third digit, so correcting an earlier digit
    // does not jump ahead. The last part has no successor.
    if (i < 3 && (ended || (dot < 0 && m_fields[i]->text().size() == 3 && m_fields[i]->cursorPosition() == 3))) {
      m_fields[i + 1]->setFocus(Qt::TabFocusReason);
      // With everything selected, the next digit replaces the old value of that part.
      m_fields[i + 1]->selectAll();
    }
  }

  IpAddress& m_address;
  QLineEdit* m_fields[4] = {};
};

// Plays a clip frame by frame on a timer, or a text spinner when no clip is found. RenderState
// starts and stops the timer, and Step advances one frame per tick; both share m_clip, m_frame and
// m_played.
class AnimationView final : public ControlView {
 public:
  AnimationView(Animation& animation, QWidget* parent)
      : ControlView(animation, new QLabel(parent)), m_animation(animation), m_timer(new QTimer(context())) {
    static_cast<QLabel*>(m_widget)->setAlignment(Qt::AlignCenter);
    QObject::connect(m_timer, &QTimer::timeout, context(), [this] { Step(); });
  }
  void RenderState() override {
    // The clip the control opened, as a module registered it; a clip no
    // module has turns a small busy spinner of ours instead.
    m_widget->setAccessibleName(fromModel(m_animation.Clip()));
    if (!m_animation.IsPlaying()) {
      m_timer->stop();
      m_clip.reset();
      static_cast<QLabel*>(m_widget)->clear();
    } else if (!m_timer->isActive()) {
      m_clip = FindClip("", m_animation.Clip());
      // One before the first frame, because Step advances before it draws: a first frame of 0
      // starts at -1.
      m_frame = m_animation.FirstFrame() - 1;
      m_played = 0;
      // Draws the first picture at once instead of after one interval.
      Step();
      m_timer->start(m_clip ? m_clip->frameMs : kSpinnerMs);
    }
  }

 private:
  static constexpr int kSpinnerMs = 120;
  void Step() {
    // A dialog's controls go before their widgets: a tick after the control
    // went has no clip to read.
    if (control() == nullptr) {
      m_timer->stop();
      return;
    }
    auto* label = static_cast<QLabel*>(m_widget);
    if (!m_clip) {
      static const char* const kFrames[] = {"|", "/", "-", "\\"};
      // Cycles 0 to 3. The remainder keeps its sign in C++, so a start below -1 could give a
      // negative index; max below turns that into 0.
      m_frame = (m_frame + 1) % 4;
      label->setText(QString::fromLatin1(kFrames[std::max(0, m_frame)]));
      return;
    }
    const int count = static_cast<int>(m_clip->frames.size());
    const int first = std::min(m_animation.FirstFrame(), count - 1);
    // A negative last frame means the end of the clip, and larger numbers are cut to it: with 10
    // frames both -1 and 20 give 9.
    const int last = m_animation.LastFrame() < 0 ? count - 1 : std::min(m_animation.LastFrame(), count - 1);
    if (++m_frame > last || m_frame < first) {
      // One more pass done: the clip stops on its last frame after the
      // passes asked for (-1: it plays on).
      ++m_played;
      // With frames 0 to 2 and a repeat count of 2, passing frame 2 the first time makes m_played
      // 1 and returns to 0; the second time it reaches 2 and stops. A count of 0 plays once.
      // Returning before setPixmap leaves the last picture standing.
      if (m_animation.RepeatCount() >= 0 && m_played >= std::max(1, m_animation.RepeatCount())) {
        m_timer->stop();
        return;
      }
      m_frame = first;
    }
    QPixmap picture = PixmapOf(m_clip->frames[static_cast<std::size_t>(m_frame)]);
    if (picture.width() > label->width() || picture.height() > label->height()) {
      picture = picture.scaled(label->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }
    label->setPixmap(picture);
  }

  Animation& m_animation;
  QTimer* m_timer;
  // Empty while stopped, and also while the spinner runs.
  std::optional<Clip> m_clip;
  int m_frame = 0;
  int m_played = 0;
};

}  // namespace

// Removes the mnemonic marks: "&File" gives "File" and "A && B" gives "A & B". A "&" at the very
// end marks nothing and is kept. MnemonicIndex must follow the same rules, since its result
// indexes this text.
QString PlainCaption(const std::string& text) {
  QString out;
  const QString in = QString::fromStdString(text);
  for (int i = 0; i < in.size(); ++i) {
    if (in[i] == QLatin1Char('&') && i + 1 < in.size()) ++i;  // "&x" -> "x", "&&" -> "&"
    out += in[i];
  }
  return out;
}

// Counts positions in PlainCaption's output while walking the raw text. For "A && &B" the pair
// counts as one character, so the result is 4, where "B" stands in "A & B". The first mnemonic
// wins, and -1 means there is none.
int MnemonicIndex(const std::string& text) {
  const QString in = QString::fromStdString(text);
  int plain = 0;
  for (int i = 0; i < in.size(); ++i, ++plain) {
    if (in[i] != QLatin1Char('&') || i + 1 >= in.size()) continue;
    if (in[i + 1] != QLatin1Char('&')) return plain;
    ++i;  // "&&" is one "&"
  }
  return -1;
}

// The casts below rely on kind() agreeing with the control's real class; nothing checks it at run
// time.
std::unique_ptr<ControlView> ControlView::Make(Control& control, QWidget* parent) {
  std::unique_ptr<ControlView> view;
  switch (control.kind()) {
    case ControlKind::Edit: {
      auto& edit = static_cast<Edit&>(control);
      if (edit.IsMultiLine()) {
        view.reset(new MultiLineEditView(edit, parent));
      } else {
        view.reset(new LineEditView(edit, parent));
      }
      break;
    }
    case ControlKind::Static:
    case ControlKind::Icon:
      view.reset(new StaticView(static_cast<Static&>(control), parent));
      break;
    case ControlKind::Group:
      view.reset(new GroupView(control, parent));
      break;
    case ControlKind::PushButton:
    case ControlKind::CheckBox:
    case ControlKind::RadioButton: {
      auto& button = static_cast<Button&>(control);
      view.reset(new ButtonView(button, makeButton(button, parent)));
      break;
    }
    case ControlKind::ComboBox:
      view.reset(new ComboView(static_cast<ComboBox&>(control), parent));
      break;
    case ControlKind::ListBox:
      view.reset(new ListBoxView(static_cast<ListBox&>(control), parent));
      break;
    case ControlKind::ListView:
      view.reset(new ListViewView(static_cast<ListView&>(control), parent));
      break;
    case ControlKind::Progress:
      view.reset(new ProgressView(static_cast<ProgressBar&>(control), parent));
      break;
    case ControlKind::RichEdit:
      view.reset(new RichEditView(static_cast<RichEdit&>(control), parent));
      break;
    case ControlKind::IpAddress:
      view.reset(new IpAddressView(static_cast<IpAddress&>(control), parent));
      break;
    case ControlKind::Animation:
      view.reset(new AnimationView(static_cast<Animation&>(control), parent));
      break;
  }
  // Registered before the first render, so the control already knows its view if rendering calls
  // into the model, as a list's cache hint does.
  control.SetView(view.get());
  // Called here and not in the base constructor, where the derived view's RenderItems and
  // RenderState would not be reached yet.
  view->Render();
  return view;
}

ControlView::ControlView(Control& control, QWidget* widget) : m_control(&control), m_widget(widget) {
  m_widget->setObjectName(QStringLiteral("control%1").arg(control.id()));
  // Ids repeat (IDC_STATIC): the handle names the control for tests and tools.
  m_widget->setProperty("hwnd", QVariant::fromValue(reinterpret_cast<quintptr>(control.hwnd())));
  // Focus follows the user into the model (EN_SETFOCUS and friends).
  Watch(m_widget, [this](QEvent* e) {
    if (!m_control || (e->type() != QEvent::FocusIn && e->type() != QEvent::FocusOut)) return;
    // Focus moved by OnModelChanged arrives while signals are blocked and came from the model, so
    // it is not reported back.
    if (m_widget->signalsBlocked()) return;
    m_control->UserFocus(e->type() == QEvent::FocusIn);
  });
}

ControlView::~ControlView() { Detach(); }

// The default uses the rectangle as given; ComboView overrides it to stay one line high.
QRect ControlView::Placement(const RECT& rect) const { return pixels(rect); }

// The view keeps the hook, so the watching ends with the view even if the watched widget lives on.
void ControlView::Watch(QObject* watched, std::function<void(QEvent*)> onEvent) {
  m_hooks.push_back(std::make_unique<EventHook>(watched, std::move(onEvent)));
}

void ControlView::Detach() {
  // The link is cleared only if it still points here, so a view that has since taken over the
  // control keeps its place. A second call finds m_control null and does nothing.
  if (m_control && m_control->view() == this) m_control->SetView(nullptr);
  m_control = nullptr;
}

void ControlView::Render() {
  if (!m_control) return;
  QSignalBlocker block(m_widget);
  // Geometry comes first because pictures in labels and buttons are scaled to the widget's current
  // size.
  m_widget->setGeometry(Placement(m_control->rect()));
  m_widget->setToolTip(fromModel(m_control->toolTip()));
  m_widget->setEnabled(m_control->enabled());
  m_widget->setVisible(m_control->visible());
  // -1 names no single item, so list views rebuild all their rows.
  RenderItems(-1);
}

// Each kind of change touches just what it concerns. After Detach, further notifications end at
// the first test.
void ControlView::OnModelChanged(Window&, Change what, int index) {
  if (!m_control) return;
  QSignalBlocker block(m_widget);
  switch (what) {
    case Change::Destroyed:
      // The widget stays, but from here on the view no longer reads the control.
      Detach();
      return;
    case Change::Created:
      Render();
      return;
    case Change::Enabled:
      m_widget->setEnabled(m_control->enabled());
      return;
    case Change::Visible:
      m_widget->setVisible(m_control->visible());
      return;
    case Change::Geometry:
      m_widget->setGeometry(Placement(m_control->rect()));
      return;
    case Change::Focus:
      // A control of several widgets (the address parts) has it when one of them does.
      if (GetFocus() == m_control->hwnd() && !m_widget->hasFocus() &&
          !m_widget->isAncestorOf(QApplication::focusWidget())) {
        m_widget->setFocus();
      }
      return;
    case Change::Items:
      RenderItems(index);
      return;
    case Change::Style:
      // The tool tip is refreshed here because this case, apart from a full Render, is where it
      // gets read again.
      m_widget->setToolTip(fromModel(m_control->toolTip()));
      RenderState();
      return;
    case Change::Text:
    case Change::State:
      RenderState();
      return;
  }
}

}  // namespace qm::ui::qt::internal
