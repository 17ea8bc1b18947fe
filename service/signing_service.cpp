#include "service/signing_service.h"

#include <chrono>
#include <cstdio>
#include <string>

#include "https/loopback_port.h"
#include "https/socket_owner.h"
#include "os/files.h"
#include "os/ini_file.h"
#include "service/request_handlers.h"
#include "service/startup.h"
#include "support/event_catalogue.h"
#include "support/event_log.h"
#include "support/result_code.h"
#include "support/text_conversions.h"
#include "trust/server_certificate.h"

namespace vemo {
namespace {

// The request loop starts with room for the request record and 2048 bytes of texts, and keeps
// any larger size the server asks for.
constexpr uint32_t kInitialReceiveBufferSize = https::kRequestRecordSize + 2048;
// How long StopServer waits for the loop to answer the request it has and to notice the stop.
// A loop that is still busy then (a token that does not answer) is left to finish on its own.
constexpr auto kLoopStopWait = std::chrono::seconds(2);
constexpr size_t kTrayTipMaxChars = 127;

constexpr std::u16string_view kFirstLine =
    u"В настройках Вы можете изменить носитель по умолчанию при старте приложения";

std::u16string StartErrorLine(uint32_t error) {
  return u"Ошибка запуска сервера " + Utf8ToWide(std::to_string(error));
}

}  // namespace

struct SigningService::Loop {
  std::unique_ptr<https::HttpServer> server;
  std::thread thread;
  std::mutex mutex;
  std::condition_variable changed_cv;
  bool busy = false;  // between taking a request and answering it
  bool ended = false;

  void SetBusy(bool value) {
    std::lock_guard lock(mutex);
    busy = value;
    changed_cv.notify_all();
  }
  // Until the loop waits for a request of its own (or has ended); false when time ran out.
  bool WaitIdle(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex);
    return changed_cv.wait_until(lock, deadline, [this] { return !busy || ended; });
  }
  bool WaitEnded(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex);
    return changed_cv.wait_until(lock, deadline, [this] { return ended; });
  }
  ~Loop() {
    if (thread.joinable()) thread.join();
  }
};

SigningService::SigningService(MainWindowView& view, Providers& providers, Options options)
    : view_(view),
      providers_(providers),
      options_(std::move(options)),
      trust_keeper_(options_.post_to_ui) {}

SigningService::~SigningService() {
  EndLoop();
  retired_loops_.clear();  // joins loops that were still busy with a request
}

ServerStart SigningService::StartServer() {
  SetProcessCodePage(NarrowCodePage::kCp1251);
  std::erase_if(retired_loops_, [](const auto& loop) { return loop->WaitEnded({}); });

  std::u16string line;
  std::filesystem::path folder = options_.certificate_folder;
  if (folder.empty()) folder = data_folder_.empty() ? os::DataFolder() : data_folder_;
  trust::ServerCertificate certificate;
  std::string error;
  if (!trust::EnsureServerCertificate(folder, &certificate, &error)) {
    const std::u16string reason = Utf8ToWide(error);
    WriteEvent(u"Server certificate could not be created", std::u16string_view(reason),
               std::u16string_view(folder.u16string()), EventValueFormat::kText);
    view_.AddLogLine(StartErrorLine(kErrorInvalidData));
    return ServerStart::kFailed;
  }
  auto server = https::HttpServer::Create(certificate.tls, options_.limits);
  const uint32_t rc = server ? server->AddUrl(options_.url) : kErrorNotEnoughMemory;
  if (rc == kErrorAlreadyExists) {
    // Our second copy listens with our uid. A port that someone else holds (another user's
    // program) is not that: this copy stays, stopped, and tries again at the next start.
    if (const auto port = https::ParseLocalhostUrl(options_.url);
        port && !https::OwnListenerOnPort(*port)) {
      view_.AddLogLine(u"Порт " + Utf8ToWide(std::to_string(*port)) +
                       u" занят программой другого пользователя");
      return ServerStart::kHeldByAnotherUser;
    }
    // Another copy serves the address: this one tells the user and ends.
    server.reset();
    constexpr std::u16string_view kSecondCopy = u"Уже запущена копия Vemo_Server_Crypt";
    if (options_.quiet_second_copy) {
      WriteEvent(u"Second copy started by the session ended", kSecondCopy, {},
                 EventValueFormat::kText);
      std::fprintf(stderr, "Vemo_Server_Crypt: %s\n", WideToUtf8(kSecondCopy).c_str());
    } else {
      view_.ShowMessageBox(kSecondCopy);
    }
    view_.RemoveTrayIcon();
    Quit(0);
    return ServerStart::kProgramEnding;
  }
  if (rc != 0) {
    line = StartErrorLine(rc);
  } else {
    line = u"Vemo_Server_Crypt запущен: " + providers_.active().Get();
    auto loop = std::make_unique<Loop>();
    loop->server = std::move(server);
    Loop* raw = loop.get();
    providers_.prompt().Allow();
    loop->thread = std::thread([raw, this] {
      RequestLoop(*raw, providers_);
      std::lock_guard lock(raw->mutex);
      raw->ended = true;
      raw->changed_cv.notify_all();
    });
    loop_ = std::move(loop);
    server_running_ = true;
    view_.ShowServiceButtons(true);
  }
  view_.AddLogLine(line);
  return rc == 0 ? ServerStart::kStarted : ServerStart::kFailed;
}

