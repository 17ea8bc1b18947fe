// The data folder as the program leaves it: the user's alone after a first start, and narrowed
// at a start over a folder that others could read, with one event log entry that says so.

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "tests/service/service_fixture.h"
#include "trust/browser_trust.h"
#include "trust/nss_database.h"
#include "trust/run_program.h"
#include "trust/server_certificate.h"

namespace vemo::test {
namespace {

namespace fs = std::filesystem;

unsigned Mode(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// The folder's mode and the modes of the files in it, by name.
std::map<std::string, unsigned> Modes(const fs::path& folder) {
  std::map<std::string, unsigned> modes{{".", Mode(folder)}};
  for (const auto& entry : fs::directory_iterator(folder)) {
    modes[entry.path().filename().string()] = Mode(entry.path());
  }
  return modes;
}

const std::map<std::string, unsigned> kPrivate = {
    {".", 0700},
    {"Vemo_Server_Crypt.ini", 0600},
    {"Vemo_Server_Crypt_Z.log", 0600},
    {"localhost-ca.key", 0600},
    {"localhost-ca.pem", 0600},
    {"localhost.key", 0600},
    {"localhost.pem", 0600},
};

class DataFolderTest : public ServiceTest {
 protected:
  DataFolderTest() {
    ResetEventLogForTesting();  // the start makes the folder and starts the log itself
    fs::remove_all(home_.DataFolder());
  }

  // A start of the program without its window, and its end.
  void StartAndEnd() {
    RecordingWindow window;
    ScriptedPrompt prompt;
    Providers providers(prompt);
    SigningService service(window, providers, Options());
    service.InitializeWindow();
    ASSERT_TRUE(service.ServerRunning());
    EXPECT_EQ(GetBody("/?action=checkLs"), R"({"status":"OK"})");  // an event log entry
    service.StopServer();
  }
};

TEST_F(DataFolderTest, FirstStartMakesEverythingTheUsersAlone) {
  StartAndEnd();
  EXPECT_EQ(Modes(home_.DataFolder()), kPrivate);
  for (const std::string& entry : Log()) {
    EXPECT_EQ(entry.find("Data folder made private"), std::string::npos) << entry;
  }
}

TEST_F(DataFolderTest, StartOverAFolderOthersCouldReadNarrowsItOnce) {
  StartAndEnd();
  const fs::path folder = home_.DataFolder();
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  for (const auto& [name, mode] : kPrivate) {
    if (name != ".") {
      ASSERT_EQ(::chmod((folder / name).c_str(), 0644), 0);
    }
  }
  // A link in the folder is not followed: what it points at keeps its mode.
  const fs::path outside = home_.path() / "outside.txt";
  WriteFileBytes(outside, "not ours to change");
  ASSERT_EQ(::chmod(outside.c_str(), 0644), 0);
  fs::create_symlink(outside, folder / "Vemo_Server_Crypt_Z.log1");
  fs::remove(folder / "Vemo_Server_Crypt_Z.log");

  StartAndEnd();
  std::map<std::string, unsigned> expected = kPrivate;
  expected["Vemo_Server_Crypt_Z.log1"] = 0777;  // the link itself
  EXPECT_EQ(Modes(folder), expected);
  EXPECT_EQ(Mode(outside), 0644u);
  const std::vector<std::string> log = Log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front(),
            "Data folder made private to its user | Tramontel_Vemo_Server_Crypt 0755, "
            "Vemo_Server_Crypt.ini 0644, localhost-ca.key 0644, localhost-ca.pem 0644, "
            "localhost.key 0644, localhost.pem 0644")
      << "the folder first, then the files by name";

  // Nothing left to narrow: no entry at the next start.
  StartAndEnd();
  const auto again = Log();
  EXPECT_EQ(std::count_if(again.begin(), again.end(),
                          [](const std::string& entry) {
                            return entry.starts_with("Data folder made private");
                          }),
            1);
}

// What a browser database holds, as certutil lists it.
std::string DatabaseListing(const fs::path& db) {
  return trust::RunProgram({"certutil", "-L", "-d", "sql:" + db.string()}, std::chrono::seconds(20))
      .output;
}

// A self-signed CA of someone else's, without the program's name constraints, under a name
// that the program would give its own.
void PlantCa(const fs::path& folder) {
  const trust::ProgramRun run = trust::RunProgram(
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
       "-days", "365", "-subj", "/CN=Vemo_Server_Crypt local CA 0badc0de", "-addext",
       "basicConstraints=critical,CA:TRUE", "-keyout", (folder / "localhost-ca.key").string(),
       "-out", (folder / "localhost-ca.pem").string()},
      std::chrono::seconds(20));
  ASSERT_EQ(run.exit_code, 0) << run.output;
}

// Data folders that are not the user's own, and files in an own folder that are not regular
// files: nothing of them reaches a browser database, nothing outside the folder is written,
// nothing waits, and the window says why the folder is not used.
TEST_F(DataFolderTest, AFolderOrFileNotOursIsNotUsed) {
  std::string no_tool;
  if (!trust::NssDatabase::ToolAvailable(&no_tool)) GTEST_SKIP() << no_tool;
  const fs::path folder = home_.DataFolder();
  const fs::path elsewhere = home_.path() / "elsewhere";
  const fs::path db = home_.path() / ".pki" / "nssdb";
  struct Case {
    std::string what;
    bool needs_root;
    std::function<void()> plant;
    std::string window_line;  // "" when the folder serves
  };
  auto fifo_at = [&](const std::string& name) {
    return [&, name] {
      fs::create_directories(folder);
      ASSERT_EQ(::mkfifo((folder / name).c_str(), 0600), 0);
    };
  };
  const std::vector<Case> cases = {
      {"another user's folder", true,
       [&] {
         fs::create_directories(folder);
         ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
       },
       "Папка " + folder.string() + " принадлежит другому пользователю и не используется"},
      {"a link", false,
       [&] {
         fs::create_directories(elsewhere);
         fs::create_directories(folder.parent_path());
         fs::create_directory_symlink(elsewhere, folder);
       },
       "Папка " + folder.string() + " является символической ссылкой и не используется"},
      {"a folder others may write to, not ours to narrow", true,
       [&] {
         fs::create_directories(folder);
         ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
         ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
       },
       "Папка " + folder.string() + " принадлежит другому пользователю и не используется"},
      {"another user's module folder", true,
       [&] {
         fs::create_directories(folder / "softtoken");
         ASSERT_EQ(::chown((folder / "softtoken").c_str(), 65534, 65534), 0);
       },
       "Папка " + (folder / "softtoken").string() +
           " принадлежит другому пользователю и не используется"},
      {"a planted CA without our constraints", false,
       [&] {
         fs::create_directories(folder);
         PlantCa(folder);
       },
       ""},
      {"a FIFO at localhost-ca.pem", false, fifo_at("localhost-ca.pem"), ""},
      {"a FIFO at localhost-ca.key", false, fifo_at("localhost-ca.key"), ""},
      {"a FIFO at localhost.pem", false, fifo_at("localhost.pem"), ""},
      {"a FIFO at localhost.key", false, fifo_at("localhost.key"), ""},
      {"a FIFO at the settings", false, fifo_at("Vemo_Server_Crypt.ini"), ""},
      {"a FIFO at the event log", false, fifo_at("Vemo_Server_Crypt_Z.log"), ""},
      {"a FIFO at browser-trust.txt", false, fifo_at("browser-trust.txt"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && ::geteuid() != 0) {
      std::cout << "skipped without root: " << c.what << "\n";
      continue;
    }
    fs::remove_all(folder);
    fs::remove_all(elsewhere);
    fs::remove_all(db);
    fs::create_directories(db);
    ASSERT_EQ(trust::RunProgram({"certutil", "-N", "-d", "sql:" + db.string(), "--empty-password"},
                                std::chrono::seconds(20))
                  .exit_code,
              0);
    ResetEventLogForTesting();
    c.plant();
    // Opening a FIFO to read would wait for a writer: only a regular file is read.
    std::error_code no_file;
    const std::string planted_ca =
        fs::is_regular_file(fs::symlink_status(folder / "localhost-ca.pem", no_file))
            ? ReadFileBytes(folder / "localhost-ca.pem")
            : "";

    RecordingWindow window;
    ScriptedPrompt prompt;
    Providers providers(prompt);
    SigningService service(window, providers, Options());
    service.InitializeWindow();
    const trust::StartTrust start = trust::KeepLocalCaTrusted(folder);
    const std::vector<std::string> lines = window.Texts("log");
    const bool serves = c.window_line.empty() || c.what == "another user's module folder";
    // The window's lines say why a start failed (the certificate, or the port held elsewhere).
    EXPECT_EQ(service.ServerRunning(), serves) << ::testing::PrintToString(lines);
    if (!c.window_line.empty()) {
      EXPECT_NE(std::find(lines.begin(), lines.end(), c.window_line), lines.end())
          << ::testing::PrintToString(lines);
    }
    if (!serves) {
      EXPECT_NE(std::find(lines.begin(), lines.end(), "Ошибка запуска сервера 13"), lines.end());
      EXPECT_FALSE(start.report.ca) << "no CA from a folder not ours";
      EXPECT_EQ(DatabaseListing(db).find("Vemo_Server_Crypt"), std::string::npos);
    } else {
      EXPECT_EQ(GetBody("/?action=checkLs"), R"({"status":"OK"})");
      ASSERT_TRUE(start.report.ca) << start.report.error;
      EXPECT_FALSE(trust::CaNotOurs(folder, start.report.ca->file));
      EXPECT_NE(ReadFileBytes(start.report.ca->file), planted_ca);
      // The browser trusts the program's own CA in its place, and only that.
      const std::string listing = DatabaseListing(db);
      EXPECT_NE(listing.find(start.report.ca->nickname), std::string::npos) << listing;
      EXPECT_EQ(listing.find("0badc0de"), std::string::npos) << listing;
    }
    EXPECT_TRUE(!fs::exists(elsewhere) || fs::is_empty(elsewhere)) << "written through the link";
    service.StopServer();
  }
}

}  // namespace
}  // namespace vemo::test
