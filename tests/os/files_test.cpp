/*
 * Checks the file helpers against real files in a private temporary home (TMPDIR points into it).
 * The helpers covered are the owner write bit and its clearing, refusing to act through symbolic
 * links, creating only new 0600 files, replacing a file whole through a temporary name with an
 * exact mode and a failure reason, reading from an offset, and choosing the per-user temporary
 * folder and the data folder. ModeOf and Names are the two probes the assertions rest on: the mode
 * a path itself has, and what a folder holds afterwards.
 */
#include "os/files.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/fakes/scoped_env.h"
#include "tests/fakes/test_support.h"

namespace vemo::os {
namespace {

namespace fs = std::filesystem;
using test::ReadFileBytes;
using test::ScopedEnv;
using test::TempHome;
using test::WriteFileBytes;

// Masks with 07777 so that setuid, setgid and sticky bits stay in the result and the file type
// does not. lstat reports a link's own mode, never its target's. A missing path gives 0.
mode_t ModeOf(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Falls back to 65534 when the password database has no "nobody" entry.
uid_t NobodyUid() {
  const passwd* nobody = ::getpwnam("nobody");
  return nobody ? nobody->pw_uid : 65534;
}

// read_only holds exactly where the owner write bit 0200 is clear. Clearing adds only that bit and
// keeps every other one, so 04555 becomes 04755 and keeps setuid. An already writable 0640 or 0200
// is left as it is, and ClearReadOnly still reports success.
TEST(Files, ReadOnlyIsTheMissingOwnerWriteBit) {
  TempHome home;
  const fs::path file = home.path() / "sign.tmp";
  struct Case {
    mode_t mode;
    bool read_only;
    mode_t cleared;
  };
  const Case cases[] = {
      {0444, true, 0644},  {0400, true, 0600},  {0000, true, 0200},
      {0640, false, 0640}, {0200, false, 0200}, {04555, true, 04755},
  };
  WriteFileBytes(file, "x");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    EXPECT_EQ(IsReadOnly(file), c.read_only);
    EXPECT_TRUE(ClearReadOnly(file));
    EXPECT_EQ(ModeOf(file), c.cleared);
    EXPECT_FALSE(IsReadOnly(file));
  }
  // A read-only file can then go, as the signer's leftovers must.
  ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
  // After deletion both helpers report nothing: a missing file is not read-only, and clearing it
  // fails.
  EXPECT_TRUE(ClearReadOnly(file) && DeleteFile(file));
  EXPECT_FALSE(PathExists(file));
  EXPECT_FALSE(IsReadOnly(file));
  EXPECT_FALSE(ClearReadOnly(file));
}

// Every helper must act on the link itself. Clearing refuses it and leaves the target at 0444.
// Creating and reading through it fail. Deleting removes only the link, and the target keeps its
// bytes.
TEST(Files, LinksAreSeenButNotFollowed) {
  TempHome home;
  const fs::path target = home.path() / "target";
  const fs::path link = home.path() / "sign.tmp";
  WriteFileBytes(target, "precious");
  ASSERT_EQ(::chmod(target.c_str(), 0444), 0);
  fs::create_symlink(target, link);
  EXPECT_TRUE(PathExists(link));
  EXPECT_FALSE(ClearReadOnly(link));
  EXPECT_EQ(ModeOf(target), 0444u);
  EXPECT_FALSE(CreateAndWriteFile(link, "attack"));
  EXPECT_FALSE(ReadFileFrom(link, 0));
  EXPECT_TRUE(DeleteFile(link));
  EXPECT_EQ(ReadFileBytes(target), "precious");

  // A dangling link still counts as there, so that it is removed before the new file.
  fs::create_symlink(home.path() / "nothing", link);
  EXPECT_TRUE(PathExists(link));
  EXPECT_FALSE(CreateAndWriteFile(link, "attack"));
  // The failed create must not have made the file the dangling link points at.
  EXPECT_FALSE(fs::exists(home.path() / "nothing"));
}

// A file is written only where no file is yet, with mode 0600. A second call fails and keeps the
// first contents, and a missing parent folder makes it fail.
TEST(Files, CreateAndWriteFileMakesOnlyNewPrivateFiles) {
  TempHome home;
  const fs::path file = home.path() / "sign.tmp";
  // The length 2 is needed: a plain literal would end at the NUL. The NUL and 0xFF show that
  // binary bytes come back intact.
  const std::string document = std::string(100000, 'a') + std::string("\0\xFF", 2);
  ASSERT_TRUE(CreateAndWriteFile(file, document));
  EXPECT_EQ(ReadFileBytes(file), document);
  EXPECT_EQ(ModeOf(file), 0600u);
  EXPECT_FALSE(CreateAndWriteFile(file, "other"));
  EXPECT_EQ(ReadFileBytes(file), document);
  EXPECT_FALSE(CreateAndWriteFile(home.path() / "no_folder" / "sign.tmp", "x"));
  EXPECT_TRUE(IsDirectory(home.path()));
  EXPECT_FALSE(IsDirectory(file));
}

// The names in the folder, sorted.
std::vector<std::string> Names(const fs::path& folder) {
  // Sorted so the comparison does not depend on directory order.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The mode given is applied exactly whatever the umask: 0644 survives umask 077, and 0600 is not
// widened under umask 0. "x" written after 200000 bytes must leave one byte, with no tail of the
// old file. The Names check shows that no temporary file remains.
TEST(Files, WriteFileAtomicallyReplacesTheWholeFileWithItsOwnMode) {
  TempHome home;
  const fs::path folder = home.path() / "data";
  fs::create_directories(folder);
  const fs::path file = folder / "localhost.key";
  struct Case {
    const char* what;
    mode_t umask;
    mode_t mode;
    std::string bytes;
  };
  const Case cases[] = {
      {"new private file", 022, 0600, "key"},
      {"the umask takes nothing away", 077, 0644, std::string("\0\xFF\r\n", 4)},
      {"the umask adds nothing", 0, 0600, std::string(200000, 'c')},
      {"a shorter file over a longer one", 022, 0644, "x"},
      {"empty", 022, 0600, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The umask is restored before any assertion, so a failing ASSERT, which returns from the
    // test, cannot leave the process umask changed.
    const mode_t old_umask = ::umask(c.umask);
    // The sentinel shows that success writes nothing into the error string.
    std::string error = "untouched";
    const bool written = WriteFileAtomically(file, c.bytes, c.mode, &error);
    ::umask(old_umask);
    ASSERT_TRUE(written) << error;
    EXPECT_EQ(error, "untouched");
    EXPECT_EQ(ReadFileBytes(file), c.bytes);
    EXPECT_EQ(ModeOf(file), c.mode);
    EXPECT_EQ(Names(folder), std::vector<std::string>{"localhost.key"}) << "a temporary file left";
  }

  // A link at the name is replaced, never written through.
  const fs::path target = home.path() / "target";
  WriteFileBytes(target, "precious");
  fs::remove(file);
  fs::create_symlink(target, file);
  // The old link is removed first, so the name holds a symbolic link to a file that must survive.
  ASSERT_TRUE(WriteFileAtomically(file, "new", 0600));
  EXPECT_FALSE(fs::is_symlink(file));
  EXPECT_EQ(ReadFileBytes(file), "new");
  EXPECT_EQ(ReadFileBytes(target), "precious");
}

// A failure while creating the temporary file names that file: the path, ".tmp-", then random hex.
// A failure at the final name names only that path. For each failure the folder must look as
// before.
TEST(Files, WriteFileAtomicallyFailsWithTheReasonAndLeavesNothingBehind) {
  TempHome home;
  const fs::path folder = home.path() / "data";
  fs::create_directories(folder / "in the way" / "inside");
  WriteFileBytes(folder / "a file", "x");
  struct Case {
    const char* what;
    fs::path path;
    std::string reason_start;  // then, for a temporary name, 8 random bytes in hex
    std::string reason_end;
  };
  const Case cases[] = {
      {"no folder", folder / "missing" / "f",
       "cannot create " + (folder / "missing/f.tmp-").string(), ": No such file or directory"},
      {"a file for a folder", folder / "a file" / "f",
       "cannot create " + (folder / "a file/f.tmp-").string(), ": Not a directory"},
      {"a folder at the name", folder / "in the way",
       "cannot write " + (folder / "in the way").string(), ": Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    EXPECT_FALSE(WriteFileAtomically(c.path, "bytes", 0600, &error));
    // Guards the substr and size subtraction below, which would wrap for a message shorter than
    // both parts.
    ASSERT_GE(error.size(), c.reason_start.size() + c.reason_end.size());
    EXPECT_EQ(error.substr(0, c.reason_start.size()), c.reason_start) << error;
    EXPECT_TRUE(error.ends_with(c.reason_end)) << error;
    const std::string middle = error.substr(
        c.reason_start.size(), error.size() - c.reason_start.size() - c.reason_end.size());
    if (error.starts_with("cannot create")) {
      // Accepts 8 to 16 lowercase hex digits between the fixed parts.
      EXPECT_TRUE(middle.size() >= 8 && middle.size() <= 16 &&
                  middle.find_first_not_of("0123456789abcdef") == std::string::npos)
          << error;
    } else {
      EXPECT_EQ(middle, "") << error;
    }
    // Passing no error pointer must still just fail.
    EXPECT_FALSE(WriteFileAtomically(c.path, "bytes", 0600)) << "without a reason asked for";
    EXPECT_EQ(Names(folder), (std::vector<std::string>{"a file", "in the way"}));
  }
  // The folder that was in the way keeps its contents.
  EXPECT_EQ(Names(folder / "in the way"), std::vector<std::string>{"inside"});
}

TEST(Files, ReadFileFromReadsFromTheOffsetToTheEnd) {
  TempHome home;
  const fs::path file = home.path() / "sign.tmp";
  WriteFileBytes(file, "0123456789");
  struct Case {
    uint64_t offset;
    std::optional<std::string> expected;
  };
  // An offset equal to the size gives an empty string, meaning present but empty. Any offset past
  // the end gives nullopt, down to UINT64_MAX.
  const Case cases[] = {
      {0, "0123456789"}, {4, "456789"}, {10, ""}, {11, std::nullopt}, {UINT64_MAX, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    EXPECT_EQ(ReadFileFrom(file, c.offset), c.expected);
  }
  // A missing path and a folder both give nullopt.
  EXPECT_EQ(ReadFileFrom(home.path() / "missing", 0), std::nullopt);
  EXPECT_EQ(ReadFileFrom(home.path(), 0), std::nullopt);
}

class UserTempFolderTest : public ::testing::Test {
 protected:
  // The fallback folder "vemo-<euid>" under the home, written with one trailing slash as
  // UserTempFolder returns it.
  fs::path Expected() const {
    return (home_.path() / ("vemo-" + std::to_string(::geteuid()))).string() + "/";
  }
  TempHome home_;  // TMPDIR points into it
};

TEST_F(UserTempFolderTest, TakesThePrivateRuntimeFolder) {
  // Without any ScopedEnv the runtime folder from TempHome is taken. A trailing slash already in
  // XDG_RUNTIME_DIR is not doubled.
  EXPECT_EQ(UserTempFolder(), fs::path(home_.RuntimeDir().string() + "/"));
  ScopedEnv slash("XDG_RUNTIME_DIR", home_.RuntimeDir().string() + "/");
  EXPECT_EQ(UserTempFolder(), fs::path(home_.RuntimeDir().string() + "/"));
}

TEST_F(UserTempFolderTest, OtherwiseMakesAFolderOfMode0700) {
  // Unset and relative XDG_RUNTIME_DIR both lead to the fallback folder, made with mode 0700, and
  // a second call finds the same one.
  for (const std::optional<std::string>& runtime :
       {std::optional<std::string>(), std::optional<std::string>("relative/run")}) {
    ScopedEnv env("XDG_RUNTIME_DIR", runtime);
    const auto folder = UserTempFolder();
    ASSERT_TRUE(folder);
    EXPECT_EQ(*folder, Expected());
    EXPECT_EQ(ModeOf(*folder), 0700u);
    EXPECT_EQ(UserTempFolder(), folder);  // and takes it again
  }
  // A runtime folder that others may write to is passed over.
  ASSERT_EQ(::chmod(home_.RuntimeDir().c_str(), 0777), 0);
  // Once the runtime folder is world-writable, the fallback is used instead.
  EXPECT_EQ(UserTempFolder(), Expected());
}

// Each case refuses with nullopt and no other folder is chosen: a link even to our own 0700
// folder, mode 0755, another owner, and a regular file.
TEST_F(UserTempFolderTest, RefusesAFolderThatIsNotPrivatelyOurs) {
  ScopedEnv env("XDG_RUNTIME_DIR", std::nullopt);
  const fs::path folder = home_.path() / ("vemo-" + std::to_string(::geteuid()));
  const fs::path elsewhere = home_.path() / "elsewhere";
  fs::create_directory(elsewhere);
  ASSERT_EQ(::chmod(elsewhere.c_str(), 0700), 0);

  fs::create_directory_symlink(elsewhere, folder);
  EXPECT_EQ(UserTempFolder(), std::nullopt) << "a link to a folder of ours";
  fs::remove(folder);

  fs::create_directory(folder);
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  EXPECT_EQ(UserTempFolder(), std::nullopt) << "mode 0755";

  ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
  // Root hands the folder to nobody, and any other user tries root.
  const uid_t other = ::geteuid() == 0 ? NobodyUid() : 0;
  // Giving a file away normally needs privilege, so this case runs only where chown works.
  if (::chown(folder.c_str(), other, static_cast<gid_t>(-1)) == 0) {
    EXPECT_EQ(UserTempFolder(), std::nullopt) << "owned by someone else";
  }
  fs::remove(folder);

  WriteFileBytes(folder, "");
  EXPECT_EQ(UserTempFolder(), std::nullopt) << "a file";
}

// An absolute XDG_CONFIG_HOME is used with any trailing slash dropped. A relative, empty or unset
// one falls back to .config under the temporary home, as the expected paths show.
TEST(DataFolder, FollowsTheConfigurationHome) {
  TempHome home;
  const std::string h = home.path().string();
  struct Case {
    std::optional<std::string> xdg;
    std::string expected;
  };
  const Case cases[] = {
      {"/srv/config", "/srv/config/Tramontel_Vemo_Server_Crypt"},
      {"/srv/config/", "/srv/config/Tramontel_Vemo_Server_Crypt"},
      {"relative", h + "/.config/Tramontel_Vemo_Server_Crypt"},
      {"", h + "/.config/Tramontel_Vemo_Server_Crypt"},
      {std::nullopt, h + "/.config/Tramontel_Vemo_Server_Crypt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xdg.value_or("(unset)"));
    ScopedEnv env("XDG_CONFIG_HOME", c.xdg);
    EXPECT_EQ(DataFolder(), fs::path(c.expected));
  }
  // Without HOME the password database names the home folder.
  ScopedEnv no_xdg("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv no_home("HOME", std::nullopt);
  // The home folder expected is the one the password database gives for the real uid.
  const passwd* user = ::getpwuid(::getuid());
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(DataFolder(), fs::path(user->pw_dir) / ".config" / "Tramontel_Vemo_Server_Crypt");
}

// MakeFolderPrivate returns "name mode" with the old mode in four octal digits, for each item
// whose mode it narrowed, the folder itself first. Folders it creates, and items already private,
// are not listed.
TEST(DataFolder, MadePrivateWithoutFollowingLinks) {
  TempHome home;
  const fs::path folder = home.path() / "a" / "b" / "Tramontel_Vemo_Server_Crypt";

  // Missing: made, parents too, for the user alone; nothing had to be narrowed.
  EXPECT_EQ(MakeFolderPrivate(folder), std::vector<std::string>{});
  EXPECT_EQ(ModeOf(folder), 0700u);
  EXPECT_EQ(ModeOf(home.path() / "a"), 0700u);

  // Existing and open: narrowed, each file keeping its owner's bits.
  struct Entry {
    std::string name;
    mode_t before;
    mode_t after;
  };
  // Group and other bits go and the owner's stay: 0444 becomes 0400, 0755 becomes 0700.
  // localhost.key is already 0600, so it is not reported.
  const std::vector<Entry> files = {
      {"Vemo_Server_Crypt.ini", 0644, 0600},
      {"Vemo_Server_Crypt_Z.log", 0666, 0600},
      {"localhost.key", 0600, 0600},
      {"read-only", 0444, 0400},
      {"script", 0755, 0700},
  };
  ASSERT_EQ(::chmod(folder.c_str(), 0775), 0);
  for (const Entry& entry : files) {
    WriteFileBytes(folder / entry.name, "x");
    ASSERT_EQ(::chmod((folder / entry.name).c_str(), entry.before), 0);
  }
  fs::create_directory(folder / "softtoken");
  ASSERT_EQ(::chmod((folder / "softtoken").c_str(), 0755), 0);
  const fs::path outside = home.path() / "outside";
  WriteFileBytes(outside, "x");
  ASSERT_EQ(::chmod(outside.c_str(), 0644), 0);
  fs::create_symlink(outside, folder / "link");

  // softtoken and link are absent from the list: a subfolder and a link are neither changed nor
  // reported.
  EXPECT_EQ(
      MakeFolderPrivate(folder),
      (std::vector<std::string>{"Tramontel_Vemo_Server_Crypt 0775", "Vemo_Server_Crypt.ini 0644",
                                "Vemo_Server_Crypt_Z.log 0666", "read-only 0444", "script 0755"}));
  EXPECT_EQ(ModeOf(folder), 0700u);
  for (const Entry& entry : files)
    EXPECT_EQ(ModeOf(folder / entry.name), entry.after) << entry.name;
  EXPECT_EQ(ModeOf(folder / "softtoken"), 0755u) << "behind the folder; not a file of ours";
  EXPECT_EQ(ModeOf(outside), 0644u) << "a link is not followed";
  // A second run finds nothing left to narrow.
  EXPECT_EQ(MakeFolderPrivate(folder), std::vector<std::string>{}) << "once is enough";

  // A folder that is a link is left as it is, and what it points at too.
  const fs::path elsewhere = home.path() / "elsewhere";
  fs::create_directory(elsewhere);
  ASSERT_EQ(::chmod(elsewhere.c_str(), 0755), 0);
  WriteFileBytes(elsewhere / "Vemo_Server_Crypt.ini", "x");
  ASSERT_EQ(::chmod((elsewhere / "Vemo_Server_Crypt.ini").c_str(), 0644), 0);
  const fs::path linked = home.path() / "linked";
  fs::create_directory_symlink(elsewhere, linked);
  // Given a link as the folder, it reports nothing and changes neither the target folder nor its
  // file.
  EXPECT_EQ(MakeFolderPrivate(linked), std::vector<std::string>{});
  EXPECT_EQ(ModeOf(elsewhere), 0755u);
  EXPECT_EQ(ModeOf(elsewhere / "Vemo_Server_Crypt.ini"), 0644u);
}

}  // namespace
}  // namespace vemo::os
