/*
 * Checks uuencoding line by line, over whole texts and against the system's uudecode, and then the
 * recognition of "begin" lines and their file names. A line opens with a character for its byte
 * count, and the digits follow. Encoded text has to be split into lines before it is decoded, as a
 * line break counts as an invalid character.
 */
#include "message/UUEncoding.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "base/Exception.h"
#include "base/StringList.h"
#include "support/TempDir.h"

namespace tw {
namespace {

std::string Bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

// Each value is written as 32 plus itself, with a backquote for zero. "Cat" has count 3, "#", and
// the 6-bit groups 16, 54, 5, 52 become 0, V, % and T. A full line holds 45 bytes: "M" and 60
// digits.
TEST(UULine, EncodeLengthsAndAlphabet) {
  EXPECT_EQ(EncodeUULine("Cat"), "#0V%T");
  EXPECT_EQ(EncodeUULine(""), "`");
  EXPECT_EQ(EncodeUULine(std::string(3, '\0')), "#````");
  std::string one = EncodeUULine("A");
  // One count character and the two digits that 8 bits need; the group is not filled up to four.
  EXPECT_EQ(one.size(), 3u);
  EXPECT_EQ(one[0], '!');
  std::string full = EncodeUULine(Bytes(45, 3));
  EXPECT_EQ(full.size(), 61u);
  EXPECT_EQ(full[0], 'M');
  for (char c : full) EXPECT_TRUE(c == '`' || (c >= '!' && c <= '_')) << int(c);
}

TEST(UULine, DecodeBlankAsZeroCountsAndErrors) {
  EXPECT_EQ(DecodeUULine("#0V%T"), "Cat");
  EXPECT_EQ(DecodeUULine("!    "), std::string(1, '\0'));
  EXPECT_EQ(DecodeUULine("!``"), std::string(1, '\0'));
  EXPECT_EQ(DecodeUULine("`"), "");
  EXPECT_EQ(DecodeUULine(""), "");
  // A count beyond the characters given: only the bytes that were decoded.
  EXPECT_EQ(DecodeUULine("M0V%T"), "Cat");
  for (std::string bad : {"#0v%T", "#0V%T\r", "~abc"}) {
    try {
      DecodeUULine(bad);
      ADD_FAILURE() << bad;
    } catch (const EInOutError& e) {
      EXPECT_STREQ(e.what(), "Invalid Character");
    }
  }
}

TEST(UULine, RandomBytesRoundTrip) {
  for (size_t n : {0u, 1u, 2u, 44u, 45u, 46u, 90u, 5000u}) {
    std::string data = Bytes(n, static_cast<uint32_t>(n) + 1), text, back;
    size_t used = EncodeUULines(std::string_view(data).substr(0, n / 2), text, false);
    EncodeUULines(std::string_view(data).substr(used), text, true);
    std::vector<std::string> lines = SplitLines(text);
    // Whole lines of 45 bytes plus one closing line, which is the lone backquote when nothing is
    // left over: 90 bytes give 3 lines, 5000 give 112. The check also guards lines.back() below
    // against an empty list.
    ASSERT_EQ(lines.size(), n / 45 + 1);
    for (const auto& line : lines) back += DecodeUULine(line);
    EXPECT_EQ(back, data) << n;
    EXPECT_EQ(lines.back() == "`", n % 45 == 0);
  }
}

TEST(UULine, SystemUudecodeReadsOurLines) {
  if (std::system("command -v uudecode >/dev/null 2>&1") != 0) GTEST_SKIP() << "uudecode not installed";
  test::TempDir dir;
  std::string data = Bytes(10000, 99), text = "begin 644 data.bin\n";
  EncodeUULines(data, text, true);
  // 10,000 bytes leave 10 after 222 full lines, so the encoder ends on a short line and the
  // zero-count line is added here. With a multiple of 45 it would already be there.
  text += "`\nend\n";
  test::WriteFile(dir / "in.uu", text);
  std::string cmd = "uudecode -o '" + (dir / "out.bin") + "' '" + (dir / "in.uu") + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(test::ReadFile(dir / "out.bin"), data);
}

// The word may be in either case and the name may be missing, but modes of one or two digits are
// refused. A quoted name ends at its closing quote; without one the name is empty, as it is for
// "begin 644", so a valid begin line can still yield no name.
TEST(UUBegin, LinesAndFileNames) {
  const std::pair<std::string, bool> lines[] = {
      {"begin 644 name", true}, {"BEGIN 600 x", true}, {"begin 644", true},        {"begin  755  file", true},
      {"begin 6 name", false},  {"begin 64", false},   {"beginning of it", false}, {"began 644 x", false},
  };
  for (const auto& [line, is] : lines) EXPECT_EQ(IsUUBeginLine(line), is) << line;

  const std::pair<std::string, std::string> names[] = {
      {"begin 600 name.txt", "name.txt"},
      {"begin 600 \"my file.txt\" tail", "my file.txt"},
      {"begin 600 \"unclosed", ""},
      {"begin 644", ""},
  };
  for (const auto& [line, name] : names) EXPECT_EQ(UUBeginFileName(line), name) << line;
}

}  // namespace
}  // namespace tw
