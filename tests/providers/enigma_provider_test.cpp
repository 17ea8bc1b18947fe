// The Enigma provider with the real process list (a running fake observer), the scripted
// sign_Enigma of the fake FCP and real files in a temporary HOME.

#include "providers/enigma_provider.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "os/files.h"
#include "providers/avest_provider.h"  // kSignatureBufferSize
#include "support/base64.h"
#include "support/event_log.h"
#include "support/result_code.h"
#include "tests/fakes/fake_modules.h"
#include "tests/fakes/test_support.h"
#include "tests/providers/fake_host.h"

namespace vemo::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Answers = std::vector<std::optional<std::u16string>>;

// The password the fake sign_Enigma accepts unless a test scripts another; tests expect to find it
// in the "password" field of the call record.
constexpr char kPassword[] = "secret";

// Each test gets its own temporary HOME, fake modules, window, prompt and host. provider_ is built
// by MakeProvider, so Sign and the field helpers need it made first.
class EnigmaProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitEventLog(home_.DataFolder());
    // FakeHost switches the process to code page 1251 on every start that starts the server, so
    // each test begins again from the default code page; the Cyrillic folder test depends on that.
    SetProcessCodePage(NarrowCodePage::kDefault);
    fakes_.Set("sign_Enigma.password", kPassword);
  }
  void TearDown() override { ResetEventLogForTesting(); }

  fs::path ObserverFolder() const { return home_.path() / "observer"; }
  fs::path TempFile() const { return home_.RuntimeDir() / "sign.tmp"; }

  // keeper_delay is how long a cached password serves before a signing asks again;
  // CachedPasswordServesUntilTheKeeperExpiresIt waits out the 1000 ms default.
  void MakeProvider(milliseconds keeper_delay = milliseconds(1000)) {
    provider_ = std::make_unique<EnigmaProvider>(active_, prompt_,
                                                 ProviderTimings{keeper_delay, milliseconds(100)});
  }
  // A provider started with a running observer (in ObserverFolder() unless told otherwise).
  void StartWithObserver(milliseconds keeper_delay = milliseconds(1000)) {
    MakeProvider(keeper_delay);
    // The observer lives only through the start. The provider keeps the folder it found there, so
    // later signings work after the observer has stopped.
    FakeObserver observer(ObserverFolder());
    host_.Run(provider_->Start());
    ASSERT_EQ(host_.steps(), kCompletedStart);
  }
  ResultCode Sign(std::string document = std::string(1000, 'd')) {
    // length_ goes in as the capacity and comes back as the length of the Base64 text written.
    length_ = kSignatureBufferSize;
    // 64 guard bytes past kSignatureBufferSize all hold 0x5A; GuardIntact fails if the provider
    // writes beyond the capacity it was given.
    buffer_.assign(kSignatureBufferSize + 64, '\x5A');
    return provider_->Sign(std::move(document), buffer_.data(), &length_);
  }
  std::string Text() const { return std::string(buffer_.data(), static_cast<size_t>(length_)); }
  bool GuardIntact() const {
    return std::string(buffer_.begin() + kSignatureBufferSize, buffer_.end()) ==
           std::string(64, '\x5A');
  }
  std::vector<std::string> Log() const { return EventLogEntries(LogPath()); }
  std::vector<std::string> SignCalls() const { return fakes_.Calls("sign_Enigma"); }
  // A field of the last sign_Enigma call ("folder", "temp", "password", "size"): the narrow
  // texts it was handed. "(none)" without a call.
  std::string Last(const std::string& name) const {
    const auto calls = SignCalls();
    if (calls.empty()) return "(none)";
    const std::string& call = calls.back();
    // The value starts after the leading space, the name and '=', hence the +2, and runs to the
    // next space or the end. Example: for "... password=secret size=1000", Last("password") gives
    // "secret".
    const size_t start = call.find(" " + name + "=") + name.size() + 2;
    return call.substr(start, call.find(' ', start) - start);
  }

  TempHome home_;
  FakeModules fakes_{home_.path() / "fake"};
  RecordingWindow window_;
  ScriptedPrompt prompt_;
  FakeHost host_{window_};
  ActiveProvider active_;
  std::unique_ptr<EnigmaProvider> provider_;
  std::vector<char> buffer_;
  int32_t length_ = 0;
};

