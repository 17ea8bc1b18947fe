// The browsers' trust in the local CA, on real NSS databases made by certutil in a temporary
// HOME laid out as a user's with Chromium, snap and Flatpak Chromium and Firefox profiles.

#include "trust/browser_trust.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <regex>
#include <sstream>

#include "tests/fakes/scoped_env.h"
#include "tests/fakes/test_support.h"
#include "trust/nss_database.h"
#include "trust/run_program.h"
#include "trust/server_certificate.h"

namespace vemo::trust {
namespace {

namespace fs = std::filesystem;
using Result = TrustOutcome::Result;

// certutil's own listing of a database, read apart from the code under test.
std::string Listing(const fs::path& folder) {
  // The listing comes from certutil -L on the sql: database, with a 20-second limit. A nonzero
  // exit is recorded as a failure, but the output is still returned, so callers go on to match
  // against whatever text came back.
  const ProgramRun run =
      RunProgram({"certutil", "-L", "-d", "sql:" + folder.string()}, std::chrono::seconds(20));
  EXPECT_EQ(run.exit_code, 0) << run.output;
  return run.output;
}

// The trust flags the database lists for the nickname; "" when it is not there.
std::string TrustOf(const fs::path& folder, const std::string& nickname) {
  // The nickname's regex metacharacters are each escaped with a backslash ($& is the whole match),
  // so the nickname matches literally. It must be followed by spaces and three comma-separated
  // trust fields. Example: "a.b" becomes "a\.b", and the line "a.b    C,," gives "C,,". Because
  // \S* allows empty fields, ",," for a certificate with no trust is captured too.
  const std::regex line(
      "^" + std::regex_replace(nickname, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
      R"( +(\S*,\S*,\S*) *$)");
  std::istringstream lines(Listing(folder));
  // regex_match needs the whole line, so only spaces may sit between the nickname and the flags. A
  // line for a longer name that begins with this nickname, such as kCaNamePrefix followed by "s of
  // another", does not match the bare prefix.
  for (std::string text; std::getline(lines, text);) {
    std::smatch match;
    if (std::regex_match(text, match, line)) return match[1];
  }
  // An empty result also covers a listing that failed, since its output then has no matching line.
  return "";
}

// Nicknames of the program's CAs in the database.
std::vector<std::string> ProgramCas(const fs::path& folder) {
  // Each line that begins with kCaNamePrefix counts, including names that only start like the
  // program's. The name is the text before the first double space, where the trust column begins.
  std::vector<std::string> found;
  std::istringstream lines(Listing(folder));
  for (std::string text; std::getline(lines, text);) {
    if (text.starts_with(kCaNamePrefix)) {
      found.push_back(text.substr(0, text.find("  ")));
    }
  }
  return found;
}

// The database is made empty with certutil -N. With no password it gets --empty-password.
// Otherwise the password plus a newline is written to a file named "password" beside the database
// folder and passed with -f. ASSERT_EQ here ends only this helper, not the calling test.
void MakeDatabase(const fs::path& folder, const std::string& password = "") {
  fs::create_directories(folder);
  std::vector<std::string> args = {"certutil", "-N", "-d", "sql:" + folder.string()};
  if (password.empty()) {
    args.push_back("--empty-password");
  } else {
    test::WriteFileBytes(folder.parent_path() / "password", password + "\n");
    args.insert(args.end(), {"-f", (folder.parent_path() / "password").string()});
  }
  const ProgramRun run = RunProgram(args, std::chrono::seconds(20));
  ASSERT_EQ(run.exit_code, 0) << run.output;
}

// -a reads the certificate as PEM text, and trust is a certutil trust string such as "C,," or
// ",,".
void AddCertificate(const fs::path& folder, const fs::path& pem, const std::string& nickname,
                    const std::string& trust) {
  const ProgramRun run = RunProgram({"certutil", "-A", "-d", "sql:" + folder.string(), "-n",
                                     nickname, "-t", trust, "-a", "-i", pem.string()},
                                    std::chrono::seconds(20));
  ASSERT_EQ(run.exit_code, 0) << run.output;
}

// A self-signed CA that is not the program's, as PEM in a file.
fs::path OtherCa(const fs::path& folder, const std::string& name) {
  // The CA uses a fresh unencrypted (-nodes) P-256 key, is self-signed with CN set to the name,
  // and is valid for two days. The key and PEM files are both left in the folder.
  const fs::path key = folder / (name + ".key");
  const fs::path pem = folder / (name + ".pem");
  const ProgramRun run = RunProgram(
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
       "-days", "2", "-subj", "/CN=" + name, "-keyout", key.string(), "-out", pem.string()},
      std::chrono::seconds(20));
  EXPECT_EQ(run.exit_code, 0) << run.output;
  return pem;
}

// Each test gets its own temporary home, and the helpers below derive every browser's database
// folder from it. Chromium's default comes from the unset XDG_DATA_HOME.
class BrowserTrustTest : public ::testing::Test {
 protected:
  fs::path Home() const { return home_.path(); }
  fs::path Data() const { return home_.DataFolder(); }
  fs::path ChromiumDb() const { return Home() / ".local/share/pki/nssdb"; }
  fs::path SnapDb() const { return Home() / "snap/chromium/current/.pki/nssdb"; }
  fs::path FlatpakDb() const { return Home() / ".var/app/org.chromium.Chromium/.pki/nssdb"; }
  fs::path FirefoxDb() const { return Home() / ".mozilla/firefox/a1b2.default-release"; }
  fs::path FirefoxXdgDb() const { return Home() / ".config/mozilla/firefox/c3d4.work"; }
  fs::path FirefoxSnapDb() const { return Home() / "snap/firefox/common/.mozilla/firefox/e5.snap"; }
  fs::path FirefoxFlatpakDb() const {
    return Home() / ".var/app/org.mozilla.firefox/.mozilla/firefox/f6.flat";
  }

