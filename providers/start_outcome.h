#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vemo {

// What a provider's start made of its own checks: the notes for the window, in their order,
// and whether the service is to be started now. The service shows the notes and acts on the
// outcome; a provider never touches the window itself.
struct ProviderStartOutcome {
  struct Note {
    enum class Kind { kLogLine, kUntimedLine, kMessageBox };
    Kind kind;
    std::u16string text;
  };
  std::vector<Note> notes;
  bool start_server = false;

  static ProviderStartOutcome Started() { return {{}, true}; }
  ProviderStartOutcome& Add(Note::Kind kind, std::u16string text) {
    notes.push_back({kind, std::move(text)});
    return *this;
  }
};

}  // namespace vemo