uint32_t SigningService::RequestLoop(Loop& loop, Providers& providers) {
  https::HttpServer& server = *loop.server;
  uint32_t buffer_size = kInitialReceiveBufferSize;
  https::RequestId id = 0;
  for (;;) {
    https::HttpRequest request;
    uint32_t bytes = 0;
    if (id == 0) loop.SetBusy(false);
    const uint32_t rc = server.ReceiveRequest(id, buffer_size, &request, &bytes);
    loop.SetBusy(true);
    if (rc == 0) {
      uint32_t result = 0;
      switch (request.verb) {
        case https::HttpVerb::kOptions:
          result = AnswerPreflight(server, request);
          break;
        case https::HttpVerb::kGet:
          result = HandleGetRequest(server, request, providers);
          break;
        case https::HttpVerb::kPost:
          result = HandlePostRequest(server, request, providers);
          break;
        default:
          // Other verbs stay unanswered and unlogged.
          break;
      }
      if (result != 0) {
        LogEvent(EventId::kResponseStatus, std::nullopt, static_cast<int32_t>(result));
      }
      id = 0;
    } else if (rc == kErrorMoreData) {
      // The same request again, with room for it; the size stays for later requests.
      id = request.id;
      buffer_size = bytes;
    } else if (rc == kErrorConnectionInvalid && id != 0) {
      id = 0;  // the client left while the buffer was being enlarged
    } else {
      return rc;
    }
  }
}

void SigningService::EndLoop() {
  if (!loop_) return;
  // The request in hand is answered first (a cancelled prompt's 52 reaches its page), then the
  // pending receive fails and the port is free for the next start.
  const auto deadline = std::chrono::steady_clock::now() + kLoopStopWait;
  loop_->WaitIdle(deadline);
  loop_->server->Terminate();
  if (loop_->WaitEnded(deadline)) {
    loop_.reset();
  } else {
    retired_loops_.push_back(std::move(loop_));
  }
}

void SigningService::StopServer() {
  providers_.prompt().Refuse();
  if (!server_running_) return;
  if (providers_.active().Is(kAvestName)) providers_.avest().Unload();
  providers_.enigma().ClearCache();
  // The old loop's pending receive fails and the port is free for the next start.
  EndLoop();
  server_running_ = false;
  view_.ShowServiceButtons(false);
  providers_.active().Set(u"");
  view_.AddLogLine(u"Vemo_Server_Crypt остановлен");
  UpdateTrayIcon(false);
}

void SigningService::StartProvider(std::u16string_view name) {
  const ProviderStartOutcome outcome = providers_.StartByName(name);
  for (const auto& note : outcome.notes) {
    switch (note.kind) {
      case ProviderStartOutcome::Note::Kind::kLogLine:
        view_.AddLogLine(note.text);
        break;
      case ProviderStartOutcome::Note::Kind::kUntimedLine:
        view_.AddUntimedLine(note.text);
        break;
      case ProviderStartOutcome::Note::Kind::kMessageBox:
        view_.ShowMessageBox(note.text);
        break;
    }
  }
  if (!outcome.start_server) return;
  // These run after a failed start too; StartServer reports its own failures.
  const ServerStart start = StartServer();
  if (start == ServerStart::kProgramEnding) return;
  if (start == ServerStart::kHeldByAnotherUser) return UpdateTrayIcon(false);
  UpdateTrayIcon(true);
  view_.EnableStopButton();
  SaveWindowData();
}

