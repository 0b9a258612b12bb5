#include "base/StringList.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/Exception.h"
#include "support/TempDir.h"

namespace tw {

TEST(StringList, SplitRules) {
  using V = std::vector<std::string>;
  EXPECT_EQ(SplitLines("a\r\nb\rc\nd"), (V{"a", "b", "c", "d"}));
  EXPECT_EQ(SplitLines("a\r\n"), (V{"a"}));
  EXPECT_EQ(SplitLines("a\r\n\r\n"), (V{"a", ""}));
  EXPECT_EQ(SplitLines("a\n\nb"), (V{"a", "", "b"}));
  EXPECT_EQ(SplitLines(std::string("a\r\nb\0c", 6)), (V{"a", "b"}));
  EXPECT_EQ(SplitLines(""), V{});
  // Byte lines keep NUL bytes, wherever they fall.
  EXPECT_EQ(SplitByteLines(std::string("a\r\nb\0c\n\0\r\0", 10)),
            (V{"a", std::string("b\0c", 3), std::string(1, '\0'), std::string(1, '\0')}));
  EXPECT_EQ(SplitByteLines("a\r\n\r\nb\r"), (V{"a", "", "b"}));
  EXPECT_EQ(SplitByteLines(""), V{});
}

TEST(StringList, ByteLinesInBlocks) {
  // Every cut of each text, and a byte at a time, gives the lines of the
  // whole: a CR LF split between blocks is one break, a line may run over
  // several blocks.
  using V = std::vector<std::string>;
  const std::pair<std::string, V> cases[] = {
      {"a\r\nbc\rd\n\ne", {"a", "bc", "d", "", "e"}},
      {"\r\n\r\n", {"", ""}},
      {"\r\r\n", {"", ""}},
      {"long line\r", {"long line"}},
      {std::string("n\0l\r\0\n", 6), {std::string("n\0l", 3), std::string(1, '\0')}},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(SplitByteLines(text), want);
    for (size_t cut = 0; cut <= text.size(); ++cut) {
      TByteLineSplitter split;
      split.Add(std::string_view(text).substr(0, cut));
      split.Add("");  // an empty read between two blocks changes nothing
      split.Add(std::string_view(text).substr(cut));
      EXPECT_EQ(split.Finish(), want) << "cut at " << cut;
    }
    TByteLineSplitter split;
    for (char c : text) split.Add(std::string_view(&c, 1));
    EXPECT_EQ(split.Finish(), want);
    // Finished, it starts afresh.
    split.Add("x");
    EXPECT_EQ(split.Finish(), V{"x"});
  }
}

// As text, a NUL byte ends the lines, at every cut of the blocks: the
// bytes before it in its line are the last line, nothing after it counts.
TEST(StringList, TextLinesInBlocksEndAtANul) {
  using V = std::vector<std::string>;
  const std::pair<std::string, V> cases[] = {
      {std::string("a\r\nb\0c\nd", 8), {"a", "b"}},
      {std::string("a\r\0\nb", 5), {"a"}},
      {std::string("\0a\n", 3), {}},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(SplitLines(text), want);
    for (size_t cut = 0; cut <= text.size(); ++cut) {
      TByteLineWalker walker(TByteLineWalker::Nul::kEndsText);
      V got;
      auto take = [&got](std::string_view line) { got.emplace_back(line); };
      walker.Add(std::string_view(text).substr(0, cut), take);
      walker.Add(std::string_view(text).substr(cut), take);
      walker.Finish(take);
      EXPECT_EQ(got, want) << "cut at " << cut;
    }
  }
}

TEST(StringList, FindLineBreakAtEveryPlaceOfAWord) {
  // Fillers next to the searched values (CR+1, LF-1, 0x01, the values with
  // the high bit set) must not read as line breaks, wherever the break falls
  // in the eight-byte steps.
  const std::string filler =
      "\x0e\x09\x01\x8d\x8a\x80\xff"
      "a";
  for (char brk : {'\r', '\n', '\0'}) {
    for (size_t at = 0; at < 40; ++at) {
      std::string text;
      for (size_t i = 0; i < at; ++i) text += filler[i % filler.size()];
      text += brk;
      text += std::string(9, brk == '\0' ? '\r' : '\0');
      const char* found = FindLineBreak(text.data(), text.data() + text.size());
      EXPECT_EQ(found - text.data(), static_cast<ptrdiff_t>(at)) << int(brk) << " at " << at;
      // A range that ends before the break finds none.
      EXPECT_EQ(FindLineBreak(text.data(), text.data() + at), text.data() + at);
    }
  }
}

TEST(StringList, CopiesShareUntilOneChanges) {
  const TStringList original{"one", "two"};
  // Every way of changing a list leaves its copies as they were.
  const std::vector<std::pair<const char*, void (*)(TStringList&)>> changes = {
      {"Add", [](TStringList& l) { l.Add("three"); }},
      {"Insert", [](TStringList& l) { l.Insert(0, "zero"); }},
      {"Delete", [](TStringList& l) { l.Delete(0); }},
      {"Clear", [](TStringList& l) { l.Clear(); }},
      {"Strings", [](TStringList& l) { l.Strings(1) += "!"; }},
      {"operator[]", [](TStringList& l) { l[0] = "1"; }},
      {"Lines", [](TStringList& l) { l.Lines().pop_back(); }},
      {"begin", [](TStringList& l) { *l.begin() = "first"; }},
      {"SetText", [](TStringList& l) { l.SetText("x\r\n"); }},
      {"AddStrings itself", [](TStringList& l) { l.AddStrings(l); }},
  };
  for (const auto& [name, change] : changes) {
    // A second handle on the same lines, which changing `changed` must leave alone.
    // NOLINTNEXTLINE(performance-unnecessary-copy-initialization)
    TStringList copy = original;
    TStringList changed = copy;
    change(changed);
    EXPECT_NE(changed, original) << name;
    EXPECT_EQ(copy, original) << name;
    EXPECT_EQ(original.Text(), "one\r\ntwo\r\n") << name;
    // And the other way round: the copy changed, the list it came from kept.
    TStringList source = original;
    TStringList other = source;
    change(source);
    EXPECT_EQ(other, original) << name;
  }
  TStringList doubled = original;
  doubled.AddStrings(doubled);
  EXPECT_EQ(doubled, (TStringList{"one", "two", "one", "two"}));
  TStringList moved = original;
  TStringList target = std::move(moved);
  // What a moved-from list holds is part of the class's promise.
  EXPECT_TRUE(moved.Empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(target, original);
}

TEST(StringList, CopiesChangedInOtherThreads) {
  // Each thread changes its own copy of one list while the others read
  // theirs; the thread sanitizer build checks the sharing is race-free.
  TStringList shared;
  for (int i = 0; i < 1000; ++i) shared.Add("line " + std::to_string(i));
  std::vector<std::thread> threads;
  std::vector<TStringList> results(8);
  threads.reserve(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&results, copy = shared, t]() mutable {
      for (int round = 0; round < 50; ++round) {
        TStringList mine = copy;
        mine.Add(std::to_string(t));
        copy = mine;
      }
      results[static_cast<size_t>(t)] = std::move(copy);
    });
  }
  shared.Clear();
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) {
    ASSERT_EQ(results[static_cast<size_t>(t)].Count(), 1050);
    EXPECT_EQ(results[static_cast<size_t>(t)][1049], std::to_string(t));
    EXPECT_EQ(results[static_cast<size_t>(t)][999], "line 999");
  }
}

