/*
 * Tests CreatePrivateFolders. It makes each missing folder of a path with mode 0700, leaves
 * existing folders alone and follows links to folders. On failure it returns false with errno set
 * and, when asked, reports the path part where it stopped.
 */
#include "support/own_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tests/fakes/test_support.h"

namespace vemo::test {
namespace {

namespace fs = std::filesystem;

// lstat reports the link itself, not its target. The 07777 mask keeps the permission bits, and a
// missing path gives 0.
mode_t ModeOf(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(CreatePrivateFolders, MakesWhatIsMissingForTheUserAlone) {
  TempHome home;
  fs::create_directory(home.path() / "open");
  ASSERT_EQ(::chmod((home.path() / "open").c_str(), 0755), 0);
  fs::create_directory_symlink(home.path() / "open", home.path() / "linked");

  const fs::path made = home.path() / "a" / "b" / "c";
  EXPECT_TRUE(CreatePrivateFolders(made));
  for (const fs::path& folder : {home.path() / "a", home.path() / "a" / "b", made})
    EXPECT_EQ(ModeOf(folder), 0700u) << folder;
  EXPECT_TRUE(CreatePrivateFolders(made)) << "once made, there";

  // A folder that is there keeps its mode, a link to one leads on.
  EXPECT_TRUE(CreatePrivateFolders(home.path() / "linked" / "inner"));
  EXPECT_EQ(ModeOf(home.path() / "open"), 0755u);
  EXPECT_EQ(ModeOf(home.path() / "open" / "inner"), 0700u);
}

TEST(CreatePrivateFolders, StopsAtThePartThatIsNotAFolder) {
  TempHome home;
  const fs::path file = home.path() / "file";
  WriteFileBytes(file, "x");
  const fs::path broken = home.path() / "broken";
  fs::create_symlink(home.path() / "nowhere", broken);
  struct Case {
    fs::path folder;
    fs::path failed_part;
    int error;
  };
  // A plain file inside the path gives ENOTDIR, a file at the path EEXIST, and a broken link or an
  // empty path ENOENT.
  const Case cases[] = {
      {file / "below", file, ENOTDIR}, {file, file, EEXIST}, {broken / "below", broken, ENOENT},
      {broken, broken, ENOENT},        {"", "", ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    // A distinct start value shows that the call wrote the failed part.
    fs::path failed_part = "untouched";
    // Cleared so the errno checked below comes from this call.
    errno = 0;
    EXPECT_FALSE(CreatePrivateFolders(c.folder, &failed_part));
    EXPECT_EQ(errno, c.error) << std::strerror(errno);
    EXPECT_EQ(failed_part, c.failed_part);
  }
  EXPECT_FALSE(fs::exists(home.path() / "nowhere")) << "nothing made through a broken link";
}

}  // namespace
}  // namespace vemo::test
