// Secret texts: where their characters live (pages out of core dumps, wiped on fork, locked
// where the limit allows) and that growing, cutting and moving keep the text whole.

#include "support/secure_memory.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fstream>
#include <sstream>
#include <string>

#include "support/secret_text.h"

namespace vemo {
namespace {

// The VmFlags of the mapping that holds the address, from /proc/self/smaps.
std::string FlagsOf(const void* address) {
  const auto at = reinterpret_cast<uintptr_t>(address);
  std::ifstream smaps("/proc/self/smaps");
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    uintptr_t begin = 0, end = 0;
    char dash = 0;
    std::istringstream range(line);
    if (range >> std::hex >> begin >> dash >> end && dash == '-') {
      inside = at >= begin && at < end;
    } else if (inside && line.starts_with("VmFlags:")) {
      return line + " ";
    }
  }
  return "";
}

TEST(SecureMemory, SecretsLieInPagesOutOfDumpsAndForks) {
  rlimit memlock{};
  ASSERT_EQ(::getrlimit(RLIMIT_MEMLOCK, &memlock), 0);
  const SecretWide password(std::u16string_view(u"пароль"));
  const std::string flags = FlagsOf(password.c_str());
  EXPECT_NE(flags.find(" dd "), std::string::npos) << flags;  // not in a core dump
  EXPECT_NE(flags.find(" wf "), std::string::npos) << flags;  // zeros in a forked child
  const SecureBuffer buffer(1);
  EXPECT_EQ(buffer.size() % 4096, 0u);
  // AddressSanitizer makes mlock a no-op.
#if !defined(__SANITIZE_ADDRESS__)
  if (memlock.rlim_cur >= 64 * 1024) {
    EXPECT_TRUE(buffer.locked());
    EXPECT_NE(flags.find(" lo "), std::string::npos) << flags;  // never swapped out
  }
#endif
}

TEST(SecureMemory, SecretTextKeepsItsTextThroughGrowthCutsAndMoves) {
  SecretNarrow text;
  EXPECT_TRUE(text.empty());
  EXPECT_STREQ(text.c_str(), "");
  std::string whole;
  for (int i = 0; i < 700; ++i) {  // past one page, so that the buffer grows
    const std::string piece = std::to_string(i);
    text.Append(piece);
    whole += piece;
  }
  EXPECT_EQ(text.view(), whole);
  EXPECT_EQ(std::string(text.c_str()), whole);
  text.Truncate(5);
  EXPECT_EQ(text.view(), whole.substr(0, 5));
  EXPECT_STREQ(text.c_str(), whole.substr(0, 5).c_str());
  SecretNarrow moved(std::move(text));
  EXPECT_EQ(moved.view(), whole.substr(0, 5));
  EXPECT_TRUE(text.empty());  // NOLINT: the moved-from text is empty, as promised
  EXPECT_STREQ(text.c_str(), "");
  std::string source = "from a string";
  const SecretNarrow taken(std::move(source));
  EXPECT_EQ(taken.view(), "from a string");
  EXPECT_TRUE(source.empty());
  EXPECT_EQ(taken.Copy().view(), taken.view());
  moved = taken.Copy();
  EXPECT_EQ(moved.view(), "from a string");
  moved.Clear();
  EXPECT_TRUE(moved.empty());
}

}  // namespace
}  // namespace vemo
