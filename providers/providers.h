#pragma once

#include <string_view>

#include "providers/active_provider.h"
#include "providers/avest_provider.h"
#include "providers/enigma_provider.h"
#include "providers/password_prompt.h"
#include "providers/start_outcome.h"
#include "providers/timings.h"

namespace vemo {

// The signing providers, the token password prompt they share and the rule that starts one by
// its ProviderName.
class Providers {
 public:
  explicit Providers(PasswordPrompt& prompt, ProviderTimings timings = {});

  ActiveProvider& active() { return active_; }
  AvestProvider& avest() { return avest_; }
  EnigmaProvider& enigma() { return enigma_; }
  PasswordPrompt& prompt() { return prompt_; }

  // Compares exactly with "Авест", "Энигма", "Энигма2" in this order and runs the first
  // match's start; any other text starts nothing. UI thread.
  ProviderStartOutcome StartByName(std::u16string_view name);
  // "Энигма2" has no checks of its own: it becomes the active provider and the service starts.
  ProviderStartOutcome Enigma2Start();

 private:
  PasswordPrompt& prompt_;
  ActiveProvider active_;
  AvestProvider avest_;
  EnigmaProvider enigma_;
};

}  // namespace vemo
