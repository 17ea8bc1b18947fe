/*
 * Starts a signing provider by its name and returns what its start found, leaving the window and
 * the service start to the caller.
 */
#include "providers/providers.h"

namespace vemo {

Providers::Providers(PasswordPrompt& prompt, ProviderTimings timings)
    : prompt_(prompt), avest_(active_, timings), enigma_(active_, prompt, timings) {}

ProviderStartOutcome Providers::StartByName(std::u16string_view name) {
  if (name == kAvestName) return avest_.Start();
  if (name == kEnigmaName) return enigma_.Start();
  if (name == kEnigma2Name) return Enigma2Start();
  // Any other name gives no notes and no service start.
  return {};
}

ProviderStartOutcome Providers::Enigma2Start() {
  active_.Set(kEnigma2Name);
  return ProviderStartOutcome::Started();
}

}  // namespace vemo
