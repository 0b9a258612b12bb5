// Complete messages: the text written for the wire with only its line
// breaks changed, and the header layout the front end and the summary read.
#include "message/CompleteMessage.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "base/Streams.h"
#include "message/BodySource.h"
#include "support/TempDir.h"

namespace tw {
namespace {

using namespace std::string_literals;

// Every line break becomes CR LF, the last one too, so trailing empty lines
// stay; the end of data adds one only to a text that ends without.
TEST(CompleteMessage, WritesTheTextWithCrLfLineBreaks) {
  struct Case {
    std::string text, written;
  } cases[] = {
      {"a\nb\n", "a\r\nb\r\n"},
      {"a\r\nb\rc", "a\r\nb\r\nc"},
      {"a\n\n", "a\r\n\r\n"},
      {"a\n\n\n", "a\r\n\r\n\r\n"},
      {".\n..\n", ".\r\n..\r\n"},
      {"", ""},
      // More than one write's worth, in lines a relay takes.
      {[] {
         std::string t;
         for (int i = 0; i < 100; ++i) t += std::string(990, 'x') + "\n";
         return t;
       }(),
       [] {
         std::string t;
         for (int i = 0; i < 100; ++i) t += std::string(990, 'x') + "\r\n";
         return t;
       }()},
  };
  for (const auto& c : cases) {
    TmsCompleteMessage m;
    m.Text = c.text;
    TMemoryStream out;
    out.WriteString("old content that must go");
    m.SaveToStream(out);
    EXPECT_EQ(out.Data(), c.written) << c.text.substr(0, 20);
  }
}

// A text left in its queued file goes on the wire as the same text held in
// memory does (with the end of data: a text without a final line break
// gets one there either way); a line that would need fitting, met while
// writing (the file changed after it was looked at), stops the writing.
TEST(CompleteMessage, TextFromItsFileIsTheTextItHolds) {
  test::TempDir dir;
  std::string big;
  for (int i = 0; i < 3000; ++i)
    big += "line " + std::to_string(i) + std::string(i % 980, 'x') + (i % 3 ? "\n" : "\r\n");
  const std::string texts[] = {"a\nb\n", "a\r\nb\rc", "a\n\n", ".\n..\n", "", "Subject: x\r\n\r\nnul \0 byte\r\n"s,
                               big};
  auto wire = [](std::string written) {
    if (!written.empty() && written.compare(written.size() - 2, 2, "\r\n") != 0) written += "\r\n";
    return written;
  };
  int n = 0;
  for (const std::string& text : texts) {
    const std::string path = dir / ("t" + std::to_string(++n));
    test::WriteFile(path, text);
    TmsCompleteMessage held, filed;
    held.Text = text;
    filed.File = std::make_shared<TBodyFile>(UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), path);
    TMemoryStream a, b;
    held.SaveToStream(a);
    filed.SaveToStream(b);
    EXPECT_EQ(wire(b.Data()), wire(a.Data())) << text.substr(0, 20);
  }
  for (const std::string& changed : {std::string("ok\nGr\xc3\xbc\xc3\x9f\n"), "ok\n" + std::string(999, 'x') + "\n"}) {
    const std::string path = dir / "changed";
    test::WriteFile(path, changed);
    TmsCompleteMessage m;
    m.File = std::make_shared<TBodyFile>(UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), path);
    TMemoryStream out;
    EXPECT_THROW(m.SaveToStream(out), EMessageError);
  }
}

TEST(CompleteMessage, HeaderLayout) {
  struct Case {
    std::string text;
    std::vector<std::string> names;
    size_t headerEnd, bodyStart;
    bool separated;
  } cases[] = {
      {"A: 1\nB: 2\n x\n\nbody", {"A", "B"}, 13, 14, true},
      {"A: 1\r\n\r\nbody", {"A"}, 6, 8, true},
      {"A: 1\nnot a field\n", {"A"}, 5, 5, false},
      {" leading blank\n", {}, 0, 0, false},
      {"Bad Name: x\n", {}, 0, 0, false},
      {"A: 1", {"A"}, 4, 4, false},
      {"\nbody", {}, 0, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const HeaderLayout h = ParseHeaderLayout(c.text);
    std::vector<std::string> names;
    for (const auto& f : h.fields) names.push_back(f.name);
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(h.headerEnd, c.headerEnd);
    EXPECT_EQ(h.bodyStart, c.bodyStart);
    EXPECT_EQ(h.separated, c.separated);
  }
  const TStringList lines = HeaderBlock("A: 1\nB: 2\n x\n\nC: body");
  ASSERT_EQ(lines.Count(), 3);
  EXPECT_EQ(lines[2], " x");
}

}  // namespace
}  // namespace tw