TEST_F(EnigmaProviderTest, SignsThroughTheTemporaryFile) {
  StartWithObserver();
  EXPECT_TRUE(active_.Is(kEnigmaName));
  prompt_.QueuePasswords({u"secret"});
  ASSERT_EQ(Sign(), 0);
  ASSERT_EQ(SignCalls().size(), 1u);
  // The folder is handed on with a trailing slash, and the temporary file is sign.tmp in the
  // runtime folder.
  EXPECT_EQ(Last("folder"), ObserverFolder().string() + "/");
  EXPECT_EQ(Last("temp"), TempFile().string());
  EXPECT_EQ(Last("password"), kPassword);
  EXPECT_EQ(Last("size"), "1000");
  // 1512 bytes after signing: the last 512 are the signature.
  EXPECT_EQ(length_, 684);
  // The 684 characters checked above are the 512 signature bytes in Base64: ceil(512 / 3) = 171
  // groups of 4 characters.
  const std::string signature = Base64Decode(Text());
  ASSERT_EQ(signature.size(), 512u);
  for (size_t i = 0; i < signature.size(); ++i) {
    // The fake's signature bytes count up from 0 and wrap, so byte i is i % 256.
    ASSERT_EQ(static_cast<unsigned char>(signature[i]), i % 256) << i;
  }
  EXPECT_TRUE(GuardIntact());
  // A signing that succeeds removes its temporary file.
  EXPECT_FALSE(fs::exists(TempFile()));
  EXPECT_EQ(Log(), std::vector<std::string>{"Enigma exec retCode | 0"});
}

