// Messages composed by tarnwick-queue from tricky inputs, read back by
// Python's email package, munpack, ripmime and our own decoder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TrickyMessages.h"
#include "base/Streams.h"
#include "message/Message.h"
#include "support/Command.h"
#include "support/TempDir.h"

namespace tw {
namespace {

// The bytes a reader must find: text files with their line breaks as CR LF.
std::string Expected(const std::string& path, bool text) {
  std::string bytes = test::ReadFile(path);
  if (!text) return bytes;
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != '\r' && bytes[i] != '\n') {
      out += bytes[i];
      continue;
    }
    out += "\r\n";
    if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
  }
  return out;
}

TEST(MessageReadBack, EveryReaderGetsWhatWentIn) {
  test::TempDir dir;
  for (const test::TrickyMessage& m : test::TrickyMessages(dir)) {
    SCOPED_TRACE(m.name);
    std::vector<std::string> args = {TW_QUEUE_COMMAND, "--print"};
    args.insert(args.end(), m.args.begin(), m.args.end());
    const auto printed = test::RunCommand(args, m.input);
    ASSERT_EQ(printed.status, 0) << printed.err;
    const std::string eml = dir / "message.eml";
    test::WriteFile(eml, printed.out);
    test::WriteFile(dir / "wanted.json", m.wanted);
    test::TempDir work;
    const auto read = test::RunCommand({"/usr/bin/python3", std::string(TW_MAILER_TEST_DIR) + "/mime_readback.py", eml,
                                        dir / "wanted.json", work.Path()});
    EXPECT_EQ(read.out, "OK\n") << read.err;

    // Our decoder: the same attachment bytes, in order.
    TmsMessage got;
    TMemoryStream in(printed.out);
    got.LoadFromStream(in);
    ASSERT_EQ(got.Attachments().Count(), static_cast<int>(m.attachments.size()));
    for (size_t i = 0; i < m.attachments.size(); ++i)
      EXPECT_TRUE(got.Attachments().Items(static_cast<int>(i)).Data().Data() ==
                  Expected(m.attachments[i].first, m.attachments[i].second))
          << m.attachments[i].first;
  }
}

}  // namespace
}  // namespace tw
