// A complete-message pair written and read by the mailer: the body file
// holds the text byte for byte, the control file says so with one key, and
// composed pairs stay as they were.
#include <gtest/gtest.h>

#include "base/StringUtils.h"
#include "mailer/Mailer.h"
#include "platform/ProfileFile.h"
#include "support/TempDir.h"

namespace tw {
namespace {

TEST(MailerCompleteMessage, PairRoundTripsAndComposedPairsKeepTheirFormat) {
  test::TempDir q;
  const std::string text = "Subject: raw\r\nX: y\n\nline one\rline two\n\n";
  TCustomMailer m;
  m.QueueDir = q.Path();
  m.CompleteMessage = true;
  m.MessageText = text;
  m.FromAddress = "ann@x";
  m.ToAddresses.Add("bob@y", "");
  ASSERT_TRUE(m.SaveToQueue()) << m.LastResponse;
  const std::string ini = m.SavedQueueFile();
  EXPECT_EQ(test::ReadFile(ChangeFileExt(ini, "tmp")), text);
  EXPECT_EQ(ReadProfileString(ini, "Message", "CompleteMessage", "", 1024), "1");

  TCustomMailer back;
  back.SetQueueFileName(ini);
  back.LoadFromQueue();
  EXPECT_TRUE(back.CompleteMessage);
  EXPECT_EQ(back.MessageText, text);
  EXPECT_EQ(back.FromAddress, "ann@x");

  TCustomMailer composed;
  composed.QueueDir = q.Path();
  composed.FromAddress = "ann@x";
  composed.BodyText.Add("hello");
  ASSERT_TRUE(composed.SaveToQueue()) << composed.LastResponse;
  EXPECT_EQ(ReadProfileString(composed.SavedQueueFile(), "Message", "CompleteMessage", "absent", 1024), "absent");
  // A mailer reused for a composed pair forgets an earlier complete one.
  back.SetQueueFileName(composed.SavedQueueFile());
  back.LoadFromQueue();
  EXPECT_FALSE(back.CompleteMessage);
  EXPECT_EQ(back.BodyText.Count(), 1);
}

}  // namespace
}  // namespace tw