TEST_F(EnigmaProviderTest, PasswordDialogOutcomes) {
  struct Case {
    const char* name;
    Answers answers;
    ResultCode expected;
    int dialogs;
    size_t sign_calls;
    bool file_stays;
  };
  // Answers are queued in order; dialogs and sign_calls count how many were used. "three wrong"
  // stops after the third refusal, so the fourth answer is never asked for. An empty answer ends
  // like a cancel, with no call to the signer. A temporary file stays behind whenever the signing
  // does not succeed.
  const std::vector<Case> cases = {
      {"wrong then right", {u"wrong", u"secret"}, 0, 2, 2, false},
      {"three wrong", {u"a", u"b", u"c", u"secret"}, kEnigmaWrongPassword, 3, 3, true},
      {"empty", {u""}, kEnigmaCancelled, 1, 0, true},
      {"cancel", {std::nullopt}, kEnigmaCancelled, 1, 0, true},
      {"wrong then cancel", {u"wrong", std::nullopt}, kEnigmaCancelled, 2, 1, true},
      // The field takes 20 characters; the rest never reaches the signer.
      {"cut to the field", {u"secret78901234567890tail"}, 0, 1, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes_.ClearCalls();
    // Only the "cut" case changes the accepted password, to the first 20 characters of its answer,
    // so a pass there shows the rest was dropped.
    fakes_.Set("sign_Enigma.password",
               c.name == std::string("cut to the field") ? "secret78901234567890" : kPassword);
    // A fresh prompt and provider per case start with an empty password cache and a dialog count
    // of 0.
    ScriptedPrompt prompt;
    EnigmaProvider provider(active_, prompt);
    ASSERT_EQ(fs::exists(TempFile()), false) << "left by the case before";
    {
      // The inner scope ends the observer before signing, as in StartWithObserver.
      FakeObserver observer(ObserverFolder());
      host_.Run(provider.Start());
    }
    prompt.QueuePasswords(c.answers);
    std::vector<char> buffer(kSignatureBufferSize);
    int32_t length = kSignatureBufferSize;
    EXPECT_EQ(provider.Sign(std::string(10, 'd'), buffer.data(), &length), c.expected);
    EXPECT_EQ(prompt.DialogCount(), c.dialogs);
    EXPECT_EQ(SignCalls().size(), c.sign_calls);
    EXPECT_EQ(fs::exists(TempFile()), c.file_stays);
    // Removing the leftover keeps the next case's check for an absent file meaningful.
    fs::remove(TempFile());
  }
  // Only the signings that reached the end are logged.
  EXPECT_EQ(Log(), std::vector<std::string>(2, "Enigma exec retCode | 0"));
}

TEST_F(EnigmaProviderTest, OtherSignerResultsPassThroughUnlogged) {
  StartWithObserver();
  fakes_.Set("sign_Enigma.password", "*");
  // The fake returns 40, the code the tests know as kEnigmaKeyExpired. The provider hands it back
  // after one dialog, without retrying with the second queued answer; it leaves the temporary file
  // and logs nothing.
  fakes_.Set("sign_Enigma", "40");
  prompt_.QueuePasswords({u"x", u"y"});
  EXPECT_EQ(Sign(), kEnigmaKeyExpired);
  EXPECT_EQ(prompt_.DialogCount(), 1);
  EXPECT_TRUE(fs::exists(TempFile()));
  EXPECT_TRUE(Log().empty());
}

TEST_F(EnigmaProviderTest, PasswordIsHandedOnInCodePage1251) {
  // StartWithObserver ran FakeHost, which set code page 1251, so the UTF-16 answer must reach the
  // fake as the narrow bytes scripted below.
  StartWithObserver();
  fakes_.Set("sign_Enigma.password", "\xEF\xE0\xF0\xEE\xEB\xFC");  // "пароль"
  prompt_.QueuePasswords({u"пароль"});
  EXPECT_EQ(Sign(), 0);
  EXPECT_EQ(prompt_.DialogCount(), 1);
}

TEST_F(EnigmaProviderTest, CachedPasswordServesUntilTheKeeperExpiresIt) {
  StartWithObserver(milliseconds(1000));
  // The first answer is cached. The cancel answers the dialog that comes back after expiry. The
  // third answer shows that a cancel leaves the cache empty rather than restoring it.
  prompt_.QueuePasswords({u"secret", std::nullopt, u"secret"});
  const auto before_caching = std::chrono::steady_clock::now();
  ASSERT_EQ(Sign(), 0);
  ASSERT_EQ(Sign(), 0);
  EXPECT_EQ(prompt_.DialogCount(), 1);
  EXPECT_EQ(Last("password"), kPassword);

  // Signing on until the dialog comes back: that is the expiry.
  ASSERT_TRUE(WaitFor([&] {
    // Signings here return 0 from the cache, without a dialog, until the keeper expires it. Then
    // the dialog opens and gets the queued cancel, the result turns non-zero, and the wait ends.
    const ResultCode result = Sign();
    return result != 0 || prompt_.DialogCount() > 1;
  }));
  // The expiry comes no earlier than the keeper delay after the password was cached.
  EXPECT_GE(std::chrono::steady_clock::now() - before_caching, milliseconds(1000));
  EXPECT_EQ(prompt_.DialogCount(), 2);  // cancelled: 52
  // An expired cache stays expired after a cancel, until a password signs again.
  ASSERT_EQ(Sign(), 0);
  EXPECT_EQ(prompt_.DialogCount(), 3);
  ASSERT_EQ(Sign(), 0);
  EXPECT_EQ(prompt_.DialogCount(), 3);
}

TEST_F(EnigmaProviderTest, ForgetLeavesAnEmptyPasswordThatIsNotRetried) {
  StartWithObserver();
  prompt_.QueuePasswords({u"secret", u"secret"});
  ASSERT_EQ(Sign(), 0);
  // After Forget the cached password is empty rather than absent, so the next signing hands "" to
  // the signer without a dialog. The refusal comes back as kEnigmaWrongPassword with no retry, the
  // temporary file is removed, and the signer's own code is logged.
  provider_->Forget();
  EXPECT_EQ(Sign(), kEnigmaWrongPassword);
  EXPECT_EQ(prompt_.DialogCount(), 1);
  EXPECT_EQ(Last("password"), "");
  EXPECT_FALSE(fs::exists(TempFile()));
  EXPECT_EQ(Log().back(), "Enigma exec retCode | 26");
}

TEST_F(EnigmaProviderTest, ClearCacheMakesTheNextSigningAsk) {
  StartWithObserver();
  prompt_.QueuePasswords({u"secret", u"secret"});
  ASSERT_EQ(Sign(), 0);
  // ClearCache, unlike Forget, empties the cache, so the second signing opens a dialog.
  provider_->ClearCache();
  ASSERT_EQ(Sign(), 0);
  EXPECT_EQ(prompt_.DialogCount(), 2);
}

TEST_F(EnigmaProviderTest, PasswordsThatLeaveNoRoomForTheNulAreNotCached) {
  MakeProvider();
  // 40 characters leave no room for a NUL and are refused with 1; 39 fit and return 0.
  EXPECT_EQ(provider_->CachePassword(std::string(40, 'x')), 1);
  EXPECT_EQ(provider_->CachePassword(std::string(39, 'x')), 0);
  FakeObserver observer(ObserverFolder());
  // The password cached before Start still serves: the signing below opens no dialog.
  host_.Run(provider_->Start());
  fakes_.Set("sign_Enigma.password", std::string(39, 'x'));
  EXPECT_EQ(Sign(), 0);
  EXPECT_EQ(prompt_.DialogCount(), 0);
}

TEST_F(EnigmaProviderTest, LeftoverTemporaryFilesAreReplaced) {
  StartWithObserver();
  struct Case {
    const char* name;
    bool link;
  };
  // Both cases put a read-only file outside the runtime folder. The link case points sign.tmp at
  // it; the other case leaves a read-only sign.tmp in place.
  for (const Case& c : {Case{"read-only file", false}, Case{"planted link", true}}) {
    SCOPED_TRACE(c.name);
    const fs::path outside = home_.path() / "outside";
    WriteFileBytes(outside, "keep");
    ::chmod(outside.c_str(), 0444);
    if (c.link) {
      fs::create_symlink(outside, TempFile());
    } else {
      WriteFileBytes(TempFile(), "stale");
      ::chmod(TempFile().c_str(), 0444);
    }
    prompt_.QueuePasswords({u"secret"});
    // ClearCache makes each case ask again, using its queued answer.
    provider_->ClearCache();
    ASSERT_EQ(Sign(), 0);
    // The signer saw only the document's 1000 bytes, none of the stale content or the link
    // target's.
    EXPECT_EQ(Last("size"), "1000");
    // symlink_status sees a link even when its target is gone, so this checks that nothing at all
    // is left at sign.tmp.
    EXPECT_FALSE(fs::exists(fs::symlink_status(TempFile())));
    // The link's target keeps both its content and its 0444 mode.
    EXPECT_EQ(ReadFileBytes(outside), "keep");
    EXPECT_EQ(fs::status(outside).permissions() & fs::perms::all, fs::perms(0444));
    // The file is read-only, so write permission is added back before it is removed for the next
    // case.
    fs::permissions(outside, fs::perms::owner_write, fs::perm_options::add);
    fs::remove(outside);
  }
}

TEST_F(EnigmaProviderTest, SignatureOutsideTheFileOrTheBufferFails) {
  struct Case {
    const char* key;
    const char* value;
    ResultCode expected;
    int32_t text_length;
  };
  // truncate cuts the file to that many bytes; append makes it hold that many bytes after the
  // 1000-byte document. 6141 bytes encode to 8188 characters and fit; 6142 bytes need 8192
  // characters and fail with kSigningError.
  const std::vector<Case> cases = {
      {"sign_Enigma.truncate", "500", kEnigmaTempFileError, 0},  // shorter than the document
      {"sign_Enigma.truncate", "1000", 0, 0},                    // an empty signature
      {"sign_Enigma.append", "6141", 0, 8188},
      {"sign_Enigma.append", "6142", kSigningError, 0},
  };
  StartWithObserver();
  prompt_.QueuePasswords({u"secret"});
  ASSERT_EQ(Sign(), 0);  // from here on the cached password signs
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    // This case's script goes into a FakeModules on the fixture's folder that lasts one iteration.
    FakeModules fakes(home_.path() / "fake");
    fakes.Set("sign_Enigma.password", kPassword);
    fakes.Set(c.key, c.value);
    EXPECT_EQ(Sign(), c.expected);
    EXPECT_TRUE(GuardIntact());
    // The signer itself returned 0 in every case; each failure comes from what the provider read
    // back from the file.
    EXPECT_EQ(Log().back(), "Enigma exec retCode | 0");
    // Only a success has a defined length_ to compare.
    if (c.expected == 0) {
      EXPECT_EQ(length_, c.text_length);
    }
    fs::remove(TempFile());
  }
}