  // A user with every kind of browser but Chromium itself, which has not made its database
  // yet. The snap's "current" is a link to its revision, as snapd makes it.
  void LayOutBrowsers() {
    // "current" is a relative link to the "2890" revision folder. The snap database is then made
    // through the link, so its path keeps "current" in it.
    fs::create_directories(Home() / "snap/chromium/2890");
    fs::create_symlink("2890", Home() / "snap/chromium/current");
    // ChromiumDb is left out, so the first install has to create it.
    for (const auto& db : {SnapDb(), FlatpakDb(), FirefoxDb(), FirefoxXdgDb(), FirefoxSnapDb(),
                           FirefoxFlatpakDb()}) {
      MakeDatabase(db);
    }
  }

  // There are seven folders, listed with Chromium's first, as FindBrowserDatabases puts it first.
  std::vector<fs::path> AllDatabases() const {
    return {ChromiumDb(),   SnapDb(),        FlatpakDb(),       FirefoxDb(),
            FirefoxXdgDb(), FirefoxSnapDb(), FirefoxFlatpakDb()};
  }

  std::string CurrentCaName() {
    // When the CA file is missing or unreadable, this records a failure and returns an empty name.
    std::string error;
    const auto ca = ReadLocalCa(Data() / kCaCertificateFile, &error);
    EXPECT_TRUE(ca) << error;
    return ca ? ca->nickname : "";
  }

  // Makes the next EnsureServerCertificate issue a new CA, as a renewal does.
  void ExpireCa() {
    // Removing both the certificate and the key is what makes the next start issue a new CA.
    fs::remove(Data() / kCaCertificateFile);
    fs::remove(Data() / kCaKeyFile);
  }

  // Tests count the lines of this text and search it for database folders.
  std::string Record() const { return test::ReadFileBytes(Data() / kTrustRecordFile); }

