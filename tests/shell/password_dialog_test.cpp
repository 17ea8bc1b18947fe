// The token password dialog and the prompt that brings it from the request loop's thread to the
// UI thread, on the offscreen platform.

#include "shell/password_dialog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "providers/token_password.h"
#include "shell/dialog_builder.h"
#include "shell/resources.h"
#include "tests/shell/event_wait.h"

namespace vemo::shell {
namespace {

using test::Eventually;

TEST(PasswordDialog, OnlyThePasswordFieldTakesInput) {
  CGetPassDlg dialog;
  EXPECT_EQ(dialog.windowTitle().toStdString(), "Авторизация пользователя Enigma / Enigma2");
  EXPECT_TRUE(dialog.windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_EQ(dialog.parentWidget(), nullptr);
  for (int id : {kIdTokenList, kIdRefreshButton, kIdOwnerEdit, kIdOrganisationEdit}) {
    SCOPED_TRACE(id);
    ASSERT_NE(Control(&dialog, id), nullptr);
    EXPECT_FALSE(Control(&dialog, id)->isEnabled());
  }
  EXPECT_EQ(Control(&dialog, kIdOwnerEdit)->toolTip().toStdString(), "ФИО владельца личного ключа");
  EXPECT_EQ(Control(&dialog, kIdOrganisationEdit)->toolTip().toStdString(),
            "Наименование организации");
  for (int id : {kIdPasswordEdit, kIdTokenList, kIdRefreshButton, kIdOk, kIdCancel}) {
    EXPECT_TRUE(Control(&dialog, id)->toolTip().isEmpty()) << id;
  }
  auto* password = ControlAs<QLineEdit>(&dialog, kIdPasswordEdit);
  EXPECT_EQ(password->echoMode(), QLineEdit::Password);
  EXPECT_EQ(ControlAs<QPushButton>(&dialog, kIdOk)->text().toStdString(), "OK");
  EXPECT_EQ(ControlAs<QPushButton>(&dialog, kIdCancel)->text().toStdString(), "Cancel");
  EXPECT_TRUE(ControlAs<QPushButton>(&dialog, kIdOk)->isDefault());

  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  dialog.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
  EXPECT_EQ(QApplication::focusWidget(), password) << "focused at start";
  QTest::keyClicks(password, QStringLiteral("123456789012345678901234"));
  EXPECT_EQ(password->text().toStdString(), "12345678901234567890") << "at most 20";
}

// The request loop asks; the dialog opens on the UI thread, which goes on handling events, and
// its OK, Cancel or close answers. OK with nothing typed counts as a cancel.
TEST(PasswordDialog, PromptFromAnotherThreadAnsweredByTheDialog) {
  struct Case {
    const char* name;
    QString typed;
    std::function<void(CGetPassDlg*)> finish;
    int32_t result;
    std::u16string password;
  };
  const Case cases[] = {
      {"Enter", QStringLiteral("пароль"),
       [](CGetPassDlg* d) { QTest::keyClick(d, Qt::Key_Return); }, 6, u"пароль"},
      {"OK", QStringLiteral("secret"),
       [](CGetPassDlg* d) { ControlAs<QPushButton>(d, kIdOk)->click(); }, 6, u"secret"},
      {"OK with nothing typed", QString(),
       [](CGetPassDlg* d) { ControlAs<QPushButton>(d, kIdOk)->click(); }, 0, u""},
      {"Escape", QStringLiteral("secret"),
       [](CGetPassDlg* d) { QTest::keyClick(d, Qt::Key_Escape); }, 0, u"before"},
      {"Cancel", QStringLiteral("secret"),
       [](CGetPassDlg* d) { ControlAs<QPushButton>(d, kIdCancel)->click(); }, 0, u"before"},
      {"close", QStringLiteral("secret"), [](CGetPassDlg* d) { d->close(); }, 0, u"before"},
  };
  QtPasswordPrompt prompt;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SecretWide password(std::u16string_view(u"before"));
    std::atomic<int32_t> result = -1;
    std::thread loop([&] { result = PromptTokenPassword(prompt, &password); });
    std::atomic<int> ticks = 0;
    QTimer ui_alive;
    QObject::connect(&ui_alive, &QTimer::timeout, [&] { ++ticks; });
    ui_alive.start(5);
    ASSERT_TRUE(Eventually([&] { return prompt.dialog() && prompt.dialog()->isVisible(); }));
    EXPECT_TRUE(Eventually([&] { return ticks > 3; })) << "the UI thread goes on";
    CGetPassDlg* dialog = prompt.dialog();
    // Typed as the input method would (QTest's key clicks know ASCII only).
    ControlAs<QLineEdit>(dialog, kIdPasswordEdit)->insert(c.typed);
    c.finish(dialog);
    ASSERT_TRUE(Eventually([&] { return result != -1; }));
    loop.join();
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(password.view(), c.password);
    EXPECT_TRUE(Eventually([&] { return prompt.dialog() == nullptr; })) << "the dialog is gone";
  }
}

// Where the bytes occur in this process's readable memory, outside [skip, skip + skip_size).
// The memory is read through /proc/self/mem so that unreadable pages are skipped, not a fault.
std::vector<uintptr_t> FindInMemory(std::string_view bytes, const std::byte* skip,
                                    size_t skip_size) {
  std::vector<uintptr_t> found;
  std::ifstream maps("/proc/self/maps");
  const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  if (mem < 0) return found;
  constexpr size_t kChunk = 1 << 20;
  std::vector<std::string> lines;
  for (std::string line; std::getline(maps, line);) lines.push_back(line);
  std::vector<char> chunk(kChunk + bytes.size());
  for (const std::string& line : lines) {
    std::istringstream fields(line);
    std::string range, permissions;
    fields >> range >> permissions;
    if (permissions[0] != 'r' || line.find("[vvar]") != std::string::npos) continue;
    const uintptr_t begin = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
    const uintptr_t end = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
    // Regions past a gibibyte are AddressSanitizer's shadow and reserve in the sanitizer build:
    // address space, not the test's data.
    if (end - begin > (uintptr_t{1} << 30)) continue;
    for (uintptr_t at = begin; at < end; at += kChunk) {
      const size_t want = std::min<uintptr_t>(end - at, kChunk + bytes.size() - 1);
      const ssize_t got = ::pread(mem, chunk.data(), want, static_cast<off_t>(at));
      if (got <= 0) continue;
      const std::string_view view(chunk.data(), static_cast<size_t>(got));
      for (size_t hit = view.find(bytes); hit != std::string_view::npos && hit < kChunk;
           hit = view.find(bytes, hit + 1)) {
        const uintptr_t address = at + hit;
        const auto low = reinterpret_cast<uintptr_t>(skip);
        if (address >= low && address < low + skip_size) continue;
        found.push_back(address);
      }
    }
  }
  ::close(mem);
  return found;
}

// A password typed key by key, OK, the answer taken and dropped: no UTF-16 copy of it stays in
// the process, neither in the field's own buffer (at once, with the dialog still open) nor in
// one the field's growth left behind, nor the answer's. After Cancel, none once the dialog is
// gone. (The needle is built here, in a scratch page the scan skips:
// the test's own code never holds the password as a whole.)
TEST(PasswordDialog, NoCopyOfTheTypedPasswordStays) {
  for (const bool accepted : {true, false}) {
    SCOPED_TRACE(accepted ? "OK" : "Cancel");
    constexpr size_t kScratch = 4096;
    auto* scratch = static_cast<std::byte*>(
        ::mmap(nullptr, kScratch, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(scratch, MAP_FAILED);
    char keys[20];
    auto* needle = reinterpret_cast<char16_t*>(scratch);
    for (size_t i = 0; i < std::size(keys); ++i) {
      keys[i] = static_cast<char>((accepted ? 'a' : 'A') + (i * 7 + 3) % 26);
      needle[i] = static_cast<char16_t>(keys[i]);
    }
    // Its last 16 characters: a buffer emptied without a wipe may lose its first ones.
    const std::string_view utf16(reinterpret_cast<const char*>(needle + 4), (sizeof keys - 4) * 2);
    {
      auto dialog = std::make_unique<CGetPassDlg>();
      dialog->show();
      ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
      auto* edit = ControlAs<QLineEdit>(dialog.get(), kIdPasswordEdit);
      // Typed, half taken back and typed again, as a user corrects a typo.
      for (char key : keys) QTest::keyClick(edit, key);
      for (int i = 0; i < 10; ++i) QTest::keyClick(edit, Qt::Key_Backspace);
      for (size_t i = 10; i < std::size(keys); ++i) QTest::keyClick(edit, keys[i]);
      ASSERT_FALSE(FindInMemory(utf16, scratch, kScratch).empty()) << "the scan sees the field";
      if (accepted) {
        {
          SecretWide password = dialog->TakePassword();
          EXPECT_EQ(password.size(), std::size(keys));
        }
        // The field itself keeps nothing, while the dialog is still there.
        EXPECT_TRUE(FindInMemory(utf16, scratch, kScratch).empty());
      }
    }  // the dialog goes as after Cancel
    QCoreApplication::processEvents();
    EXPECT_TRUE(FindInMemory(utf16, scratch, kScratch).empty());
    ::munmap(scratch, kScratch);
  }
}

// A stop or the program's end while the dialog is open: it closes as after Cancel.
TEST(PasswordDialog, RefusedWhileOpenClosesTheDialogAsCancelled) {
  QtPasswordPrompt prompt;
  std::optional<std::optional<SecretWide>> answer;
  std::thread loop([&] { answer = prompt.Ask(); });
  ASSERT_TRUE(Eventually([&] { return prompt.dialog() && prompt.dialog()->isVisible(); }));
  QTest::keyClicks(ControlAs<QLineEdit>(prompt.dialog(), kIdPasswordEdit), "typed");
  prompt.Refuse();
  loop.join();
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->has_value());
  EXPECT_TRUE(Eventually([&] { return prompt.dialog() == nullptr; }));
  EXPECT_FALSE(prompt.Ask()) << "no new dialog until the service starts again";
}

}  // namespace
}  // namespace vemo::shell
