#pragma once

#include <string>

#include "support/secret_text.h"

namespace vemo::token {

// What the PIN prompt shows (UTF-8).
struct PinRequest {
  std::string description;
  std::string error;  // shown as a warning above the field, when not empty
};

struct PinAnswer {
  enum Outcome { kEntered, kCancelled, kFailed } outcome = kFailed;
  SecretNarrow pin;  // kEntered only
};

// The prompts asked for one login. Ending them (the login is logged out) ends the one open now
// as cancelled, and every later one at once, so that a logout never waits for the user. Any
// thread; it must outlive the prompts asked with it.
class PromptGroup {
 public:
  PromptGroup() = default;
  PromptGroup(const PromptGroup&) = delete;
  PromptGroup& operator=(const PromptGroup&) = delete;

  void End();

 private:
  friend PinAnswer AskPin(const PinRequest& request, PromptGroup* group);
  bool ended_ = false;  // guarded by the prompts' own mutex in pinentry.cpp
};

// Asks for the PIN with `pinentry` from the PATH, the desktop's own PIN prompt (Debian's
// alternatives choose its variant), speaking the Assuan protocol over a socket pair. Every
// buffer that held the PIN is wiped. kFailed when no prompt can be shown: no pinentry, no
// display or terminal for it, or a protocol it does not keep. Blocks until the user answers;
// any thread. A prompt of a group is ended as cancelled when the group ends.
PinAnswer AskPin(const PinRequest& request, PromptGroup* group = nullptr);

// While prompts are held back (the module is being released), a pending prompt is ended as
// cancelled and no new one starts. Any thread.
void HoldBackPinPrompts(bool hold);

}  // namespace vemo::token
