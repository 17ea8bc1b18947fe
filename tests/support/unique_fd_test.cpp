/*
 * Tests UniqueFd as the single owner of one descriptor. WriteAllAndSync must write every byte and
 * flush it to storage, Close and release report whether a descriptor was held, and the object
 * closes whatever it still owns when it leaves scope. IsOpen probes the raw number afterwards.
 */
#include "support/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "tests/fakes/test_support.h"

namespace vemo::test {
namespace {

// F_GETFD fails with EBADF only for a number that is not open.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

TEST(UniqueFd, WritesEveryByteAndClosesWithTheObject) {
  TempHome home;
  const auto file = home.path() / "file";
  // More than one write call may take, with the bytes that text handling would change.
  const std::string bytes = std::string(3 << 20, 'a') + std::string("\0\xFF\r\n", 4);
  int raw = -1;
  {
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.ok());
    raw = fd.get();
    EXPECT_TRUE(fd.WriteAllAndSync(bytes));
    EXPECT_TRUE(fd.WriteAllAndSync(""));
  }
  EXPECT_FALSE(IsOpen(raw));
  EXPECT_EQ(ReadFileBytes(file), bytes);
}

TEST(UniqueFd, WriteFailsWhenTheBytesCannotReachStorage) {
  TempHome home;
  const auto file = home.path() / "file";
  WriteFileBytes(file, "old");
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  // Keeping the read end open lets the write to the pipe succeed, so only the sync can fail.
  UniqueFd reader(pipe_ends[0]);
  struct Case {
    const char* what;
    int fd;
  };
  const Case cases[] = {
      {"opened for reading", ::open(file.c_str(), O_RDONLY | O_CLOEXEC)},
      // The write itself succeeds; a pipe cannot be flushed to storage.
      {"pipe", pipe_ends[1]},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UniqueFd fd(c.fd);
    ASSERT_TRUE(fd.ok());
    EXPECT_FALSE(fd.WriteAllAndSync("new"));
  }
  EXPECT_EQ(ReadFileBytes(file), "old");
}

TEST(UniqueFd, CloseTellsWhetherThereWasSomethingToClose) {
  UniqueFd none(-1);
  EXPECT_FALSE(none.ok());
  EXPECT_FALSE(none.Close());

  UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.ok());
  const int raw = fd.get();
  EXPECT_TRUE(fd.Close());
  EXPECT_FALSE(fd.ok());
  EXPECT_FALSE(IsOpen(raw));
  EXPECT_FALSE(fd.Close());
}

TEST(UniqueFd, ReleaseHandsTheDescriptorToItsNewOwner) {
  int raw = -1;
  {
    UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.ok());
    raw = fd.release();
    EXPECT_FALSE(fd.ok());
    // Once released, the object holds -1 and gives nothing more.
    EXPECT_EQ(fd.release(), -1);
  }
  EXPECT_TRUE(IsOpen(raw));
  // The new owner closes the descriptor at the end of the test.
  UniqueFd owner(raw);
}

}  // namespace
}  // namespace vemo::test