TEST_F(EnigmaProviderTest, ObserverFolderFromAnEarlierStartIsKept) {
  StartWithObserver();  // the observer stops at the end
  // With running set to false, the second Start acts as a start from the stopped state. It finds
  // no observer, yet it shows no message box and completes.
  host_.set_running(false);
  host_.Run(provider_->Start());
  EXPECT_TRUE(window_.Texts("message").empty());
  EXPECT_EQ(host_.steps().size(), 2 * kCompletedStart.size());
  prompt_.QueuePasswords({u"secret"});
  ASSERT_EQ(Sign(), 0);
  // The folder found at the first start is the one handed on.
  EXPECT_EQ(Last("folder"), ObserverFolder().string() + "/");
}

TEST_F(EnigmaProviderTest, NoObserverEverShowsTheMessageBox) {
  // Without an observer the provider is still made active, but the server is not started.
  MakeProvider();
  host_.Run(provider_->Start());
  EXPECT_TRUE(active_.Is(kEnigmaName));
  EXPECT_EQ(window_.Texts("message"),
            std::vector<std::string>{"MCardObserver для токена ЭНИГМЫ не запущен"});
  EXPECT_TRUE(host_.steps().empty());
}

TEST_F(EnigmaProviderTest, MissingSignProgramWarnsAtStartAndFailsTheSigning) {
  MakeProvider();
  {
    // Without the sign program the start still completes, adding the untimed warning. The signing
    // then fails before any dialog and leaves the temporary file in place.
    FakeObserver observer(ObserverFolder(), /*with_sign_program=*/false);
    host_.Run(provider_->Start());
  }
  EXPECT_EQ(window_.Texts("untimed"),
            std::vector<std::string>{"Убедитесь в готовности к работе токена ЭНИГМЫ"});
  EXPECT_EQ(host_.steps(), kCompletedStart);
  EXPECT_EQ(Sign(), kEnigmaNoSignProgram);
  EXPECT_TRUE(fs::exists(TempFile()));
  EXPECT_EQ(prompt_.DialogCount(), 0);
}