  test::TempHome home_;
  // XDG_DATA_HOME is unset (nullopt) for each test, so Chromium's database is looked for under
  // ~/.local/share.
  test::ScopedEnv no_xdg_data_{"XDG_DATA_HOME", std::nullopt};
};

// Builds the failure text: the report's error, then one line per outcome from the TrustOutcome
// overload of Describe.
std::string Describe(const TrustReport& report) {
  std::string text = report.error;
  for (const auto& outcome : report.outcomes) text += "\n" + Describe(outcome);
  return text;
}

// Where the databases are looked for: each layout with the databases it should give, in order.
TEST_F(BrowserTrustTest, FindsTheDatabasesOfEveryLayout) {
  // Each case holds a layout function run on a fresh home and the browser–folder pairs
  // FindBrowserDatabases must return, in order.
  struct Case {
    const char* name;
    std::function<void(const fs::path& home)> lay_out;
    std::vector<std::pair<std::string, std::string>> expected;  // browser, folder below home
    // An empty value leaves XDG_DATA_HOME unset.
    std::string xdg_data_home = {};                             // below home, when set
  };
  const std::vector<Case> cases = {
      {"a fresh home: Chromium's database where Chromium would make it",
       [](const fs::path&) {},
       {{"Chromium", ".local/share/pki/nssdb"}}},
      {"~/.pki/nssdb is there, even empty: Chromium keeps to it",
       [](const fs::path& home) {
         // An empty ~/.pki/nssdb folder is enough to come first as Chromium's, ahead of the
         // database actually made under ~/.local/share.
         fs::create_directories(home / ".pki/nssdb");
         MakeDatabase(home / ".local/share/pki/nssdb");
       },
       {{"Chromium", ".pki/nssdb"}, {"Chromium", ".local/share/pki/nssdb"}}},
      {"$XDG_DATA_HOME moves Chromium's database",
       [](const fs::path&) {},
       {{"Chromium", "xdg-data/pki/nssdb"}},
       "xdg-data"},
      {"snap and Flatpak Chromium, in both their places",
       [](const fs::path& home) {
         MakeDatabase(home / "snap/chromium/current/.pki/nssdb");
         MakeDatabase(home / "snap/chromium/current/.local/share/pki/nssdb");
         MakeDatabase(home / ".var/app/org.chromium.Chromium/.pki/nssdb");
         MakeDatabase(home / ".var/app/org.chromium.Chromium/data/pki/nssdb");
       },
       {{"Chromium", ".local/share/pki/nssdb"},
        {"Chromium (snap)", "snap/chromium/current/.pki/nssdb"},
        {"Chromium (snap)", "snap/chromium/current/.local/share/pki/nssdb"},
        {"Chromium (Flatpak)", ".var/app/org.chromium.Chromium/.pki/nssdb"},
        {"Chromium (Flatpak)", ".var/app/org.chromium.Chromium/data/pki/nssdb"}}},
      {"Firefox: profiles.ini first (relative and absolute paths), then the folder; a profile "
       "without a database and a file are no databases; a link to a profile counts once",
       [](const fs::path& home) {
         // profiles.ini is written with CRLF line endings, and its entries are listed in file
         // order (Profile1 before Profile0). Folder-only profiles such as b2 come after. c3 is
         // named only by installs-style sections and has no database, and the y8 link points at
         // z9, so neither adds an entry.
         const fs::path root = home / ".mozilla/firefox";
         MakeDatabase(root / "z9.default-release");
         MakeDatabase(root / "b2.in-folder");
         MakeDatabase(home / "elsewhere/absolute");
         fs::create_directories(root / "c3.never-started");
         fs::create_directory_symlink("z9.default-release", root / "y8.link");
         test::WriteFileBytes(root / "installs.ini", "[X]\r\nDefault=z9.default-release\r\n");
         test::WriteFileBytes(
             root / "profiles.ini",
             "[General]\r\nStartWithLastProfile=1\r\n\r\n[Profile1]\r\nName=other\r\n"
             "IsRelative=0\r\nPath=" +
                 (home / "elsewhere/absolute").string() +
                 "\r\n\r\n[Profile0]\r\nName=default-release\r\nIsRelative=1\r\n"
                 "Path=z9.default-release\r\nDefault=1\r\n\r\n[Install4F96D1932A9F858E]\r\n"
                 "Default=c3.never-started\r\n");
       },
       {{"Chromium", ".local/share/pki/nssdb"},
        {"Firefox, profile absolute", "elsewhere/absolute"},
        {"Firefox, profile z9.default-release", ".mozilla/firefox/z9.default-release"},
        {"Firefox, profile b2.in-folder", ".mozilla/firefox/b2.in-folder"}}},
      {"Firefox in $XDG_CONFIG_HOME, snap and Flatpak",
       [](const fs::path& home) {
         // Firefox is laid out in four places: the XDG config folder and the snap folder, plus the
         // Flatpak app's own .mozilla and config folders.
         MakeDatabase(home / ".config/mozilla/firefox/p.xdg");
         MakeDatabase(home / "snap/firefox/common/.mozilla/firefox/p.snap");
         MakeDatabase(home / ".var/app/org.mozilla.firefox/.mozilla/firefox/p.flatpak");
         MakeDatabase(home / ".var/app/org.mozilla.firefox/config/mozilla/firefox/p.xdg");
       },
       {{"Chromium", ".local/share/pki/nssdb"},
        {"Firefox, profile p.xdg", ".config/mozilla/firefox/p.xdg"},
        {"Firefox (snap), profile p.snap", "snap/firefox/common/.mozilla/firefox/p.snap"},
        {"Firefox (Flatpak), profile p.flatpak",
         ".var/app/org.mozilla.firefox/.mozilla/firefox/p.flatpak"},
        {"Firefox (Flatpak), profile p.xdg",
         ".var/app/org.mozilla.firefox/config/mozilla/firefox/p.xdg"}}},
  };
  // Each case builds its own TempHome and, only when asked, its own XDG_DATA_HOME. Both end with
  // the iteration, so no case sees another's layout.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempHome home;
    std::optional<test::ScopedEnv> xdg_data;
    if (!c.xdg_data_home.empty()) {
      xdg_data.emplace("XDG_DATA_HOME", (home.path() / c.xdg_data_home).string());
    }
    c.lay_out(home.path());
    std::vector<std::pair<std::string, std::string>> found;
    bool first = true;
    // FindBrowserDatabases takes no argument, so the locations it returns come from the
    // environment as set for this iteration. They are made relative to the home so the expectation
    // holds for any temporary path.
    for (const auto& database : FindBrowserDatabases()) {
      found.emplace_back(database.browser,
                         database.folder.lexically_relative(home.path()).string());
      // Only Chromium's own, listed first, is made when missing.
      EXPECT_EQ(database.create_when_missing, first) << database.folder;
      first = false;
    }
    // Order matters: the whole vector is compared, so the same folders returned in another order
    // fail.
    EXPECT_EQ(found, c.expected);
  }
}

TEST_F(BrowserTrustTest, InstallAddsTheCaEverywhereAndRemoveTakesItOut) {
  LayOutBrowsers();
  // All seven databases are installed into, and only the first, Chromium's, is created.
  const TrustReport installed = InstallLocalCa(Data());
  ASSERT_TRUE(installed.ok()) << Describe(installed);
  ASSERT_EQ(installed.outcomes.size(), AllDatabases().size()) << Describe(installed);
  EXPECT_TRUE(installed.outcomes.front().created) << "Chromium's database is made";
  const std::string name = CurrentCaName();
  // The nickname is kCaNamePrefix followed by a space and eight lowercase hex digits, so each CA
  // has its own name.
  EXPECT_TRUE(std::regex_match(name, std::regex("Vemo_Server_Crypt local CA [0-9a-f]{8}"))) << name;
  // "C,," marks a trusted CA in the SSL field of certutil's three trust fields (SSL, email, object
  // signing).
  for (const auto& db : AllDatabases()) EXPECT_EQ(TrustOf(db, name), "C,,") << db;
  for (const auto& outcome : installed.outcomes) EXPECT_EQ(outcome.result, Result::kAdded);
  const std::string record = Record();
  // The record holds two lines besides one line per database: 2 + 7 newlines.
  EXPECT_EQ(std::count(record.begin(), record.end(), '\n'), 2 + 7) << record;

  // Again: nothing to add.
  const TrustReport again = InstallLocalCa(Data());
  // A second install finds the CA in every database and reports each as present.
  ASSERT_TRUE(again.ok()) << Describe(again);
  for (const auto& outcome : again.outcomes) EXPECT_EQ(outcome.result, Result::kPresent);

  // Removal takes the CA out of all seven databases and records a "removed <folder>" line for
  // each.
  const TrustReport removed = RemoveLocalCa(Data());
  ASSERT_TRUE(removed.ok()) << Describe(removed);
  ASSERT_EQ(removed.outcomes.size(), AllDatabases().size());
  for (const auto& outcome : removed.outcomes) EXPECT_EQ(outcome.result, Result::kRemoved);
  for (const auto& db : AllDatabases()) EXPECT_EQ(TrustOf(db, name), "") << db;
  for (const auto& db : AllDatabases()) {
    EXPECT_NE(Record().find("removed " + db.string() + "\n"), std::string::npos) << Record();
  }

  // The user took it out: a start does not bring it back, nor runs certutil.
  {
    // With PATH pointing nowhere, any certutil run would fail. An ok report with kNothing
    // therefore shows that none was attempted after a removal.
    test::ScopedEnv no_tools("PATH", "/nonexistent");
    const StartTrust start = KeepLocalCaTrusted(Data());
    EXPECT_EQ(start.action, StartTrustAction::kNothing);
    EXPECT_TRUE(start.report.ok()) << Describe(start.report);
  }
  for (const auto& db : AllDatabases()) EXPECT_EQ(TrustOf(db, name), "") << db;
  // A profile made after the removal is new to the record: it gets the CA, the others stay
  // without it.
  const fs::path later = Home() / ".mozilla/firefox/h8.after-removal";
  // Only the profile made after the removal gets the CA. Databases marked removed stay without it.
  MakeDatabase(later);
  const StartTrust start = KeepLocalCaTrusted(Data());
  EXPECT_EQ(start.action, StartTrustAction::kNewDatabases);
  ASSERT_EQ(start.report.outcomes.size(), 1u) << Describe(start.report);
  EXPECT_EQ(TrustOf(later, name), "C,,");
  for (const auto& db : AllDatabases()) EXPECT_EQ(TrustOf(db, name), "") << db;
  // After removing once more, a start does nothing and the late profile is back to no trust.
  ASSERT_TRUE(RemoveLocalCa(Data()).ok());
  EXPECT_EQ(KeepLocalCaTrusted(Data()).action, StartTrustAction::kNothing);
  EXPECT_EQ(TrustOf(later, name), "");

  // A removal with nothing left to take out reports every database as absent and is still ok.
  const TrustReport nothing_left = RemoveLocalCa(Data());
  ASSERT_TRUE(nothing_left.ok());
  for (const auto& outcome : nothing_left.outcomes) EXPECT_EQ(outcome.result, Result::kAbsent);
}

TEST_F(BrowserTrustTest, FirstStartInstallsOnceThenRunsNothing) {
  LayOutBrowsers();
  // The first start with no record installs into every database.
  const StartTrust first = KeepLocalCaTrusted(Data());
  EXPECT_EQ(first.action, StartTrustAction::kFirstInstall);
  ASSERT_TRUE(first.report.ok()) << Describe(first.report);
  const std::string name = CurrentCaName();
  for (const auto& db : AllDatabases()) EXPECT_EQ(TrustOf(db, name), "C,,") << db;

  // All as recorded: nothing is run (without certutil on the PATH there would be an error).
  test::ScopedEnv no_tools("PATH", "/nonexistent");
  // Matching the record is enough to do nothing: no outcomes and no error, even without certutil.
  const StartTrust second = KeepLocalCaTrusted(Data());
  EXPECT_EQ(second.action, StartTrustAction::kNothing);
  EXPECT_TRUE(second.report.ok()) << Describe(second.report);
  EXPECT_TRUE(second.report.outcomes.empty());
}

// Databases that appear after the first start (a new Firefox profile, Chromium moved to
// ~/.pki/nssdb, a Flatpak Chromium installed) get the CA at the next start; nothing is run
// while the databases are those of the record.
TEST_F(BrowserTrustTest, DatabasesMadeLaterGetTheCaAtTheNextStart) {
  // Only one Firefox database exists at the first install; Chromium's is created by it.
  MakeDatabase(FirefoxDb());
  ASSERT_EQ(KeepLocalCaTrusted(Data()).action, StartTrustAction::kFirstInstall);
  const std::string name = CurrentCaName();
  // Three databases appear later: a new profile, ~/.pki/nssdb (which Chromium prefers once
  // present) and the Flatpak data location.
  const fs::path profile = Home() / ".mozilla/firefox/k9.made-later";
  const fs::path legacy_chromium = Home() / ".pki/nssdb";
  const fs::path flatpak_data = Home() / ".var/app/org.chromium.Chromium/data/pki/nssdb";
  MakeDatabase(profile);
  MakeDatabase(legacy_chromium);
  MakeDatabase(flatpak_data);
  // A profile folder without a database yet is no database.
  fs::create_directories(Home() / ".mozilla/firefox/m1.never-started");

  const StartTrust next = KeepLocalCaTrusted(Data());
  EXPECT_EQ(next.action, StartTrustAction::kNewDatabases);
  ASSERT_TRUE(next.report.ok()) << Describe(next.report);
  // A map keyed by folder makes the check independent of outcome order while still requiring
  // exactly these three results.
  std::map<fs::path, Result> results;
  for (const auto& outcome : next.report.outcomes) {
    results[outcome.database.folder] = outcome.result;
  }
  EXPECT_EQ(results, (std::map<fs::path, Result>{{legacy_chromium, Result::kAdded},
                                                 {flatpak_data, Result::kAdded},
                                                 {profile, Result::kAdded}}))
      << Describe(next.report);
  // Exactly one program CA per database shows that the new start added nothing twice to the ones
  // already trusted.
  for (const auto& db : {ChromiumDb(), FirefoxDb(), profile, legacy_chromium, flatpak_data}) {
    EXPECT_EQ(ProgramCas(db), std::vector<std::string>{name}) << db;
    EXPECT_EQ(TrustOf(db, name), "C,,") << db;
  }
  for (const auto& db : {profile, legacy_chromium, flatpak_data}) {
    // Each new folder is written to the record, ended by a newline.
    EXPECT_NE(Record().find(db.string() + "\n"), std::string::npos) << Record();
  }

  // Chromium's database deleted (its folder stays, so Chromium keeps to it) and a Firefox
  // profile deleted: the next start makes Chromium's anew with the CA; the profile leaves the
  // record.
  for (const auto& file : fs::directory_iterator(legacy_chromium)) fs::remove(file);
  // Emptying ~/.pki/nssdb keeps its folder, so it is still listed and is created again. The
  // deleted profile's folder is gone and leaves the record.
  fs::remove_all(profile);
  const StartTrust reset = KeepLocalCaTrusted(Data());
  EXPECT_EQ(reset.action, StartTrustAction::kNewDatabases);
  ASSERT_EQ(reset.report.outcomes.size(), 1u) << Describe(reset.report);
  // The single outcome is the recreated Chromium database, marked as created.
  EXPECT_TRUE(reset.report.outcomes.front().created);
  EXPECT_EQ(TrustOf(legacy_chromium, name), "C,,");
  EXPECT_EQ(Record().find(profile.string()), std::string::npos) << Record();
  EXPECT_NE(Record().find(legacy_chromium.string()), std::string::npos) << Record();

  // The path is chosen here, but the database is only made after the no-change check below.
  const fs::path newest = Home() / ".mozilla/firefox/n2.newest";
  {
    test::ScopedEnv no_tools("PATH", "/nonexistent");
    // Nothing has changed since the record, so nothing is run even without certutil.
    const StartTrust same = KeepLocalCaTrusted(Data());
    EXPECT_EQ(same.action, StartTrustAction::kNothing);
    EXPECT_TRUE(same.report.ok()) << Describe(same.report);
    EXPECT_TRUE(same.report.outcomes.empty());
  }
  // A new one while certutil is missing: said, and tried again at the next start.
  MakeDatabase(newest);
  {
    test::ScopedEnv no_tools("PATH", "/nonexistent");
    // A new database with certutil missing gives an error that names the package. The database is
    // not recorded, so the next start with PATH restored adds it.
    const StartTrust without = KeepLocalCaTrusted(Data());
    EXPECT_NE(without.report.error.find("libnss3-tools"), std::string::npos)
        << without.report.error;
  }
  const StartTrust retried = KeepLocalCaTrusted(Data());
  EXPECT_EQ(retried.action, StartTrustAction::kNewDatabases);
  ASSERT_EQ(retried.report.outcomes.size(), 1u) << Describe(retried.report);
  EXPECT_EQ(TrustOf(newest, name), "C,,");
}

TEST_F(BrowserTrustTest, RenewalFollowsTheRecordAndDropsTheOldCa) {
  LayOutBrowsers();
  // The first start records all seven databases with the old CA.
  ASSERT_TRUE(KeepLocalCaTrusted(Data()).report.ok());
  const std::string old_name = CurrentCaName();
  // A database the user made later is new to the record: it gets the new CA alone.
  const fs::path later = Home() / ".mozilla/firefox/g7.later";
  MakeDatabase(later);
  // One that is gone leaves the record; one that got a password is reported and kept.
  fs::remove_all(FirefoxSnapDb());
  // The old password file holds only a newline (the empty password). certutil -W changes the XDG
  // Firefox database's password to "secret", so later runs without it fail.
  test::WriteFileBytes(Home() / "no-password", "\n");
  test::WriteFileBytes(Home() / "new-password", "secret\n");
  const ProgramRun password =
      RunProgram({"certutil", "-W", "-d", "sql:" + FirefoxXdgDb().string(), "-f",
                  (Home() / "no-password").string(), "-@", (Home() / "new-password").string()},
                 std::chrono::seconds(20));
  ASSERT_EQ(password.exit_code, 0) << password.output;

  // With both CA files gone, the next start issues a new CA and treats it as a renewal of the
  // record.
  ExpireCa();
  const StartTrust renewal = KeepLocalCaTrusted(Data());
  EXPECT_EQ(renewal.action, StartTrustAction::kRenewal);
  const std::string new_name = CurrentCaName();
  ASSERT_NE(new_name, old_name);
  std::map<fs::path, TrustOutcome> by_folder;
  for (const auto& outcome : renewal.report.outcomes) by_folder[outcome.database.folder] = outcome;
  // There are eight outcomes: the seven recorded databases, including the removed snap Firefox
  // one, plus the profile made later.
  EXPECT_EQ(by_folder.size(), 8u) << Describe(renewal.report);
  EXPECT_EQ(by_folder[FirefoxSnapDb()].result, Result::kGone);
  // Every reachable recorded database gets the new CA with exactly one older program CA removed,
  // and the old nickname is no longer listed.
  for (const auto& db : {ChromiumDb(), SnapDb(), FlatpakDb(), FirefoxDb(), FirefoxFlatpakDb()}) {
    EXPECT_EQ(by_folder[db].result, Result::kAdded) << db;
    EXPECT_EQ(by_folder[db].older_removed, 1) << db;
    EXPECT_EQ(TrustOf(db, new_name), "C,,") << db;
    EXPECT_EQ(TrustOf(db, old_name), "") << db;
  }
  EXPECT_EQ(by_folder[ChromiumDb()].database.browser, "Chromium");
  EXPECT_EQ(by_folder[later].result, Result::kAdded);
  // The later profile never had the old CA, so nothing is removed from it and only the new CA is
  // present.
  EXPECT_EQ(by_folder[later].older_removed, 0);
  EXPECT_EQ(ProgramCas(later), std::vector<std::string>{new_name});
  EXPECT_EQ(Record().find(FirefoxSnapDb().string()), std::string::npos) << Record();

  // The protected database fails as a whole: the old CA stays trusted, the new one is absent, and
  // the folder stays in the record.
  EXPECT_EQ(by_folder[FirefoxXdgDb()].result, Result::kFailed);
  EXPECT_EQ(TrustOf(FirefoxXdgDb(), old_name), "C,,") << "left as it was";
  EXPECT_EQ(TrustOf(FirefoxXdgDb(), new_name), "") << "nothing half-added";
  EXPECT_NE(Record().find(FirefoxXdgDb().string()), std::string::npos) << "tried again later";
  // The next start tries the protected one again, and only that one.
  const StartTrust retry = KeepLocalCaTrusted(Data());
  // The retry touches only the protected database, which fails again since its password is
  // unchanged, and the action stays a renewal.
  EXPECT_EQ(retry.action, StartTrustAction::kRenewal);
  ASSERT_EQ(retry.report.outcomes.size(), 1u) << Describe(retry.report);
  EXPECT_EQ(retry.report.outcomes.front().result, Result::kFailed);
}

TEST_F(BrowserTrustTest, ADeletedDataFolderMeansANewCaInPlaceOfTheOld) {
  LayOutBrowsers();
  ASSERT_TRUE(KeepLocalCaTrusted(Data()).report.ok());
  const std::string old_name = CurrentCaName();
  // Deleting the data folder also deletes the record, so the start counts as a first install with
  // a newly issued CA.
  fs::remove_all(Data());
  const StartTrust start = KeepLocalCaTrusted(Data());
  EXPECT_EQ(start.action, StartTrustAction::kFirstInstall);
  ASSERT_TRUE(start.report.ok()) << Describe(start.report);
  const std::string new_name = CurrentCaName();
  ASSERT_NE(new_name, old_name);
  // Exactly the new CA per database shows the old one, which shares the prefix, was taken out
  // everywhere.
  for (const auto& db : AllDatabases()) {
    EXPECT_EQ(ProgramCas(db), std::vector<std::string>{new_name}) << db;
  }
}

TEST_F(BrowserTrustTest, EachDatabaseStandsAlone) {
  // Chromium's database has a password (as a Firefox primary password does); the others do not.
  MakeDatabase(ChromiumDb(), "secret");
  MakeDatabase(FirefoxDb());
  const fs::path other = OtherCa(Home(), "Some bank root");
  AddCertificate(FirefoxDb(), other, "Some bank root", "C,,");
  // An earlier CA of the program under the name without digits, one distrusted by the user,
  // and a name that only begins like the program's.
  const fs::path old_ca = OtherCa(Home(), "old");
  AddCertificate(FirefoxDb(), old_ca, kCaNamePrefix, "C,,");
  const fs::path look_alike = OtherCa(Home(), "look-alike");
  AddCertificate(FirefoxDb(), look_alike, std::string(kCaNamePrefix) + "s of another", "C,,");

  // The report is not ok overall, yet Firefox still gets the CA. Outcomes come in database order,
  // Chromium's first.
  const TrustReport report = InstallLocalCa(Data());
  EXPECT_FALSE(report.ok());
  ASSERT_EQ(report.outcomes.size(), 2u) << Describe(report);
  EXPECT_EQ(report.outcomes[0].result, Result::kFailed);
  EXPECT_NE(report.outcomes[0].error.find("SEC_ERROR_BAD_PASSWORD"), std::string::npos)
      << report.outcomes[0].error;
  EXPECT_EQ(ProgramCas(ChromiumDb()), std::vector<std::string>{}) << "nothing half-added";
  EXPECT_EQ(report.outcomes[1].result, Result::kAdded);
  // Only the bare-prefix CA counts as an older program CA. The look-alike and the unrelated root
  // keep their trust.
  EXPECT_EQ(report.outcomes[1].older_removed, 1);
  const std::string name = CurrentCaName();
  EXPECT_EQ(TrustOf(FirefoxDb(), name), "C,,");
  EXPECT_EQ(TrustOf(FirefoxDb(), kCaNamePrefix), "");
  EXPECT_EQ(TrustOf(FirefoxDb(), "Some bank root"), "C,,");
  EXPECT_EQ(TrustOf(FirefoxDb(), std::string(kCaNamePrefix) + "s of another"), "C,,");
  // The outcome's own description shows FAILED for the password failure.
  EXPECT_NE(Describe(report.outcomes[0]).find("FAILED"), std::string::npos);

  // The user distrusted it in the browser; installing again trusts it again.
  AddCertificate(FirefoxDb(), Data() / kCaCertificateFile, name, ",,");
  ASSERT_EQ(TrustOf(FirefoxDb(), name), ",,");
  // TrustInDatabase is called directly with a database entry that is not created when missing and
  // the CA from the report. The report carries that CA even though it failed overall.
  const TrustOutcome again = TrustInDatabase({"Firefox", FirefoxDb(), false}, *report.ca);
  EXPECT_EQ(again.result, Result::kAdded) << again.error;
  EXPECT_EQ(TrustOf(FirefoxDb(), name), "C,,");
}

TEST_F(BrowserTrustTest, WithoutCertutilNothingIsRecordedAndTheNextStartTriesAgain) {
  {
    // With certutil missing, the first install and a removal both report the package name. No
    // record is written, so the first install is not taken as done.
    test::ScopedEnv no_tools("PATH", "/nonexistent");
    const StartTrust start = KeepLocalCaTrusted(Data());
    EXPECT_EQ(start.action, StartTrustAction::kFirstInstall);
    EXPECT_NE(start.report.error.find("libnss3-tools"), std::string::npos) << start.report.error;
    EXPECT_FALSE(fs::exists(Data() / kTrustRecordFile));
    const TrustReport removal = RemoveLocalCa(Data());
    EXPECT_NE(removal.error.find("libnss3-tools"), std::string::npos) << removal.error;
  }
  // With PATH restored, the next start is again a first install and succeeds.
  const StartTrust start = KeepLocalCaTrusted(Data());
  EXPECT_EQ(start.action, StartTrustAction::kFirstInstall);
  EXPECT_TRUE(start.report.ok()) << Describe(start.report);
  EXPECT_EQ(TrustOf(ChromiumDb(), CurrentCaName()), "C,,");
}

TEST(RunProgramTest, CollectsOutputExitCodeAndEndsWhatOverrunsItsTime) {
  // Standard output and standard error come back together, in the order written, with the script's
  // exit code.
  const ProgramRun echo =
      RunProgram({"sh", "-c", "echo out; echo err >&2; exit 3"}, std::chrono::seconds(10));
  EXPECT_TRUE(echo.started);
  EXPECT_FALSE(echo.timed_out);
  EXPECT_EQ(echo.exit_code, 3);
  EXPECT_EQ(echo.output, "out\nerr\n");

  // With an empty standard input, cat ends at once instead of waiting on the test's own input.
  const ProgramRun input = RunProgram({"cat"}, std::chrono::seconds(10));
  EXPECT_EQ(input.exit_code, 0) << "standard input is empty, not ours";
  EXPECT_EQ(input.output, "");

  // The two scripts cover a grandchild that holds the output pipe and a shell that closed its
  // output but keeps running. Each must be reported as timed out with exit code -1, and both
  // together must end well under the 30-second sleeps.
  const auto start = std::chrono::steady_clock::now();
  // A child that keeps the output open, and one that closed it but runs on.
  for (const char* script : {"sleep 30 & sleep 30", "exec >/dev/null 2>&1; sleep 30"}) {
    const ProgramRun slow = RunProgram({"sh", "-c", script}, std::chrono::milliseconds(300));
    EXPECT_TRUE(slow.timed_out) << script;
    EXPECT_EQ(slow.exit_code, -1) << script;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  // A program that cannot be started gives started false, with the system's error text in the
  // output.
  const ProgramRun missing = RunProgram({"vemo-no-such-program"}, std::chrono::seconds(10));
  EXPECT_FALSE(missing.started);
  EXPECT_NE(missing.output.find("No such file"), std::string::npos) << missing.output;
}

}  // namespace
}  // namespace vemo::trust
