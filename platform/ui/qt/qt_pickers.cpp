/*
 * Turns each request into a Qt dialog on the stack, ties it to its owner with modalTo, runs it in
 * a nested event loop and converts the answer into a Win32 id, a UTF-8 string or an empty
 * optional. Modality has to be set before exec, so each call does it right after construction. The
 * host is held by reference to look up owners, so it must stay alive as long as questions are
 * asked. Construction and destruction swap the process-wide binding, which calls for destruction
 * in reverse order of creation.
 */
#include "platform/ui/qt/qt_pickers.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

#include "platform/ui/qt/qt_dialog_host.h"

namespace qm::ui::qt {

namespace {

// Pairs a Qt button with the Win32 id it stands for. Its position in the list matters, because the
// default button is chosen by index.
struct BoxButton {
  QMessageBox::StandardButton qt;
  int id;
};

// The buttons of each MB_ type, in the order Win32 shows them.
std::vector<BoxButton> buttonsOf(UINT type) {
  // The mask drops the icon, default-button and modality bits: MB_YESNO | MB_ICONQUESTION |
  // MB_DEFBUTTON2 is 0x124, which leaves 4, MB_YESNO.
  switch (type & MB_TYPEMASK) {
    case MB_OKCANCEL:
      return {{QMessageBox::Ok, IDOK}, {QMessageBox::Cancel, IDCANCEL}};
    case MB_ABORTRETRYIGNORE:
      return {{QMessageBox::Abort, IDABORT}, {QMessageBox::Retry, IDRETRY}, {QMessageBox::Ignore, IDIGNORE}};
    case MB_YESNOCANCEL:
      return {{QMessageBox::Yes, IDYES}, {QMessageBox::No, IDNO}, {QMessageBox::Cancel, IDCANCEL}};
    case MB_YESNO:
      return {{QMessageBox::Yes, IDYES}, {QMessageBox::No, IDNO}};
    case MB_RETRYCANCEL:
      return {{QMessageBox::Retry, IDRETRY}, {QMessageBox::Cancel, IDCANCEL}};
    // MB_OK and any type not listed above get a lone OK, so the list is never empty and front() is
    // valid for the caller.
    default:
      return {{QMessageBox::Ok, IDOK}};
  }
}

QMessageBox::Icon iconOf(UINT type) {
  // The icon is one number in a bit field, not a set of flags: MB_ICONWARNING (0x30) contains the
  // bits of both MB_ICONERROR (0x10) and MB_ICONQUESTION (0x20), so the whole field is compared.
  switch (type & MB_ICONMASK) {
    case MB_ICONERROR:
      return QMessageBox::Critical;
    case MB_ICONQUESTION:
      return QMessageBox::Question;
    case MB_ICONWARNING:
      return QMessageBox::Warning;
    case MB_ICONINFORMATION:
      return QMessageBox::Information;
    default:
      return QMessageBox::NoIcon;
  }
}

// Without an owner the form stays parentless: window modality then has no parent window to block,
// while application modality still blocks every window.
void modalTo(QDialog& form, QWidget* owner, bool wholeApplication) {
  KeepKeyboardWithModalDialogs();
  form.setWindowModality(wholeApplication ? Qt::ApplicationModal : Qt::WindowModal);
  // The flags are passed on because setParent with a parent alone resets them, which would embed
  // the dialog in the owner instead of leaving it a window of its own.
  if (owner) form.setParent(owner, form.windowFlags());
  // Once answered, the owner takes the keyboard back.
  QPointer<QWidget> back(owner);
  QObject::connect(&form, &QDialog::finished, [back] { GiveKeyboardBackTo(back); });
}

}  // namespace

std::string QtNameFilter(const FileFilter& filter) {
  QString patterns = QString::fromStdString(filter.patterns);
  // Qt splits the patterns in the parentheses at spaces, so with the semicolon left in,
  // "*.log;*.txt" would be a single pattern.
  patterns.replace(QLatin1Char(';'), QLatin1Char(' '));
  return (QString::fromStdString(filter.description) + QStringLiteral(" (") + patterns + QStringLiteral(")"))
      .toStdString();
}

QtPickers::QtPickers(const QtDialogHost& host) : m_host(host) { m_previous = BindPickers(this); }

QtPickers::~QtPickers() { BindPickers(m_previous); }

QWidget* QtPickers::Owner(HWND hwnd) const { return m_host.WidgetOf(hwnd); }

int QtPickers::ShowMessageBox(const MessageBoxRequest& request) {
  QMessageBox box;
  modalTo(box, Owner(request.owner), request.taskModal());
  box.setWindowTitle(QString::fromStdString(request.caption));
  box.setText(QString::fromStdString(request.text));
  // Keeps Qt from guessing the format and rendering a message that contains markup as rich text.
  box.setTextFormat(Qt::PlainText);
  box.setIcon(iconOf(request.type));
  const auto buttons = buttonsOf(request.type);
  for (const auto& b : buttons) box.addButton(b.qt);
  // The field counts from zero in bits 8 to 11: MB_DEFBUTTON2 is 0x100, giving index 1, which is
  // No in a Yes/No box. An index past the end, such as MB_DEFBUTTON3 with two buttons, leaves the
  // default to Qt.
  const std::size_t defaultIndex = (request.type & MB_DEFMASK) >> 8;
  if (defaultIndex < buttons.size()) box.setDefaultButton(buttons[defaultIndex].qt);
  const auto clicked = static_cast<QMessageBox::StandardButton>(box.exec());
  for (const auto& b : buttons) {
    if (b.qt == clicked) return b.id;
  }
  // Closed without a button: Cancel where there is one, else the only answer.
  for (const auto& b : buttons) {
    if (b.id == IDCANCEL || b.id == IDNO) return b.id;
  }
  return buttons.front().id;
}

std::optional<FileDialogResult> QtPickers::ChooseFile(const FileDialogRequest& request) {
  QFileDialog dialog;
  modalTo(dialog, Owner(request.owner), false);
  dialog.setWindowTitle(QString::fromStdString(request.title));
  dialog.setAcceptMode(request.save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
  dialog.setFileMode(request.save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
  // The core asks about overwriting and missing files itself.
  dialog.setOption(QFileDialog::DontConfirmOverwrite, true);
  // An open request without OFN_FILEMUSTEXIST may return a name that does not exist yet, which
  // ExistingFile would refuse.
  if (!(request.flags & OFN_FILEMUSTEXIST) && !request.save) dialog.setFileMode(QFileDialog::AnyFile);
  QStringList filters;
  for (const auto& f : request.filters) filters << QString::fromStdString(QtNameFilter(f));
  dialog.setNameFilters(filters);
  // filterIndex counts from 1: with three filters, 2 selects filters[1], while 0 or 4 selects
  // nothing and keeps the dialog's own choice.
  if (request.filterIndex >= 1 && request.filterIndex <= filters.size()) {
    dialog.selectNameFilter(filters[request.filterIndex - 1]);
  }
  if (!request.initialDir.empty()) dialog.setDirectory(QString::fromStdString(request.initialDir));
  if (!request.fileName.empty()) dialog.selectFile(QString::fromStdString(request.fileName));
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
  FileDialogResult result;
  result.path = dialog.selectedFiles().front().toStdString();
  // Back to counting from 1. A filter not in the list gives -1 + 1 = 0, and the next line then
  // returns the request's index; of two identical filters the first is reported.
  result.filterIndex = static_cast<int>(filters.indexOf(dialog.selectedNameFilter())) + 1;
  if (result.filterIndex < 1) result.filterIndex = request.filterIndex;
  return result;
}

std::optional<std::string> QtPickers::ChooseFolder(const FolderRequest& request) {
  QFileDialog dialog;
  modalTo(dialog, Owner(request.owner), false);
  dialog.setWindowTitle(QString::fromStdString(request.title));
  dialog.setFileMode(QFileDialog::Directory);
  // Takes effect only in the Directory mode set just before.
  dialog.setOption(QFileDialog::ShowDirsOnly, true);
  if (!request.initialDir.empty()) dialog.setDirectory(QString::fromStdString(request.initialDir));
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
  return dialog.selectedFiles().front().toStdString();
}

std::optional<std::string> QtPickers::ChooseComputer(const ComputerRequest& request) {
  QInputDialog dialog;
  modalTo(dialog, Owner(request.owner), false);
  dialog.setWindowTitle(QString::fromStdString(request.title));
  dialog.setLabelText(QString::fromStdString(request.prompt));
  dialog.setTextValue(QString::fromStdString(request.initial));
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  // Accepting a blank box gives an empty string, which callers can tell from the nullopt of a
  // cancel.
  return dialog.textValue().trimmed().toStdString();
}

std::optional<Credentials> QtPickers::PromptCredentials(const CredentialsRequest& request) {
  QDialog dialog;
  modalTo(dialog, Owner(request.owner), false);
  dialog.setWindowTitle(request.proxy ? QObject::tr("Proxy Authentication") : QObject::tr("Authentication"));
  // The layout and the widgets below are children of the dialog, which deletes them when it leaves
  // scope.
  auto* form = new QFormLayout(&dialog);
  QString where = QString::fromStdString(request.server);
  if (!request.realm.empty()) where += QStringLiteral(" (") + QString::fromStdString(request.realm) + ")";
  form->addRow(new QLabel(where, &dialog));
  auto* user = new QLineEdit(QString::fromStdString(request.userName), &dialog);
  auto* password = new QLineEdit(&dialog);
  user->setObjectName(QStringLiteral("user"));
  password->setObjectName(QStringLiteral("password"));
  password->setEchoMode(QLineEdit::Password);
  form->addRow(QObject::tr("User name:"), user);
  form->addRow(QObject::tr("Password:"), password);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  form->addRow(buttons);
  const bool accepted = dialog.exec() == QDialog::Accepted;
  // Copied before the field is emptied, which happens whatever the answer; after a cancel the copy
  // is dropped.
  Credentials out{user->text().toStdString(), password->text().toStdString()};
  // The typed password leaves the widget at once.
  password->setText(QString(password->text().size(), QLatin1Char(' ')));
  password->clear();
  if (!accepted) return std::nullopt;
  return out;
}

}  // namespace qm::ui::qt
