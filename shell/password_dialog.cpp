#include "shell/password_dialog.h"

#include <string.h>

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include "shell/dialog_builder.h"
#include "shell/resources.h"

namespace vemo::shell {
namespace {

constexpr int kPasswordMaxChars = 20;
// Room in the field's buffer: every text the field can hold fits without the buffer moving.
constexpr int kPasswordRoom = 2 * kPasswordMaxChars;
// How long the window manager may take to give the dialog the focus before we ask for the
// user's attention instead.
constexpr int kActivationGraceMs = 300;

// Overwrites the whole allocation that holds the text, shared with whatever else holds it (the
// field), without the copy that writing through QString would make first.
void WipeSharedText(const QString& text) {
  const QString::DataPointer& data = text.data_ptr();
  if (!data.isMutable()) return;  // static text, no allocation of ours
  auto* begin = const_cast<char16_t*>(data.data()) - data.freeSpaceAtBegin();
  ::explicit_bzero(begin, static_cast<size_t>(data.constAllocatedCapacity()) * sizeof(char16_t));
}

}  // namespace

CGetPassDlg::CGetPassDlg(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("password_dialog"));
  BuildDialog(this, Dialog(kIdPasswordDialog));
  setWindowFlag(Qt::WindowStaysOnTopHint, true);
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);

  password_ = ControlAs<QLineEdit>(this, kIdPasswordEdit);
  password_->setEchoMode(QLineEdit::Password);
  password_->setMaxLength(kPasswordMaxChars);
  // Where the typed characters are kept. The field keeps its text in one QString, which grows by
  // moving to a larger buffer and leaves the old one, the characters typed so far, in freed
  // memory. An empty text given to it is taken as it is, buffer and capacity, so the field
  // starts with a buffer that has room for all it can ever hold: typing, deleting and
  // retyping stay in it, and TakePassword wipes it in place. What Qt keeps out of our reach:
  // the undo history (one entry per typed or deleted character, each a lone character among
  // positions, never the text as a whole) and each key event's one-character text. Copy, cut
  // and drag, and so the clipboard and the selection, are off in password mode.
  QString room;
  room.reserve(kPasswordRoom);
  password_->setText(room);
  // The token list, its refresh and the owner's fields are there but unused.
  for (int id : {kIdRefreshButton, kIdTokenList, kIdOwnerEdit, kIdOrganisationEdit}) {
    if (QWidget* control = Control(this, id)) control->setEnabled(false);
  }
  if (QWidget* owner = Control(this, kIdOwnerEdit)) {
    owner->setToolTip(QStringLiteral("ФИО владельца личного ключа"));
  }
  if (QWidget* organisation = Control(this, kIdOrganisationEdit)) {
    organisation->setToolTip(QStringLiteral("Наименование организации"));
  }
  if (auto* ok = ControlAs<QPushButton>(this, kIdOk)) {
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  }
  if (auto* cancel = ControlAs<QPushButton>(this, kIdCancel)) {
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  }
  password_->setFocus();
}

CGetPassDlg::~CGetPassDlg() {
  // Cancelled or closed: what was typed goes all the same.
  TakePassword();
}

void CGetPassDlg::accept() {
  // The field's own limit keeps longer texts out; one that got in anyway is refused here.
  if (password_->text().size() > kPasswordMaxChars) {
    QMessageBox::warning(this, windowTitle(),
                         QStringLiteral("Введите не более %1 знаков.").arg(kPasswordMaxChars));
    return;
  }
  QDialog::accept();
}

SecretWide CGetPassDlg::TakePassword() {
  // text() shares the field's own buffer: wiping through it wipes the field. (Writing through
  // a QString, fill() say, would first copy the shared text and wipe only that copy.)
  const QString typed = password_->text();
  SecretWide password(std::u16string_view(reinterpret_cast<const char16_t*>(typed.constData()),
                                          static_cast<size_t>(typed.size())));
  WipeSharedText(typed);
  // The field drops the wiped buffer and its undo history, and gets an empty one with room.
  QString room;
  room.reserve(kPasswordRoom);
  password_->setText(room);
  return password;
}

QtPasswordPrompt::QtPasswordPrompt()
    : PasswordPrompt([](std::function<void()> task) {
        QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(task),
                                  Qt::QueuedConnection);
      }) {}

QtPasswordPrompt::~QtPasswordPrompt() { delete dialog_.data(); }

void QtPasswordPrompt::ShowDialog() {
  // No owner: the dialog stands on its own above every window, the browser's included.
  dialog_ = new CGetPassDlg();
  dialog_->setAttribute(Qt::WA_DeleteOnClose);
  QObject::connect(dialog_, &QDialog::finished, dialog_, [this, dialog = dialog_](int result) {
    if (result == QDialog::Accepted) {
      Answer(dialog->TakePassword());
    } else {
      dialog->TakePassword();  // dropped, wiped at once
      Answer(std::nullopt);
    }
  });
  dialog_->show();
  dialog_->raise();
  // On X11 the window manager is asked to activate it; on Wayland Qt asks the compositor
  // through xdg-activation. Where the request is refused, the dialog demands attention.
  dialog_->activateWindow();
  QTimer::singleShot(kActivationGraceMs, dialog_, [dialog = dialog_] {
    if (dialog && !dialog->isActiveWindow()) QApplication::alert(dialog);
  });
}

void QtPasswordPrompt::CloseDialog() {
  if (dialog_) dialog_->reject();  // its answer comes too late and is dropped
}

}  // namespace vemo::shell
