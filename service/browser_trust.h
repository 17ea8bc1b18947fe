#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "trust/browser_trust.h"

namespace vemo {

// The window log lines for what a keep of the browsers' trust did; none when nothing was done.
std::vector<std::u16string> TrustWindowLines(const trust::StartTrust& start);

// The event log entries for what a keep of the browsers' trust did, one per database.
void LogBrowserTrust(const trust::StartTrust& start);

// Keeps the browsers' trust in the local CA (trust::KeepLocalCaTrusted) on a thread of its own,
// since certutil may take its time on a slow home folder or hang, and hands what was done to the
// UI thread. Ending it (the program's end) kills the certutil that runs and waits for nothing
// else; what was not done is done at the next start.
//
// Threading: UI thread only. `post` runs a function on the UI thread later; without one the
// work runs on the caller's thread, as a test or a terminal would have it.
class BrowserTrustKeeper {
 public:
  using Post = std::function<void(std::function<void()>)>;
  using Done = std::function<void(const trust::StartTrust&)>;

  explicit BrowserTrustKeeper(Post post) : post_(std::move(post)) {}
  ~BrowserTrustKeeper();
  BrowserTrustKeeper(const BrowserTrustKeeper&) = delete;
  BrowserTrustKeeper& operator=(const BrowserTrustKeeper&) = delete;

  // Keeps the trust for this data folder and then calls done on the UI thread. Asked while a
  // run is on its way (an unlock during the first start's run), one more run follows it.
  void Keep(std::filesystem::path data_folder, Done done);

 private:
  void Launch();

  Post post_;
  std::filesystem::path folder_;
  Done done_;
  bool running_ = false;
  bool again_ = false;
  // Posted results check it: none is delivered once the keeper is gone.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  std::jthread thread_;
};

}  // namespace vemo
