// The text scan and the writer of text content, fed in blocks of any size.
#include "message/TextParts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/Streams.h"

namespace tw {
namespace {

TEST(TextScan, WhatATextHolds) {
  struct Case {
    std::string text;
    bool is7Bit, utf8;
    const char* charset;
  } cases[] = {
      {"plain\r\nascii\n", true, true, ""},
      {"caf\xc3\xa9", false, true, "utf-8"},
      {"caf\xe9", false, false, "iso-8859-1"},
      {"cut \xc3", false, false, "iso-8859-1"},
      {std::string("nul\0", 4), false, true, ""},
      {std::string(998, 'x') + "\n" + std::string(998, 'y'), true, true, ""},
      {std::string(999, 'x'), false, true, ""},
  };
  for (const auto& c : cases) {
    // Fed a byte at a time, so that state crosses every block boundary.
    TTextScan scan;
    for (char ch : c.text) scan.Add(std::string_view(&ch, 1));
    EXPECT_EQ(scan.Is7Bit(), c.is7Bit) << c.text.substr(0, 20);
    EXPECT_EQ(scan.ValidUtf8(), c.utf8) << c.text.substr(0, 20);
    EXPECT_EQ(DetectedCharset(scan), c.charset) << c.text.substr(0, 20);
  }
}

TEST(TextScan, LinesFedWithoutTheirBreaks) {
  struct Case {
    std::vector<std::string> lines;
    bool breaks, nul, utf8;
  } cases[] = {
      {{"plain", "ascii text"}, false, false, true},
      // A sequence cut at the end of one line is not finished by the next.
      {{"caf\xc3", "\xa9"}, false, false, false},
      {{"caf\xc3\xa9", ""}, false, false, true},
      {{"in\rside"}, true, false, true},
      {{"one", "in\nside"}, true, false, true},
      {{std::string("n\0l", 3)}, false, true, true},
  };
  for (const auto& c : cases) {
    TTextScan scan;
    for (const std::string& line : c.lines) {
      scan.Add(line);
      scan.EndLine();
    }
    EXPECT_EQ(scan.LineBreaks(), c.breaks) << c.lines[0];
    EXPECT_EQ(scan.HasNul(), c.nul) << c.lines[0];
    EXPECT_EQ(scan.ValidUtf8(), c.utf8) << c.lines[0];
  }
  // Each line's length counts on its own: 1500 bytes in all, no long line.
  TTextScan scan;
  for (int i = 0; i < 3; ++i) {
    scan.Add(std::string(500, 'x'));
    scan.EndLine();
  }
  EXPECT_TRUE(scan.Is7Bit());
}

TEST(TextWriter, LineBreaksWhateverTheBlocks) {
  struct Case {
    std::string in;
    bool qp;
    std::string out;
    bool endsWithBreak;
  } cases[] = {
      {"a\nb\r\nc\rd", false, "a\r\nb\r\nc\r\nd", false},
      {"a\n\n", false, "a\r\n\r\n", true},
      {"\r\n\r\n", false, "\r\n\r\n", true},
      {"", false, "", true},
      {"x \r\ny\t", true, "x=20\r\ny=09", false},
      {"a\r\r\n", true, "a\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    for (size_t block : {size_t{1}, size_t{2}, c.in.size() + 1}) {
      TMemoryStream out;
      TTextWriter writer(out, c.qp);
      for (size_t i = 0; i < c.in.size(); i += block) writer.Write(std::string_view(c.in).substr(i, block));
      EXPECT_EQ(writer.Finish(), c.endsWithBreak) << c.in << " in blocks of " << block;
      EXPECT_EQ(out.Data(), c.out) << c.in << " in blocks of " << block;
    }
  }
}

}  // namespace
}  // namespace tw
