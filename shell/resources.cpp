/*
 * Holds the shell's dialog layouts, tray menus, one string and icon paths as constant tables built
 * at compile time, and hands them out by id. Small helpers fill a ControlTemplate for each kind of
 * control. Each array of controls is tied to one DialogTemplate, and TrayMenu builds the four tray
 * menus from one shared layout. Dialog, Menu, String and IconPath each switch on an id and return
 * a reference or view into these static tables, which live for the whole program.
 */
#include "shell/resources.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "shell/web_sites.h"
#include "support/version.h"

namespace vemo::shell {
namespace {

// Id, kind, text and position are the first four members in order, so the brace list fills just
// those and leaves every later member at its default.
constexpr ControlTemplate Button(int id, std::u16string_view text, Dlu at) {
  return {id, ControlKind::kPushButton, text, at};
}
constexpr ControlTemplate DefaultButton(int id, std::u16string_view text, Dlu at) {
  return {id, ControlKind::kDefPushButton, text, at};
}
// Labels, plain labels and icons all take id -1 rather than an id of their own.
constexpr ControlTemplate Label(std::u16string_view text, Dlu at) {
  return {-1, ControlKind::kLabel, text, at};
}
// Same as Label but with no_prefix set; it is used for the version line, whose text is joined at
// compile time.
constexpr ControlTemplate PlainLabel(std::u16string_view text, Dlu at) {
  return {.id = -1, .kind = ControlKind::kLabel, .text = text, .position = at, .no_prefix = true};
}
// The icon is chosen by its icon number, and the text stays empty.
constexpr ControlTemplate Icon(int icon, Dlu at) {
  return {.id = -1, .kind = ControlKind::kIcon, .text = {}, .position = at, .icon = icon};
}
// A sorted drop-down list, with or without an edit field.
constexpr ControlTemplate SortedCombo(int id, Dlu at, bool editable = false) {
  return {.id = id,
          .kind = ControlKind::kComboBox,
          .text = {},
          .position = at,
          .sorted = true,
          .editable = editable};
}
// password and read_only are separate flags: the password dialog sets password for its entry field
// and read_only for the owner and organisation fields.
constexpr ControlTemplate Edit(int id, Dlu at, bool password, bool read_only) {
  return {.id = id,
          .kind = ControlKind::kEdit,
          .text = {},
          .position = at,
          .password = password,
          .read_only = read_only};
}

// The About box's version line, put together at compile time from the program's version.
template <size_t N>
struct JoinedText {
  // Holds exactly N characters with no terminator; it is zero-initialised, so any slot that Join
  // does not write stays zero.
  std::array<char16_t, N> chars{};
  constexpr std::u16string_view view() const { return {chars.data(), N}; }
};

// N must be at least head.size() + tail.size(), or the second copy writes past the array, which
// fails in a constant expression. For example, a 4-character head and a 3-character tail with N =
// 7 put head in slots 0 to 3 and tail in slots 4 to 6.
template <size_t N>
constexpr JoinedText<N> Join(std::u16string_view head, std::u16string_view tail) {
  JoinedText<N> joined;
  std::copy(head.begin(), head.end(), joined.chars.begin());
  std::copy(tail.begin(), tail.end(), joined.chars.begin() + head.size());
  return joined;
}

constexpr std::u16string_view kVersionLineHead = u"Vemo_Server_Crypt, версия ";
// The size comes from the two views, so the view covers the whole line with no trailing zeros.
constexpr auto kVersionLine =
    Join<kVersionLineHead.size() + kVersionText.size()>(kVersionLineHead, kVersionText);

// Besides OK, only the link has an id; its target and tip come from the site constants rather than
// from this table.
constexpr std::array kAboutControls{
    Icon(kIconApplication, {15, 23, 20, 20}),
    Label(u"Сервер для входа в интернет-банкинг", {46, 8, 168, 8}),
    Label(u"ОАО «Трамонтел» для юридических лиц", {46, 17, 168, 8}),
    PlainLabel(kVersionLine.view(), {46, 26, 114, 8}),
    ControlTemplate{.id = kIdSiteLink,
                    .kind = ControlKind::kLink,
                    .text = u"ОАО «Трамонтел»",
                    .position = {45, 38, 73, 11},
                    .link_target = kPublicSiteUrl,
                    .tip = kPublicSiteTip},
    Label(u"ул. Садовая, 12, г. Тихогорск", {46, 51, 124, 8}),
    Label(u"© 2024", {46, 60, 124, 8}),
    DefaultButton(kIdOk, u"ОК", {174, 53, 40, 14}),
};

// The start and stop buttons share one rectangle, and the list box spans the width above them.
constexpr std::array kMainControls{
    ControlTemplate{kIdLogList, ControlKind::kListBox, {}, {7, 7, 333, 147}},
    Button(kIdStartButton, u"Запустить сервер", {7, 160, 103, 14}),
    Button(kIdStopButton, u"Остановить Сервер", {7, 160, 103, 14}),
    SortedCombo(kIdProviderBox, {117, 160, 118, 30}),
    Button(kIdShowLogs, u"Просмотреть логи", {242, 160, 99, 14}),
};

// In the template's own order, which is the tab order: the buttons come first.
constexpr std::array kPasswordControls{
    Button(kIdOk, u"OK", {137, 97, 69, 14}),
    Button(kIdCancel, u"Cancel", {7, 97, 69, 14}),
    Edit(kIdPasswordEdit, {7, 77, 199, 13}, /*password=*/true, /*read_only=*/false),
    Label(u"Введите пароль доступа к токену", {7, 67, 146, 8}),
    Label(u"Выберите токен", {7, 7, 56, 8}),
    SortedCombo(kIdTokenList, {7, 16, 149, 30}, /*editable=*/true),
    Edit(kIdOwnerEdit, {7, 35, 199, 13}, /*password=*/false, /*read_only=*/true),
    Edit(kIdOrganisationEdit, {7, 52, 199, 13}, /*password=*/false, /*read_only=*/true),
    Button(kIdRefreshButton, u"Обновить", {163, 7, 44, 23}),
};

// Here the Cancel button, not the save button, is the default one.
constexpr std::array kSettingsControls{
    Button(kIdOk, u"Сохранить", {18, 79, 87, 14}),
    DefaultButton(kIdCancel, u"Отмена", {152, 79, 86, 14}),
    SortedCombo(kIdDefaultProviderBox, {152, 6, 86, 30}),
    Label(u"Используемый носитель по умолчанию", {18, 9, 132, 8}),
    Button(kIdChangePassword, u"Изменить пароль для Энигма2", {18, 39, 116, 14}),
    Button(kIdInstallDriver, u"Установить драйвер", {151, 39, 87, 14}),
    Button(kIdRemoveDriver, u"Удалить драйвер", {151, 54, 87, 14}),
};

// The four dialogs differ in topmost and minimize_box: the password and settings dialogs stay on
// top, and only the main window has a minimize box.
constexpr DialogTemplate kAboutDialog{.id = kIdAboutDialog,
                                      .caption = u"О программе Vemo_Server_Crypt",
                                      .width = 221,
                                      .height = 74,
                                      .font_family = kShellDialogFont,
                                      .font_points = 8,
                                      .topmost = false,
                                      .minimize_box = false,
                                      .controls = kAboutControls};
constexpr DialogTemplate kMainDialog{.id = kIdMainDialog,
                                     .caption = u"Vemo_Server_Crypt",
                                     .width = 347,
                                     .height = 182,
                                     .font_family = kShellDialogFont,
                                     .font_points = 8,
                                     .topmost = false,
                                     .minimize_box = true,
                                     .controls = kMainControls};
constexpr DialogTemplate kPasswordDialog{.id = kIdPasswordDialog,
                                         .caption = u"Авторизация пользователя Enigma / Enigma2",
                                         .width = 215,
                                         .height = 118,
                                         .font_family = kShellDialogFont,
                                         .font_points = 8,
                                         .topmost = true,
                                         .minimize_box = false,
                                         .controls = kPasswordControls};
constexpr DialogTemplate kSettingsDialog{.id = kIdSettingsDialog,
                                         .caption = u"Настройки Vemo_Server_Crypt",
                                         .width = 245,
                                         .height = 100,
                                         .font_family = kShellDialogFont,
                                         .font_points = 8,
                                         .topmost = true,
                                         .minimize_box = false,
                                         .controls = kSettingsControls};

// The four tray menus differ in items 3 and 4 only: the service and the window command.
constexpr std::array<MenuItem, 10> TrayMenu(MenuItem service, MenuItem window) {
  // Ten entries in a fixed order. The entries with id 0 and no text stand between the groups, and
  // only the third and fourth come from the arguments.
  return {{{kCmdBankingSite, u"Вход в банкинг"},
           {0, {}},
           service,
           window,
           {0, {}},
           {kCmdSettings, u"Настройки..."},
           {0, {}},
           {kCmdAbout, u"О программе..."},
           {0, {}},
           {kCmdExit, u"Завершение работы"}}};
}

constexpr MenuItem kStopItem{kCmdStopServer, u"Остановить сервер"};
constexpr MenuItem kStartItem{kCmdStartServer, u"Запустить сервер"};
constexpr MenuItem kShowItem{kCmdShowWindow, u"Развернуть"};
constexpr MenuItem kHideItem{kCmdHideWindow, u"Свернуть"};

// Each name gives the window state, then the server state: hidden and running get Stop and Show,
// while visible and stopped get Start and Hide.
constexpr auto kMenuHiddenRunningItems = TrayMenu(kStopItem, kShowItem);
constexpr auto kMenuVisibleRunningItems = TrayMenu(kStopItem, kHideItem);
constexpr auto kMenuHiddenStoppedItems = TrayMenu(kStartItem, kShowItem);
constexpr auto kMenuVisibleStoppedItems = TrayMenu(kStartItem, kHideItem);

}  // namespace

// Returns a reference to one of four static templates. Any other id aborts the program, so callers
// must pass one of the four dialog ids.
const DialogTemplate& Dialog(int id) {
  switch (id) {
    case kIdAboutDialog:
      return kAboutDialog;
    case kIdMainDialog:
      return kMainDialog;
    case kIdPasswordDialog:
      return kPasswordDialog;
    case kIdSettingsDialog:
      return kSettingsDialog;
  }
  std::abort();
}

// An unknown id gives an empty span rather than aborting, so the caller gets a menu with no items.
std::span<const MenuItem> Menu(int id) {
  switch (id) {
    case kMenuHiddenRunning:
      return kMenuHiddenRunningItems;
    case kMenuVisibleRunning:
      return kMenuVisibleRunningItems;
    case kMenuHiddenStopped:
      return kMenuHiddenStoppedItems;
    case kMenuVisibleStopped:
      return kMenuVisibleStoppedItems;
  }
  return {};
}

// Only kStrAboutItem has text; every other id gets an empty view.
std::u16string_view String(int id) { return id == kStrAboutItem ? u"&О программе..." : u""; }

// These are paths in the Qt resource system, marked by the leading colon; an unknown id gives an
// empty view.
std::string_view IconPath(int id) {
  switch (id) {
    case kIconApplication:
      return ":/icons/vemo-running.svg";
    case kIconStopped:
      return ":/icons/vemo-stopped.svg";
  }
  return {};
}

}  // namespace vemo::shell