void SigningService::StartSelectedProvider() {
  // The Enigma paths are converted under this code page from now on.
  SetProcessCodePage(NarrowCodePage::kCp1251);
  if (ServerRunning()) return;
  std::optional<std::u16string> selected = provider_box_.SelectedText();
  if (!selected) return;
  provider_text_ = *selected;
  StartProvider(*selected);
}

void SigningService::HandleProviderChange() {
  const std::u16string selected = provider_box_.SelectedText().value_or(u"");
  if (providers_.active().Is(selected)) return;
  StopServer();
  StartSelectedProvider();
}

void SigningService::SelectProvider(size_t index) {
  if (!provider_box_.Select(index)) return;
  HandleProviderChange();
}

void SigningService::ShowSettings() {
  const std::filesystem::path settings =
      (data_folder_.empty() ? os::DataFolder() : data_folder_) / kSettingsFileName;
  EnsureSettingsFile(settings);
  const std::optional<std::u16string> chosen =
      view_.RunSettingsDialog(default_provider_, providers_.active().Get());
  SaveWindowData();
  if (!chosen) {
    LoadWindowData();
    return;
  }
  default_provider_ = chosen->substr(0, kDefaultProviderBufferChars - 1);
  if (os::WritePrivateProfileString(kSettingsSection, kDefaultProviderKey, default_provider_,
                                    settings)) {
    view_.AddLogLine(u"Настройки успешно изменены");
    LoadWindowData();
  } else {
    view_.AddUntimedLine(
        u"Не хватает прав для изменения настроек. Перезапустите от имени администратора");
  }
}

uint32_t SigningService::HandleSessionChange(uint32_t event, uint32_t session_id,
                                             uint32_t own_session, uint32_t console_session) {
  if (event == kConsoleConnect || event == kSessionUnlock) {
    if (console_session == own_session) StartSelectedProvider();
  } else if (event == kConsoleDisconnect || event == kSessionLock) {
    if (session_id == own_session) StopServer();
  }
  return 0;
}

void SigningService::ExitApplication() {
  providers_.prompt().Refuse();
  if (server_running_ && provider_text_ == kAvestName) providers_.avest().Unload();
  view_.RemoveTrayIcon();
  Quit(0);
}

void SigningService::KeepBrowserTrust() {
  if (ending_) return;
  trust_keeper_.Keep(data_folder_, [this](const trust::StartTrust& start) {
    if (ending_) return;
    LogBrowserTrust(start);
    for (const auto& line : TrustWindowLines(start)) view_.AddLogLine(line);
  });
}

void SigningService::Quit(int code) {
  ending_ = true;
  if (options_.quit) options_.quit(code);
}

void SigningService::UpdateTrayIcon(bool running) {
  std::u16string tip = running ? u"Vemo_Server_Crypt запущен: " + providers_.active().Get()
                               : std::u16string(u"Vemo_Server_Crypt остановлен");
  if (tip.size() > kTrayTipMaxChars) tip.resize(kTrayTipMaxChars);
  SaveWindowData();
  view_.SetTrayIcon(running, tip);
}

void SigningService::SaveWindowData() {
  provider_text_ = provider_box_.SelectedText().value_or(u"");
}

void SigningService::LoadWindowData() {
  if (provider_box_.SelectByPrefix(provider_text_)) view_.ShowProviderBox(provider_box_);
}

void SigningService::InitializeWindow() {
  view_.AddUntimedLine(kFirstLine);
  UpdateTrayIcon(false);
  std::u16string refusal;
  data_folder_ = PrepareDataFolder(&refusal);
  if (!refusal.empty()) view_.AddLogLine(refusal);
  default_provider_ = LoadDefaultProvider(data_folder_);
  if (options_.register_session_notifications) options_.register_session_notifications();
  view_.ShowServiceButtons(false);
  provider_box_.Add(kAvestName);
  view_.ShowProviderBox(provider_box_);
  provider_list_.emplace_back(kAvestName);
  if (default_provider_.empty()) default_provider_ = provider_list_.front();
  StartProvider(default_provider_);
  if (ending_) return;
  if (provider_box_.SelectByPrefix(providers_.active().Get())) view_.ShowProviderBox(provider_box_);
  // The provider start saved the window's data before the box had a selection; saving once
  // more lets the program exit log out of the token that serves from the start.
  SaveWindowData();
}

}  // namespace vemo
