/*
 * Turns what a keep of the browsers' trust did into window lines and event log entries, and runs
 * those keeps off the UI thread. Keep stores the folder and the callback; without a post function
 * it runs the keep at once and calls back. Otherwise Launch starts a jthread whose result is
 * posted back to the UI thread, where running_ is cleared, done_ is called and a repeat asked for
 * meanwhile is launched. The shared alive_ token, watched through weak pointers, lets posted
 * results find that the keeper is gone.
 */
#include "service/browser_trust.h"

#include "support/event_log.h"
#include "support/text_conversions.h"
#include "trust/run_program.h"

namespace vemo {
namespace {

using trust::StartTrustAction;
using trust::TrustOutcome;

std::u16string Count(size_t n) { return Utf8ToWide(std::to_string(n)); }

}  // namespace

std::vector<std::u16string> TrustWindowLines(const trust::StartTrust& start) {
  std::vector<std::u16string> lines;
  // No action and no error means there is nothing to report, so the window gets no lines.
  if (start.action == StartTrustAction::kNothing && start.report.error.empty()) return lines;
  size_t trusted = 0;
  std::vector<std::u16string> failed;
  // Added and already present both count as trusted, and failures get a line each. For example,
  // two added and one failed give one line ending "(хранилищ: 2)" and then one failure line.
  for (const auto& outcome : start.report.outcomes) {
    if (outcome.result == TrustOutcome::Result::kAdded ||
        outcome.result == TrustOutcome::Result::kPresent) {
      ++trusted;
    } else if (outcome.result == TrustOutcome::Result::kFailed) {
      failed.push_back(u"Не удалось добавить сертификат Vemo_Server_Crypt в хранилище " +
                       outcome.database.folder.u16string());
    }
  }
  if (trusted > 0) {
    lines.push_back(start.action == StartTrustAction::kRenewal
                        ? u"Новый сертификат Vemo_Server_Crypt добавлен в доверенные для "
                          u"браузеров вместо прежнего (хранилищ: " +
                              Count(trusted) + u")"
                        : u"Сертификат Vemo_Server_Crypt добавлен в доверенные для браузеров "
                          u"(хранилищ: " +
                              Count(trusted) + u")");
  }
  lines.insert(lines.end(), failed.begin(), failed.end());
  if (!start.report.error.empty()) {
    lines.push_back(
        u"Не удалось добавить сертификат Vemo_Server_Crypt в доверенные для браузеров "
        u"(подробности в журнале событий)");
  }
  return lines;
}

void LogBrowserTrust(const trust::StartTrust& start) {
  const std::u16string_view what = start.action == StartTrustAction::kRenewal
                                       ? u"New local CA for the browsers"
                                       : u"Local CA for the browsers";
  for (const auto& outcome : start.report.outcomes) {
    const std::u16string line = Utf8ToWide(trust::Describe(outcome));
    WriteEvent(what, std::nullopt, std::u16string_view(line), EventValueFormat::kText);
  }
  if (!start.report.error.empty()) {
    const std::u16string reason = Utf8ToWide(start.report.error);
    WriteEvent(what, std::u16string_view(reason), std::monostate{}, EventValueFormat::kText);
  }
}

BrowserTrustKeeper::~BrowserTrustKeeper() {
  // Dropping the token first makes any result that the stopped run still manages to post see an
  // expired pointer and do nothing.
  alive_.reset();
  // The jthread asks its run to stop (its certutil is killed) and joins it.
}

void BrowserTrustKeeper::Keep(std::filesystem::path data_folder, Done done) {
  folder_ = std::move(data_folder);
  // Both are replaced on every call, so a repeated run uses the latest folder and reports to the
  // latest callback.
  done_ = std::move(done);
  if (!post_) {
    done_(trust::KeepLocalCaTrusted(folder_));
    return;
  }
  // While a run is on its way only the flag is set; the repeat reads folder_ as it stands when it
  // launches.
  if (running_) {
    again_ = true;
    return;
  }
  Launch();
}

void BrowserTrustKeeper::Launch() {
  running_ = true;
  again_ = false;
  if (thread_.joinable()) thread_.join();  // the last run has posted its result: it is ending
  thread_ = std::jthread(
      [this, folder = folder_, alive = std::weak_ptr<int>(alive_)](std::stop_token stop) {
        trust::StartTrust start;
        {
          const trust::StopRunsOnThisThread runs(stop);
          start = trust::KeepLocalCaTrusted(folder);
        }
        // A run stopped by the keeper's end posts nothing.
        if (stop.stop_requested()) return;
        post_([this, alive, start = std::move(start)] {
          if (alive.expired()) return;
          running_ = false;
          if (done_) done_(start);
          // Launch clears again_ first, so each request made during a run causes exactly one more
          // run.
          if (again_ && !alive.expired()) Launch();
        });
      });
}

}  // namespace vemo