TEST(StringList, FindLineBreakOrHighByteAtEveryPlace) {
  // Past both step widths (16 and 8) and into the byte-wise tail; the fillers
  // are the neighbours of the stop values (DEL, CR+1, LF-1, 0x01).
  const std::string filler =
      "\x0e\x09\x01\x7f"
      "a\x0b\x0c ";
  for (char stop : {'\r', '\n', '\0', '\x80', '\xff', '\xc3'}) {
    for (size_t at = 0; at < 40; ++at) {
      std::string text;
      for (size_t i = 0; i < at; ++i) text += filler[i % filler.size()];
      text += stop;
      text += std::string(at % 19, 'z');
      const char* found = FindLineBreakOrHighByte(text.data(), text.data() + text.size());
      EXPECT_EQ(found - text.data(), static_cast<ptrdiff_t>(at)) << int(stop) << " at " << at;
      EXPECT_EQ(FindLineBreakOrHighByte(text.data(), text.data() + at), text.data() + at);
      // Without the high bytes, a byte over 127 is no stop.
      const char* plain = FindLineBreak(text.data(), text.data() + text.size());
      EXPECT_EQ(plain - text.data(), static_cast<unsigned char>(stop) > 127 ? static_cast<ptrdiff_t>(text.size())
                                                                            : static_cast<ptrdiff_t>(at));
    }
  }
}

TEST(StringList, TextAndFiles) {
  TStringList l{"one", "", "three"};
  EXPECT_EQ(l.Text(), "one\r\n\r\nthree\r\n");
  test::TempDir dir;
  l.SaveToFile(dir / "f.txt");
  TStringList r;
  r.LoadFromFile(dir / "f.txt");
  EXPECT_EQ(r, l);
  try {
    (void)l[3];
    FAIL();
  } catch (const EStringListError& e) {
    EXPECT_EQ(e.Message(), "List index out of bounds (3)");
  }
}

}  // namespace tw
