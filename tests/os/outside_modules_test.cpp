// The module loader with the scripted fakes found through LD_LIBRARY_PATH.

#include "os/outside_modules.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>
#include <vector>

#include "tests/fakes/fake_modules.h"
#include "tests/fakes/scoped_env.h"
#include "tests/fakes/test_support.h"

namespace vemo::os {
namespace {

using test::FakeModules;
using test::FakeModulesFolder;
using test::TempHome;

// Finds which shared object holds an address through dladdr and canonicalises its name so it
// compares equal to the fake's path even through symlinks. A null address, an address dladdr
// cannot place, or one with no file name gives an empty path.
std::filesystem::path FileOf(void* address) {
  Dl_info info{};
  if (!address || ::dladdr(address, &info) == 0 || !info.dli_fname) return {};
  return std::filesystem::canonical(info.dli_fname);
}

// home_ is declared before fakes_ because fakes_ is built from home_.path(), so the scripted fakes
// keep their state inside this test's temporary home.
class OutsideModulesTest : public ::testing::Test {
 protected:
  TempHome home_;
  FakeModules fakes_{home_.path() / "fake"};
};

TEST_F(OutsideModulesTest, FindsModulesThroughTheLoaderSearchOrder) {
  // Each module must be opened by its bare "lib<name>.so" name, which leaves the search to the
  // dynamic loader. The address of one export must then lie in the fake from FakeModulesFolder,
  // not in some other copy.
  for (const char* name : {kAvCryptMailModule, kFcpModule}) {
    std::string error;
    auto module = Module::LoadOutside(name, &error);
    ASSERT_TRUE(module) << error;
    EXPECT_EQ(module->file(), std::string("lib") + name + ".so");
    const char* symbol = name == kFcpModule ? "sign_Avest" : "AvCmLogin";
    EXPECT_EQ(
        FileOf(module->Symbol(symbol)),
        std::filesystem::canonical(FakeModulesFolder() / ("lib" + std::string(name) + ".so")));
    // An export the module lacks gives nullptr rather than failing the load.
    EXPECT_EQ(module->Symbol("NoSuchExport"), nullptr);
  }
}

TEST_F(OutsideModulesTest, ReportsBothFailuresWhenNoModuleOpens) {
  std::string error;
  {
    // The ScopedEnv is restored when the block ends. Pointing VEMO_MODULE_DIR at a folder with
    // nothing in it makes the bundled fallback fail as well, so the error must name both attempts:
    // the outside file and kBundledModuleFile.
    test::ScopedEnv module_dir("VEMO_MODULE_DIR", (home_.path() / "empty").string());
    EXPECT_EQ(Module::LoadOutside("NoSuchModule", &error), nullptr);
  }
  EXPECT_NE(error.find("libNoSuchModule.so"), std::string::npos) << error;
  EXPECT_NE(error.find(kBundledModuleFile), std::string::npos) << error;
}

TEST_F(OutsideModulesTest, AvCryptMailCallsReachTheModule) {
  fakes_.Set("AvCmInit.1", "0xE82A0130");
  fakes_.Set("AvCmLogin.handle", "77");
  std::string error, missing;
  auto library = AvCryptMail::Load(&error, &missing);
  ASSERT_TRUE(library) << error;
  EXPECT_TRUE(missing.empty());
  EXPECT_EQ(static_cast<uint32_t>(library->Init(1)), 0xE82A0130u);
  AvCmHandle handle = 0;
  EXPECT_EQ(library->Login(&handle, 9), 0);
  EXPECT_EQ(handle, 77u);
  EXPECT_EQ(library->Logout(handle, 0), 0);
  // Calls() lists each call in order with its arguments and results, which shows that the handle
  // 77 returned by Login is the one that reaches Logout.
  EXPECT_EQ(fakes_.Calls(),
            (std::vector<std::string>{"AvCmInit mode=1", "AvCmLogin flags=9 -> 0 handle=77",
                                      "AvCmLogout handle=77 flags=0 -> 0"}));
}

// Four threads call Fcp::Get at once, and all of them must get the same pointer, so FCP is opened
// only once. Passing nullptr as the error string is allowed.
TEST_F(OutsideModulesTest, FcpIsOpenedOnceForAllThreads) {
  std::vector<const Fcp*> seen(4);
  std::vector<std::thread> threads;
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = Fcp::Get(nullptr); });
  for (auto& thread : threads) thread.join();
  ASSERT_NE(seen[0], nullptr);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), seen[0]), 4);
}

