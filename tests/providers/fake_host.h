#pragma once

#include <optional>
#include <string>
#include <vector>

#include "providers/start_outcome.h"
#include "support/text_conversions.h"
#include "tests/fakes/test_support.h"

namespace vemo::test {

// The service's side of a provider start, as the service acts on its outcome: the notes go to
// the recording window in their order and, when the server is to start, the steps are recorded
// as the service takes them. StartServer switches the process code page first, as the real one
// does.
class FakeHost {
 public:
  explicit FakeHost(RecordingWindow& window) : window_(window) {}

  void Run(const ProviderStartOutcome& outcome) {
    using Kind = ProviderStartOutcome::Note::Kind;
    for (const auto& note : outcome.notes) {
      if (note.kind == Kind::kLogLine) window_.AddLogLine(note.text);
      if (note.kind == Kind::kUntimedLine) window_.AddUntimedLine(note.text);
      if (note.kind == Kind::kMessageBox) window_.ShowMessageBox(note.text);
    }
    if (!outcome.start_server) return;
    SetProcessCodePage(NarrowCodePage::kCp1251);
    running_ = true;
    steps_.push_back("StartServer");
    steps_.push_back("UpdateTrayIcon 1");
    window_.EnableStopButton();
    steps_.push_back("SaveWindowData");
  }

  bool running() const { return running_; }
  void set_running(bool running) { running_ = running; }
  const std::vector<std::string>& steps() const { return steps_; }

 private:
  RecordingWindow& window_;
  bool running_ = false;
  std::vector<std::string> steps_;
};

// The steps that end every successful provider start.
inline const std::vector<std::string> kCompletedStart = {"StartServer", "UpdateTrayIcon 1",
                                                         "SaveWindowData"};

}  // namespace vemo::test