// At program start the default code page cuts the folder before its first Cyrillic letter;
// a start after the code page became 1251 hands the whole folder on.
TEST_F(EnigmaProviderTest, CyrillicObserverFolderDependsOnTheCodePageAtStart) {
  const fs::path parent = home_.path() / "obs";
  const fs::path folder = parent / fs::path(u8"Папка");
  MakeProvider();
  {
    FakeObserver observer(folder);
    host_.Run(provider_->Start());
    // The first Sign fails before any dialog. So the first answer is used by the Sign after
    // sign.exe exists, and the second by the one after ClearCache.
    prompt_.QueuePasswords({u"secret", u"secret"});
    EXPECT_EQ(Sign(), kEnigmaNoSignProgram) << "the cut folder has no sign program";
    // The sign program is looked for as PacMcard/sign.exe under the folder that was handed on,
    // here the cut one.
    fs::create_directories(parent / "PacMcard");
    WriteFileBytes(parent / "PacMcard" / "sign.exe", "");
    ASSERT_EQ(Sign(), 0);
    EXPECT_EQ(Last("folder"), parent.string() + "/");

    // FakeHost switched the code page to 1251 at the first start; running set to false lets Start
    // run again as after a stop.
    host_.set_running(false);
    host_.Run(provider_->Start());  // the code page is 1251 now
  }
  provider_->ClearCache();
  ASSERT_EQ(Sign(), 0);
  // After the restart the folder ends in the Cyrillic name as narrow bytes, then a slash.
  EXPECT_EQ(Last("folder"), parent.string() + "/\xCF\xE0\xEF\xEA\xE0/");
}

// The narrow paths handed to sign_Enigma hold 255 bytes: a longer observer folder keeps the
// start but every signing fails as if the sign program were missing; a longer temporary path
// fails as a temporary file error. Neither reaches the signer.
TEST_F(EnigmaProviderTest, PathsThatDoNotFitTheirNarrowBuffers) {
  // The long folder alone is over 300 bytes, past the 255 of its narrow buffer.
  const fs::path long_folder = home_.path() / std::string(200, 'a') / std::string(100, 'b');
  MakeProvider();
  {
    FakeObserver observer(long_folder);
    host_.Run(provider_->Start());
  }
  EXPECT_EQ(host_.steps(), kCompletedStart);
  prompt_.QueuePasswords({u"secret"});
  // The failure comes before the prompt: DialogCount stays 0, as checked at the end.
  EXPECT_EQ(Sign(), kEnigmaNoSignProgram);

  {
    FakeObserver observer(ObserverFolder());
    host_.Run(provider_->Start());
  }
  // The 250-byte folder name plus the home path and the file name pass 255 bytes.
  const fs::path long_temp = home_.path() / std::string(250, 't');
  fs::create_directories(long_temp);
  fs::permissions(long_temp, fs::perms::owner_all);
  ::setenv("XDG_RUNTIME_DIR", long_temp.c_str(), 1);  // TempHome restores it
  // UserTempFolder still returns the folder, so the failure below comes from the path's length.
  ASSERT_TRUE(os::UserTempFolder().has_value()) << "the folder itself is usable";
  EXPECT_EQ(Sign(), kEnigmaTempFileError);
  EXPECT_TRUE(SignCalls().empty());
  // The length check comes before the dialog.
  EXPECT_EQ(prompt_.DialogCount(), 0);
}

TEST_F(EnigmaProviderTest, DestroyingWithAPendingKeeperReturnsPromptly) {
  // A one-minute keeper is still pending after the signing; reset must not wait it out.
  StartWithObserver(std::chrono::minutes(1));
  prompt_.QueuePasswords({u"secret"});
  ASSERT_EQ(Sign(), 0);
  const auto before = std::chrono::steady_clock::now();
  provider_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, milliseconds(500));
}

}  // namespace
}  // namespace vemo::test