// The module's report of the signature's length is believed only inside the buffer.
TEST_F(OutsideModulesTest, SignAvestChecksTheReportedLength) {
  struct Case {
    const char* result;
    const char* length;
    int32_t capacity;
    int32_t expected_result;
    int32_t expected_length;
  };
  // The reported length is accepted only when it is between 0 and the capacity. For example, 8192
  // in 8192 passes, but 8193 in 8192, 16 in 8, -1 and INT32_MIN all give kSignAvestBadLength with
  // length 0. A nonzero module result passes through unchanged, also with length 0.
  const Case cases[] = {
      {"0", "64", 8192, 0, 64},
      {"0", "8192", 8192, 0, 8192},
      {"0", "8193", 8192, kSignAvestBadLength, 0},
      {"0", "-1", 8192, kSignAvestBadLength, 0},
      {"0", "-2147483648", 8192, kSignAvestBadLength, 0},
      {"0", "16", 8, kSignAvestBadLength, 0},
      {"0xE82A0113", "64", 8192, static_cast<int32_t>(0xE82A0113u), 0},
  };
  std::string error, missing;
  auto library = AvCryptMail::Load(&error, &missing);
  ASSERT_TRUE(library) << error;
  const Fcp* fcp = Fcp::Get(&error);
  ASSERT_NE(fcp, nullptr) << error;
  const std::string document(1000, 'd');
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.length) + " in " + std::to_string(c.capacity));
    fakes_.Set("sign_Avest", c.result);
    fakes_.Set("sign_Avest.length", c.length);
    fakes_.ClearCalls();
    std::vector<uint8_t> buffer(8192 + 16, 0xEE);
    // length starts at -7 so that every case, the failures included, must visibly overwrite it.
    int32_t length = -7;
    EXPECT_EQ(
        fcp->SignAvest(library->SignAddress(), 5, reinterpret_cast<const uint8_t*>(document.data()),
                       static_cast<uint32_t>(document.size()), buffer.data(), c.capacity, &length),
        c.expected_result);
    EXPECT_EQ(length, c.expected_length);
    // The capacity reaches the module unchanged. The expected result is parsed with strtoll in
    // base 0 so that hex is read, then narrowed to int32_t; for example, "0xE82A0113" becomes a
    // negative number.
    EXPECT_EQ(fakes_.Calls("sign_Avest"),
              std::vector<std::string>{
                  "sign_Avest handle=5 length=1000 capacity=" + std::to_string(c.capacity) +
                  " flags=2100100 sign_ok=1 -> " +
                  std::to_string(static_cast<int32_t>(std::strtoll(c.result, nullptr, 0)))});
    // The fake writes bytes 0, 1, 2 and so on, so each byte inside the accepted length must equal
    // its index modulo 256. max() keeps a negative length from producing a huge loop bound.
    for (size_t i = 0; i < static_cast<size_t>(std::max(length, 0)); ++i) {
      ASSERT_EQ(buffer[i], static_cast<uint8_t>(i));
    }
    EXPECT_EQ(buffer[static_cast<size_t>(c.capacity)], 0xEE);
  }
}

// The scripted signer as the Enigma provider's tests rely on it, reached through Fcp.
TEST_F(OutsideModulesTest, SignEnigmaFollowsItsScript) {
  struct Case {
    std::map<std::string, std::string> script;
    const char* password;
    int32_t expected;
    size_t size_after;
  };
  // With an empty script, any password signs and 512 bytes are appended (1000 becomes 1512). A
  // wrong password gives 38 and leaves the file unchanged. "*" accepts any password, and append 10
  // gives 1010. A scripted result of 40 is returned as it is. truncate 300 cuts the file to 300
  // bytes.
  const Case cases[] = {
      {{}, "", 0, 1512},
      {{{"sign_Enigma.password", "secret"}}, "secret", 0, 1512},
      {{{"sign_Enigma.password", "secret"}}, "wrong", 38, 1000},
      {{{"sign_Enigma.password", "*"}, {"sign_Enigma.append", "10"}}, "any", 0, 1010},
      {{{"sign_Enigma", "40"}}, "", 40, 1000},
      {{{"sign_Enigma.truncate", "300"}}, "", 0, 300},
  };
  const Fcp* fcp = Fcp::Get(nullptr);
  ASSERT_NE(fcp, nullptr);
  const std::filesystem::path file = home_.path() / "sign.tmp";
  const std::string document(1000, 'd');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    // Each case builds its own FakeModules over the fixture's folder and expects Calls() to hold
    // only that case's single call.
    FakeModules fakes(home_.path() / "fake");
    for (const auto& [key, value] : c.script) fakes.Set(key, value);
    test::WriteFileBytes(file, document);
    EXPECT_EQ(fcp->SignEnigma("/obs/", file.c_str(), c.password), c.expected);
    const std::string after = test::ReadFileBytes(file);
    EXPECT_EQ(after.size(), c.size_after);
    // In every case the first 300 bytes are kept; 300 is the shortest result, the truncate case.
    EXPECT_EQ(after.substr(0, 300), document.substr(0, 300));
    if (after.size() > document.size()) {
      // When the file grew, the second appended byte must be 1.
      EXPECT_EQ(after[1001], '\x01');
    }
    EXPECT_EQ(fakes.Calls(),
              std::vector<std::string>{"sign_Enigma folder=/obs/ temp=" + file.string() +
                                       " password=" + c.password + " size=1000 -> " +
                                       std::to_string(c.expected)});
  }
}

}  // namespace
}  // namespace vemo::os
