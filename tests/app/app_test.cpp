/*
 * Tests the command line that is handled before the start, and the lines the window shows about
 * browser trust. Command runs RunCommandLine and captures its code and both streams; an empty code
 * means the start goes on. Each test walks a table of cases under SCOPED_TRACE, so a failing case
 * is named in the report.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "app/certificate_command.h"
#include "service/browser_trust.h"
#include "tests/fakes/scoped_env.h"
#include "tests/fakes/test_support.h"
#include "trust/server_certificate.h"

namespace vemo::app {
namespace {

using trust::StartTrustAction;
using trust::TrustOutcome;

struct CommandRun {
  std::optional<int> code;
  std::string out;
  std::string err;
};

// Puts the program name first, as argument zero, before passing the count and the array to
// RunCommandLine.
CommandRun Command(std::vector<const char*> arguments) {
  arguments.insert(arguments.begin(), "Vemo_Server_Crypt");
  std::ostringstream out, err;
  CommandRun run;
  run.code = RunCommandLine(static_cast<int>(arguments.size()), arguments.data(), out, err);
  run.out = out.str();
  run.err = err.str();
  return run;
}

TEST(CommandLineTest, OnlyTheProgramsOwnOptionsAreHandledBeforeTheStart) {
  struct Case {
    std::vector<const char*> arguments;
    std::optional<int> code;
    bool usage_on_out;
    bool usage_on_err;
  };
  // Arguments that are not the program's own, such as Qt's, leave the code empty. Help alone
  // prints usage on out with code 0. Help or Qt arguments mixed with a certificate command give
  // code 2 and usage on err.
  const std::vector<Case> cases = {
      {{}, std::nullopt, false, false},
      // The session restarts the program with Qt's own arguments.
      {{"-session", "10abcdef"}, std::nullopt, false, false},
      {{"-platform", "offscreen"}, std::nullopt, false, false},
      {{"--install"}, std::nullopt, false, false},
      {{"--help"}, 0, true, false},
      {{"-h"}, 0, true, false},
      {{"--help", "--install-certificate"}, 2, false, true},
      {{"-session", "x", "--remove-certificate"}, 2, false, true},
  };
  // The temporary home gives a data folder path whose absence after the loop shows that no case
  // made it.
  test::TempHome home;
  for (const auto& c : cases) {
    std::string joined;
    for (const char* argument : c.arguments) joined += std::string(argument) + " ";
    SCOPED_TRACE(joined);
    const CommandRun run = Command(c.arguments);
    EXPECT_EQ(run.code, c.code);
    EXPECT_EQ(run.out.find("--install-certificate") != std::string::npos, c.usage_on_out);
    EXPECT_EQ(run.err.find("Usage:") != std::string::npos, c.usage_on_err);
  }
  EXPECT_FALSE(std::filesystem::exists(home.DataFolder())) << "nothing was made";
}

TEST(CommandLineTest, WithoutCertutilTheCommandsFailAndSayWhy) {
  test::TempHome home;
  // With PATH pointing nowhere, certutil cannot be found, so both commands must end with code 1
  // and name libnss3-tools.
  test::ScopedEnv no_tools("PATH", "/nonexistent");
  for (const char* option : {"--install-certificate", "--remove-certificate"}) {
    SCOPED_TRACE(option);
    const CommandRun run = Command({option});
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.err.find("FAILED: certutil cannot be run"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("libnss3-tools"), std::string::npos) << run.err;
  }
}

TrustOutcome Outcome(TrustOutcome::Result result, const char* folder) {
  TrustOutcome outcome;
  outcome.database = {"Firefox", folder, false};
  outcome.result = result;
  return outcome;
}

TEST(TrustWindowLinesTest, SayWhatTheStartDidForTheBrowsers) {
  using R = TrustOutcome::Result;
  struct Case {
    const char* name;
    trust::StartTrust start;
    std::vector<std::string> lines;
  };
  // A default StartTrust stands for a start that found everything as recorded, and it gives no
  // line.
  trust::StartTrust nothing;
  trust::StartTrust first{StartTrustAction::kFirstInstall, {}};
  first.report.outcomes = {Outcome(R::kAdded, "/h/a"), Outcome(R::kPresent, "/h/b"),
                           Outcome(R::kFailed, "/h/c")};
  trust::StartTrust renewal{StartTrustAction::kRenewal, {}};
  renewal.report.outcomes = {Outcome(R::kAdded, "/h/a"), Outcome(R::kGone, "/h/d")};
  trust::StartTrust all_failed{StartTrustAction::kRenewal, {}};
  all_failed.report.outcomes = {Outcome(R::kFailed, "/h/a")};
  trust::StartTrust new_profile{StartTrustAction::kNewDatabases, {}};
  new_profile.report.outcomes = {Outcome(R::kAdded, "/h/e")};
  trust::StartTrust no_tool{StartTrustAction::kFirstInstall, {}};
  no_tool.report.error = "certutil cannot be run";
  // In first, kAdded and kPresent count together, so the count reads 2, and kFailed gets its own
  // line naming /h/c. In renewal, kGone adds no line and the count is 1.
  const std::vector<Case> cases = {
      {"all as recorded", nothing, {}},
      {"first start",
       first,
       {"Сертификат Vemo_Server_Crypt добавлен в доверенные для браузеров (хранилищ: 2)",
        "Не удалось добавить сертификат Vemo_Server_Crypt в хранилище /h/c"}},
      {"renewal",
       renewal,
       {"Новый сертификат Vemo_Server_Crypt добавлен в доверенные для браузеров вместо прежнего "
        "(хранилищ: 1)"}},
      {"a profile made after the first start: as at the first start",
       new_profile,
       {"Сертификат Vemo_Server_Crypt добавлен в доверенные для браузеров (хранилищ: 1)"}},
      {"renewal that failed",
       all_failed,
       {"Не удалось добавить сертификат Vemo_Server_Crypt в хранилище /h/a"}},
      {"no certutil",
       no_tool,
       {"Не удалось добавить сертификат Vemo_Server_Crypt в доверенные для браузеров "
        "(подробности в журнале событий)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    // Each window line goes through test::U8 so that it compares with the std::string texts of the
    // cases.
    for (const auto& line : TrustWindowLines(c.start)) lines.push_back(test::U8(line));
    EXPECT_EQ(lines, c.lines);
  }
}

}  // namespace
}  // namespace vemo::app
