/*
 * Checks ListProcesses against real processes. A fake observer is found by its pid and its full
 * canonical executable path, including a non-ASCII folder with a space, and it disappears once
 * stopped. The test process lists itself, in increasing pid order. An observer started by a forked
 * child ends when that child exits without running destructors. Lists is the shared check, and it
 * needs the pid and the path to match together.
 */
#include "os/processes.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "tests/fakes/fake_modules.h"
#include "tests/fakes/test_support.h"

namespace vemo::os {
namespace {

// The pid and the exact executable path must match on the same entry, so a reused pid belonging to
// another program does not count.
bool Lists(pid_t pid, const std::filesystem::path& executable) {
  const auto processes = ListProcesses();
  return std::any_of(processes.begin(), processes.end(), [&](const ProcessEntry& entry) {
    return entry.pid == pid && entry.executable == executable;
  });
}

TEST(ListProcesses, FindsTheObserverByItsFullPath) {
  test::TempHome home;
  for (const char* folder : {"observer", "Программы Энигма"}) {
    SCOPED_TRACE(folder);
    // The path is canonicalised so that it compares equal to the resolved path the listing
    // reports.
    const auto path = std::filesystem::canonical(home.path()) / folder;
    test::FakeObserver observer(path, /*with_sign_program=*/false);
    EXPECT_TRUE(Lists(observer.pid(), path / "MCardObserver.exe"));
    const pid_t pid = observer.pid();
    observer.Stop();
    EXPECT_FALSE(Lists(pid, path / "MCardObserver.exe"));
  }
}

TEST(ListProcesses, ListsOurselvesInProcOrder) {
  const auto processes = ListProcesses();
  EXPECT_TRUE(Lists(::getpid(), std::filesystem::read_symlink("/proc/self/exe")));
  // /proc gives the processes by increasing id.
  EXPECT_TRUE(std::is_sorted(processes.begin(), processes.end(),
                             [](const auto& a, const auto& b) { return a.pid < b.pid; }));
}

// A test process that dies without its destructors takes its observer with it, so that no
// orphan is found by later tests.
TEST(ListProcesses, AnObserverEndsWithTheProcessThatStartedIt) {
  test::TempHome home;
  const auto path = std::filesystem::canonical(home.path()) / "orphan";
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t starter = ::fork();
  ASSERT_GE(starter, 0);
  if (starter == 0) {
    // The observer is allocated with new and never deleted, and the child leaves by _exit. This
    // lets the child die without destructors, leaving only the exit of its starter to end the
    // observer.
    auto* observer = new test::FakeObserver(path, false);
    const pid_t pid = observer->pid();
    [[maybe_unused]] const auto wrote = ::write(pipe_fds[1], &pid, sizeof pid);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  // The observer's pid arrives through the pipe. Closing the write end first means a child that
  // dies before writing makes read return short instead of blocking.
  pid_t observer = -1;
  ASSERT_EQ(::read(pipe_fds[0], &observer, sizeof observer), static_cast<ssize_t>(sizeof observer));
  ::close(pipe_fds[0]);
  ::waitpid(starter, nullptr, 0);
  // WaitFor polls until the observer is gone. If it never goes, SIGKILL removes it so later tests
  // find no orphan.
  const bool ended = test::WaitFor([&] { return !Lists(observer, path / "MCardObserver.exe"); });
  EXPECT_TRUE(ended);
  if (!ended) ::kill(observer, SIGKILL);
}

}  // namespace
}  // namespace vemo::os
