// Starting a provider by its name and the token password prompt. (The start from the provider
// box is the service's: tests/service/service_host_test.cpp.)

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "providers/providers.h"
#include "providers/token_password.h"
#include "support/event_log.h"
#include "tests/fakes/fake_modules.h"
#include "tests/fakes/test_support.h"
#include "tests/providers/fake_host.h"

namespace vemo::test {
namespace {

class ProviderStartTest : public ::testing::Test {
 protected:
  // FakeHost sets code page 1251 on any start that starts the server, so each test begins from the
  // default one.
  void SetUp() override {
    InitEventLog(home_.DataFolder());
    SetProcessCodePage(NarrowCodePage::kDefault);
  }
  void TearDown() override { ResetEventLogForTesting(); }

  TempHome home_;
  FakeModules fakes_{home_.path() / "fake"};
  RecordingWindow window_;
  ScriptedPrompt prompt_;
  Providers providers_{prompt_};
};

TEST_F(ProviderStartTest, NamesAreComparedExactly) {
  struct Case {
    std::u16string name;
    std::string active;  // afterwards
    std::vector<std::string> calls;
    std::vector<std::string> steps;
    std::vector<std::string> messages;
  };
  // Only the exact names start a provider. A change of case, a trailing space, an unknown number
  // or an empty name leaves no provider active, calls no module and starts nothing. Авест
  // initialises its library. Энигма without an observer shows the message box and starts no
  // server. Энигма2 starts the server without calling a module.
  const std::vector<Case> cases = {
      {u"Авест", "Авест", {"AvCmInit mode=1"}, kCompletedStart, {}},
      {u"Энигма", "Энигма", {}, {}, {"MCardObserver для токена ЭНИГМЫ не запущен"}},
      {u"Энигма2", "Энигма2", {}, kCompletedStart, {}},
      {u"авест", "", {}, {}, {}},
      {u"АВЕСТ", "", {}, {}, {}},
      {u"Авест ", "", {}, {}, {}},
      {u"Энигма3", "", {}, {}, {}},
      {u"", "", {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(U8(c.name));
    // fakes_ is shared by all cases, so its call record is cleared each time; window, prompt, host
    // and providers are fresh.
    fakes_.ClearCalls();
    RecordingWindow window;
    ScriptedPrompt prompt;
    FakeHost host(window);
    Providers providers(prompt);
    host.Run(providers.StartByName(c.name));
    EXPECT_EQ(U8(providers.active().Get()), c.active);
    EXPECT_EQ(fakes_.Calls(), c.calls);
    EXPECT_EQ(host.steps(), c.steps);
    EXPECT_EQ(window.Texts("message"), c.messages);
    // The stop button is enabled once, and only when the server starts.
    EXPECT_EQ(window.Texts("enable_stop").size(), c.steps.empty() ? 0u : 1u);
  }
}

TEST(TokenPassword, PromptResults) {
  struct Case {
    const char* name;
    std::optional<std::u16string> answer;
    int32_t expected;
    std::u16string password;  // the caller's password afterwards
  };
  // The result is the number of characters taken, or 0 on a cancel or an empty answer. A cancel
  // leaves the password the previous case set. An empty answer clears it. Answers longer than 20
  // characters are cut to 20.
  const std::vector<Case> cases = {
      {"ok", u"abc", 3, u"abc"},
      {"cancel keeps the last", std::nullopt, 0, u"abc"},
      {"ok with nothing typed", u"", 0, u""},
      {"cut to the field's 20", u"пароль_длиннее_двадцати", 20, u"пароль_длиннее_двадц"},
      {"exactly 20", u"12345678901234567890", 20, u"12345678901234567890"},
  };
  ScriptedPrompt prompt;
  // One password object serves all cases in order, which the cancel case relies on.
  SecretWide password;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    prompt.QueuePasswords({c.answer});
    EXPECT_EQ(PromptTokenPassword(prompt, &password), c.expected);
    EXPECT_EQ(password.view(), c.password);
  }
  // Every case, the cancel included, opened one dialog.
  EXPECT_EQ(prompt.DialogCount(), static_cast<int>(cases.size()));
}

// The UI side ends a prompt: before its dialog was shown, while it is open, and while prompts
// are refused (a stop in progress).
TEST(PasswordPrompt, CancelFromTheUiEndsTheWaitingAsk) {
  ScriptedPrompt prompt;
  // HoldDialogs keeps a dialog open until Cancel or Answer, so the asker thread blocks in Ask.
  prompt.HoldDialogs();
  // The outer optional is set when Ask returns; the inner one is empty when the ask was cancelled.
  std::optional<std::optional<SecretWide>> result;
  std::thread asker([&] { result = prompt.Ask(); });
  ASSERT_TRUE(WaitFor([&] { return prompt.DialogCount() == 1; }));
  EXPECT_TRUE(prompt.IsOpen());
  prompt.Cancel();
  asker.join();
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result) << "cancelled, not answered";
  EXPECT_EQ(prompt.ClosedCount(), 1);
  EXPECT_FALSE(prompt.IsOpen());

  // A stray answer from a dialog already closed reaches nobody.
  prompt.Answer(SecretWide(std::u16string(u"late")));
  EXPECT_FALSE(prompt.IsOpen());

  // While prompts are refused, Ask returns at once without a dialog, so DialogCount stays at 1.
  prompt.Refuse();
  EXPECT_FALSE(prompt.Ask()) << "no dialog while refused";
  EXPECT_EQ(prompt.DialogCount(), 1);
  prompt.Allow();
  std::thread again([&] { result = prompt.Ask(); });
  ASSERT_TRUE(WaitFor([&] { return prompt.DialogCount() == 2; }));
  prompt.Answer(SecretWide(std::u16string(u"secret")));
  again.join();
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->view(), u"secret");
  // The answered dialog did not add to ClosedCount; only the cancel counted.
  EXPECT_EQ(prompt.ClosedCount(), 1);
}

// A cancel that comes after the request but before the UI thread shows the dialog: no dialog
// opens at all.
TEST(PasswordPrompt, CancelBeforeTheDialogIsShownShowsNone) {
  // The poster queues the show task instead of running it, so nothing is shown until RunPosted, as
  // with a UI thread that has not yet reached the task.
  struct Deferred : PasswordPrompt {
    Deferred() : PasswordPrompt([this](std::function<void()> task) { Post(std::move(task)); }) {}
    void Post(std::function<void()> task) {
      std::lock_guard lock(mutex);
      tasks.push_back(std::move(task));
    }
    void RunPosted() {
      std::vector<std::function<void()>> ready;
      {
        std::lock_guard lock(mutex);
        ready.swap(tasks);
      }
      for (auto& task : ready) task();
    }
    void ShowDialog() override { ++shown; }
    void CloseDialog() override { ++closed; }
    std::mutex mutex;
    std::vector<std::function<void()>> tasks;
    std::atomic<int> shown{0};
    std::atomic<int> closed{0};
  } prompt;
  std::thread asker([&] { EXPECT_FALSE(prompt.Ask()); });
  // IsOpen is already true once the ask is made, before any dialog is shown.
  ASSERT_TRUE(WaitFor([&] { return prompt.IsOpen(); }));
  prompt.Cancel();
  asker.join();
  prompt.RunPosted();  // the UI thread comes to the show task only now
  EXPECT_EQ(prompt.shown, 0);
  // The show task ran after the cancel and showed nothing, and there was nothing to close.
  EXPECT_EQ(prompt.closed, 0);
}

}  // namespace
}  // namespace vemo::test
