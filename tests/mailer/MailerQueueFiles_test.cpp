// Queued file pairs: what SaveToQueue writes and LoadFromQueue reads back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <tuple>

#include "base/StringList.h"
#include "base/StringUtils.h"
#include "mailer/Mailer.h"
#include "message/Message.h"
#include "support/TempDir.h"

namespace tw {
namespace {

// Attachment files that exist: queueing checks that they are there.
const test::TempDir& Files() {
  // Function-local statics are built on the first call and live until the program ends, so tests
  // share this folder and must not change or remove its files.
  static const test::TempDir files;
  // The comma expression writes both files and yields true. As the initializer of a static it runs
  // once, after the folder above exists.
  static const bool made = (test::WriteFile(files / "a.pdf", "PDF"), test::WriteFile(files / "b.txt", "text"), true);
  (void)made;
  return files;
}

// A mailer with every queued field set away from its default; its
// attachments are made in dir.
void FillAll(TCustomMailer& m, const test::TempDir& dir) {
  // Strings here are distinct for the most part, so a value read back into the wrong field shows
  // up as a mismatch.
  m.RemoteHost = "hostA; hostB";
  m.TimeOut = 12;
  m.FromName = "Ann Sender";
  m.FromAddress = "ann@example.org";
  m.ReplyTo = "reply@example.org";
  m.Subject = "Quarterly figures";
  m.LastResponse = "421 busy";
  m.Organization = "Example Org";
  // A fixed date is needed for the comparison after loading, because SaveToQueue writes a made
  // date to the pair when this is empty.
  m.DateTime = "Mon, 01 Jan 2024 10:00:00 GMT";
  m.PGPPath = "/opt/pgp";
  m.PGPParams = "-a -t";
  m.PGPTimeOut = 99;
  m.ContentType = "text/html";
  m.CustomCharSet = "windows-1252";
  m.Encoding = 1;
  m.CharSet = 2;
  m.Priority = 2;
  // The largest 16-bit value must come back whole; 65536 more than a value wraps to the same
  // number, as IntegerValuesAndFieldWidths shows with 65546 read as 10.
  m.WordWrapLength = 65535;
  m.ToAddresses.Add("to1@example.org", "To One");
  m.ToAddresses.Add("to2@example.org", "");  // nameless, and one after it
  m.ToAddresses.Add("to3@example.org", "To Three");
  m.CCAddresses.Add("cc@example.org", "See See");
  m.BCCAddresses.Add("bcc@example.org", "");
  // With a Message-ID already among the extra lines, saving adds none. Without it the loaded list
  // would be one line longer than the one saved.
  m.ExtraHdrs = {"X-Job: 7", "Keywords: a, b", "Message-ID: <fill@example.org>"};
  test::WriteFile(dir / "a.pdf", "%PDF");
  test::WriteFile(dir / "b.txt", "text");
  // The two files have to be written before SaveToQueue runs, since it refuses a message whose
  // attachment is missing.
  m.Attachments = {dir / "a.pdf", dir / "b.txt"};
  m.Urgent = true;
  m.ConfirmRead = true;
  m.ReturnReceipt = true;
  m.WordWrap = false;  // body lines must come back as written
  m.UseMSMailHeaders = false;
  m.SuppressMsgBody = false;
  // An empty line, outer blanks and a plain last line are the parts a careless writer or reader of
  // the body file would lose.
  m.BodyText = {"first", "", "  indented  ", "last"};
}

// Holds what the tests compare of a recipient. The defaulted comparison lets whole vectors be
// checked with EXPECT_EQ, order included.
struct Entry {
  std::string address, name;
  bool operator==(const Entry&) const = default;
};

std::vector<Entry> Entries(const TmsAddressList& list) {
  std::vector<Entry> out;
  for (int i = 0; i < list.Count(); ++i) out.push_back({list.Items(i).Address(), list.Items(i).Name()});
  return out;
}

// Saves into dir and returns the control file's path. EXPECT_TRUE is used because ASSERT_TRUE
// cannot stand in a function that returns a value, so after a failed save the caller goes on with
// whatever SavedQueueFile gives.
std::string SaveIn(TCustomMailer& m, const test::TempDir& dir) {
  m.QueueDir = dir.Path();
  EXPECT_TRUE(m.SaveToQueue()) << m.LastResponse;
  return m.SavedQueueFile();
}

// The name must be set first, because LoadFromQueue takes its path from it. Address lists already
// in m are added to, not replaced.
void LoadFrom(TCustomMailer& m, const std::string& ini) {
  m.SetQueueFileName(ini);
  m.LoadFromQueue();
}

TEST(QueueFiles, RoundTripKeepsEveryField) {
  test::TempDir dir;
  TCustomMailer out;
  FillAll(out, dir);
  const std::string ini = SaveIn(out, dir);
  // msg + up to four hex digits; the body file beside it.
  EXPECT_EQ(ini.substr(0, dir.Path().size() + 1), dir.Path() + "/");
  EXPECT_THAT(ini.substr(dir.Path().size() + 1), testing::MatchesRegex("msg[0-9A-F]{1,4}\\.ini"));
  // Cutting the last three characters and adding "tmp" gives the body file of the same pair. Every
  // body line ends in CRLF, the empty one included, and its blanks are kept.
  EXPECT_EQ(test::ReadFile(ini.substr(0, ini.size() - 3) + "tmp"), "first\r\n\r\n  indented  \r\nlast\r\n");

  // Reading into a new mailer means that whatever matches below can have come only from the two
  // files.
  TCustomMailer in;
  LoadFrom(in, ini);
  EXPECT_EQ(in.RemoteHost, out.RemoteHost);
  EXPECT_EQ(in.TimeOut, 12);
  EXPECT_EQ(in.FromName, out.FromName);
  EXPECT_EQ(in.FromAddress, out.FromAddress);
  EXPECT_EQ(in.ReplyTo, out.ReplyTo);
  EXPECT_EQ(in.Subject, out.Subject);
  EXPECT_EQ(in.LastResponse, out.LastResponse);
  EXPECT_EQ(in.Organization, out.Organization);
  EXPECT_EQ(in.DateTime, out.DateTime);
  EXPECT_EQ(in.PGPPath, out.PGPPath);
  EXPECT_EQ(in.PGPParams, out.PGPParams);
  EXPECT_EQ(in.PGPTimeOut, 99);
  EXPECT_EQ(in.ContentType, out.ContentType);
  EXPECT_EQ(in.CustomCharSet, out.CustomCharSet);
  EXPECT_EQ(in.Encoding, 1);
  EXPECT_EQ(in.CharSet, 2);
  EXPECT_EQ(in.Priority, 2);
  EXPECT_EQ(in.WordWrapLength, 65535);
  // The nameless recipient and the one after it survive.
  EXPECT_EQ(Entries(in.ToAddresses), Entries(out.ToAddresses));
  EXPECT_EQ(Entries(in.CCAddresses), Entries(out.CCAddresses));
  EXPECT_EQ(Entries(in.BCCAddresses), Entries(out.BCCAddresses));
  EXPECT_EQ(in.ExtraHdrs, out.ExtraHdrs);
  EXPECT_EQ(in.Attachments, out.Attachments);
  EXPECT_TRUE(in.Urgent && in.ConfirmRead && in.ReturnReceipt);
  EXPECT_FALSE(in.WordWrap || in.UseMSMailHeaders || in.SuppressMsgBody);
  EXPECT_EQ(in.BodyText, out.BodyText);
}

TEST(QueueFiles, KeysInWritingOrderAndNoEmptyStrings) {
  test::TempDir dir;
  TCustomMailer m;
  FillAll(m, dir);
  // Subject and ReplyTo are emptied after FillAll, and neither key appears in the expected list:
  // an empty string is left out, not written as "Subject=".
  m.Subject.clear();
  m.ReplyTo.clear();
  m.WordWrap = true;
  m.WordWrapLength = 70;
  const std::string text = test::ReadFile(SaveIn(m, dir));
  std::vector<std::string> keys;
  // Reduces the file to its keys and section names. A section line has no '=' and is kept whole;
  // blank lines are skipped, so spacing between sections is not checked.
  for (const std::string& line : SplitLines(text)) {
    if (line.empty()) continue;
    const size_t eq = line.find('=');
    keys.push_back(eq == std::string::npos ? line : line.substr(0, eq));
  }
  // The order is part of the check. Lists number their entries from 1, and each recipient's name
  // key comes before its address key.
  const std::vector<std::string> expected = {
      "[Connection]", "RemoteHost", "TimeOut", "[Message]", "FromName", "FromAddr", "LastResp",
      "Organization", "DateTime", "PGPPath", "PGPParams", "PGPTimeOut", "ContentType", "CustomCharSet",
      "Encoding", "CharSet", "Priority", "WordWrapLength", "NTO1", "ATO1", "NTO2", "ATO2", "NTO3", "ATO3",
      "NCC1", "ACC1", "NBCC1", "ABCC1", "ExtraHdrs1", "ExtraHdrs2", "ExtraHdrs3", "Attachments1", "Attachments2",
      "Urgent", "ConfirmRead", "ReturnReceipt", "WordWrap", "UseMSMailHeaders", "SuppressMsgBody",
      "[Pair]", "Whole"};
  EXPECT_EQ(keys, expected);
  // An empty recipient name is the exception to leaving out empty strings: its key is written with
  // nothing after the '='.
  EXPECT_NE(text.find("\r\nNTO2=\r\nATO2=to2@example.org\r\n"), std::string::npos);
  EXPECT_NE(text.find("\r\nWordWrap=1\r\n"), std::string::npos);
  // A false flag is written as 0. If it were left out, loading would take the default, which for
  // UseMSMailHeaders is true.
  EXPECT_NE(text.find("\r\nUseMSMailHeaders=0\r\n"), std::string::npos);
}

// A hand-written pair in a queue folder; returns the control file path.
std::string WritePair(const test::TempDir& dir, const std::string& ini, const std::string& body = "line\r\n") {
  // The names are fixed, so a folder holds one such pair and a second call overwrites it. These
  // control files carry no [Pair] section and are still loaded.
  test::WriteFile(dir / "msg1.tmp", body);
  test::WriteFile(dir / "msg1.ini", ini);
  return dir / "msg1.ini";
}

// A control file that leaves keys out reads as the pair tarnwick-queue
// writes for a message that sets nothing: every missing key takes the
// default a new mailer has, never 0.
TEST(QueueFiles, AbsentKeysTakeTheProducersDefaults) {
  // Separate folders keep the hand-written pair apart from the one SaveToQueue makes.
  test::TempDir dir, written;
  TCustomMailer defaults;
  defaults.FromAddress = "a@b";
  defaults.BodyText = {"line"};
  TCustomMailer viaProducer;
  LoadFrom(viaProducer, SaveIn(defaults, written));
  TCustomMailer m;
  // There is no [Connection] section at all here, so TimeOut shows that a missing section is
  // treated like a missing key.
  LoadFrom(m, WritePair(dir, "[Message]\r\nFromAddr=a@b\r\n"));
  EXPECT_EQ(m.FromAddress, "a@b");
  EXPECT_EQ(m.TimeOut, 45);
  EXPECT_EQ(m.Encoding, 2);  // MIME
  EXPECT_EQ(m.Priority, 3);  // normal
  // The numbers and flags a control file carries.
  auto settings = [](const TCustomMailer& x) {
    // Putting the fields in a tuple compares all twelve at once. A numeric or flag field newly
    // added to the control file needs adding here too, or its default goes unchecked.
    return std::tuple(x.TimeOut, x.Encoding, x.CharSet, x.Priority, x.PGPTimeOut, x.WordWrapLength, x.WordWrap,
                      x.UseMSMailHeaders, x.SuppressMsgBody, x.Urgent, x.ConfirmRead, x.ReturnReceipt);
  };
  // Both the sparse pair and the saved one must match a new mailer, so leaving a key out and
  // writing its default mean the same.
  EXPECT_EQ(settings(m), settings(defaults));
  EXPECT_EQ(settings(viaProducer), settings(defaults));
  EXPECT_EQ(m.RemoteHost, "");
  EXPECT_EQ(m.ToAddresses.Count(), 0);
  EXPECT_EQ(m.BodyText, (TStringList{"line"}));
}

// A value longer than its field holds fails the load with the key named;
// nothing is cut. Values up to the limit are read whole.
TEST(QueueFiles, OverlongValuesFailNamingTheKey) {
  // Limits depend on the field: 1023 for Subject, 255 for FromName and NTO1, 231 for ContentType.
  // The error text is only the start of the message. ACC2 and ExtraHdrs3 stand without lower
  // entries, so a length error is found past gaps in a list.
  struct Case {
    std::string section, key;
    size_t length;
    const char* error;  // nullptr: read whole
  } cases[] = {
      {"Message", "Subject", 1023, nullptr},
      {"Message", "Subject", 1024, "[Message] Subject: the value is 1024 characters long, more than the 1023"},
      {"Connection", "RemoteHost", 1500, "[Connection] RemoteHost: the value is 1500 characters long"},
      {"Message", "FromName", 255, nullptr},
      {"Message", "FromName", 256, "[Message] FromName: the value is 256 characters long, more than the 255"},
      {"Message", "NTO1", 300, "[Message] NTO1: the value is 300 characters long, more than the 255"},
      {"Message", "ACC2", 256, "[Message] ACC2: the value is 256 characters long"},
      {"Message", "Attachments1", 256, "[Message] Attachments1: the value is 256 characters long"},
      {"Message", "ExtraHdrs3", 2000, "[Message] ExtraHdrs3: the value is 2000 characters long"},
      {"Message", "ContentType", 232, "[Message] ContentType: the value is 232 characters long, more than the 231"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " of " + std::to_string(c.length));
    test::TempDir dir;
    const std::string value(c.length, 'v');
    TCustomMailer m;
    // FromAddr belongs to [Message], so a case from another section needs that header put in
    // between. RemoteHost gives "[Connection]", the long value, "[Message]" and then FromAddr; a
    // Subject case already stands in the right section.
    const std::string ini = WritePair(dir, "[" + c.section + "]\r\n" + c.key + "=" + value + "\r\n" +
                                               (c.section == "Message" ? "" : "[Message]\r\n") + "FromAddr=a@b\r\n");
    if (!c.error) {
      LoadFrom(m, ini);
      // Only Subject and FromName occur among the accepted cases. Another accepted key would be
      // compared with FromName unless this choice is extended.
      EXPECT_EQ(c.key == "Subject" ? m.Subject : m.FromName, value);
      continue;
    }
    try {
      LoadFrom(m, ini);
      ADD_FAILURE() << "loaded";
    } catch (const Exception& e) {
      EXPECT_THAT(e.Message(), testing::StartsWith(c.error));
      EXPECT_THAT(e.Message(), testing::HasSubstr("nothing is cut"));
    }
  }
}

TEST(QueueFiles, IntegerValuesAndFieldWidths) {
  // Numbers too large for their field lose the high part: 258 - 256 = 2, 65538 - 65536 = 2 and
  // 65546 - 65536 = 10. Hexadecimal works with either letter case, 0x1E being 30. Text that is not
  // wholly a number, such as "12abc" or a bare "0x", gives the default 45, and an empty Priority
  // gives 3.
  struct Case {
    const char* key;
    const char* value;
    int expected;
  } cases[] = {
      {"Priority", "258", 2},     {"Encoding", "65538", 2},   {"TimeOut", "0x1E", 30},
      {"TimeOut", "0X1e", 30},    {"TimeOut", "-7", -7},      {"TimeOut", "12abc", 45},
      {"TimeOut", "0x", 45},      {"CharSet", "-1", -1},      {"WordWrapLength", "65546", 10},
      {"Urgent", "2", 1},         {"Urgent", "0x0", 0},       {"Urgent", "yes", 0},
      {"Priority", "", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    test::TempDir dir;
    // TimeOut is the one key in the table that lives in [Connection]; under [Message] it would be
    // missed and the default would come back.
    const std::string section = std::string(c.key) == "TimeOut" ? "Connection" : "Message";
    TCustomMailer m;
    LoadFrom(m, WritePair(dir, "[" + section + "]\r\n" + c.key + "=" + c.value + "\r\n"));
    const std::string key = c.key;
    // The last branch takes Urgent for every other key, so a key added to the table needs a branch
    // of its own.
    const int got = key == "Priority" ? m.Priority
                    : key == "Encoding" ? m.Encoding
                    : key == "TimeOut" ? m.TimeOut
                    : key == "CharSet" ? m.CharSet
                    : key == "WordWrapLength" ? m.WordWrapLength
                                              : static_cast<int>(m.Urgent);
    EXPECT_EQ(got, c.expected);
  }
}

TEST(QueueFiles, LoadingTwiceDoublesOnlyAddressLists) {
  test::TempDir dir;
  TCustomMailer out;
  FillAll(out, dir);
  const std::string ini = SaveIn(out, dir);
  TCustomMailer in;
  LoadFrom(in, ini);
  LoadFrom(in, ini);
  // Address lists are appended to, so 3 recipients become 6, while extra lines, attachments and
  // body are replaced. A mailer loaded again needs its address lists cleared first if it is not to
  // hold each recipient twice.
  EXPECT_EQ(in.ToAddresses.Count(), 6);
  EXPECT_EQ(in.CCAddresses.Count(), 2);
  EXPECT_EQ(in.BCCAddresses.Count(), 2);
  EXPECT_EQ(in.ExtraHdrs.Count(), 3);
  EXPECT_EQ(in.Attachments.Count(), 2);
  EXPECT_EQ(in.BodyText.Count(), 4);
}

// Lists are read by their entry numbers: an empty or missing entry does
// not end them.
TEST(QueueFiles, ListsReadOnPastEmptyEntries) {
  test::TempDir dir;
  TCustomMailer m;
  // Recipient 2 has only an address and 3 only a name, and both are kept; 4 is empty in both and
  // is dropped. "nto5" matches despite its letter case. Attachments2 is absent and 3 is still
  // found, but "Attachments05" does not count, as entry numbers carry no leading zero.
  LoadFrom(m, WritePair(dir,
                        "[Message]\r\nNTO1=One\r\nATO1=one@x\r\nATO2=two@x\r\nNTO3=Three\r\nNTO4=\r\nATO4=\r\n"
                        "nto5=Five\r\nATO5=five@x\r\nExtraHdrs1=A: 1\r\nExtraHdrs2=\r\nExtraHdrs3=C: 3\r\n"
                        "Attachments1=\r\nAttachments3=/srv/b.pdf\r\nAttachments05=/srv/not-an-entry\r\n"));
  EXPECT_EQ(Entries(m.ToAddresses),
            (std::vector<Entry>{{"one@x", "One"}, {"two@x", ""}, {"", "Three"}, {"five@x", "Five"}}));
  EXPECT_EQ(m.ExtraHdrs, (TStringList{"A: 1", "C: 3"}));
  EXPECT_EQ(m.Attachments, (TStringList{"/srv/b.pdf"}));
}

TEST(QueueFiles, BodyFile) {
  using namespace std::string_literals;
  // CRLF, LF and CR each end a line. A break at the very end adds no empty line, and a last line
  // without one still counts. The s suffix keeps the whole length of the literal; a plain one
  // would stop at the NUL.
  struct Case {
    std::string body;
    TStringList lines;
  } cases[] = {
      {"one\r\ntwo\r\n", {"one", "two"}},
      {"one\r\ntwo", {"one", "two"}},
      {"one\ntwo\n", {"one", "two"}},
      {"one\rtwo", {"one", "two"}},
      {"one\r\ntwo\0three\r\n"s, {"one", "two\0three"s}},  // a NUL is carried
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.body));
    test::TempDir dir;
    TCustomMailer m;
    // The old line must be gone after every load, even when the body file is empty and there is
    // nothing to put in its place.
    m.BodyText = {"stale"};
    LoadFrom(m, WritePair(dir, "[Message]\r\n", c.body));
    EXPECT_EQ(m.BodyText, c.lines);
  }
  {
    // A body file written by a Windows producer in other letter case.
    test::TempDir dir;
    // On a file system that tells letter case apart this is a different name from msg1.tmp, so the
    // loader has to look beyond the exact spelling.
    test::WriteFile(dir / "msg1.TMP", "upper\r\n");
    test::WriteFile(dir / "msg1.ini", "[Message]\r\n");
    TCustomMailer m;
    LoadFrom(m, dir / "msg1.ini");
    EXPECT_EQ(m.BodyText, (TStringList{"upper"}));
  }
  {
    test::TempDir dir;
    // The control file does name a sender. FromAddress being empty after the failure therefore
    // shows that the body file is opened before any field is taken over.
    test::WriteFile(dir / "msg1.ini", "[Message]\r\nFromAddr=a@b\r\n");
    TCustomMailer m;
    m.SetQueueFileName(dir / "msg1.ini");
    try {
      m.LoadFromQueue();
      ADD_FAILURE() << "no error";
    } catch (const EFileError& e) {
      // The path follows the text directly, with no blank between them.
      EXPECT_EQ(e.Message(), "Unable to read message body" + dir / "msg1.tmp");
      EXPECT_STREQ(e.ClassName(), "EFileError");
    }
    EXPECT_EQ(m.FromAddress, "");  // nothing else was read
  }
}

// Looks only at the folder itself, not below it, and only for the extension in lower case, as
// SaveToQueue writes it.
bool HasControlFile(const test::TempDir& dir) {
  for (const auto& e : std::filesystem::directory_iterator(dir.Path())) {
    if (e.path().extension() == ".ini") return true;
  }
  return false;
}

// A default-made iterator marks the end, so the two are equal only when there is no first entry. A
// folder that does not exist throws instead of counting as empty.
bool IsEmpty(const std::string& folder) {
  return std::filesystem::directory_iterator(folder) == std::filesystem::directory_iterator();
}

// The reader hands back at most 1023 characters of a value: a longer one is
// refused naming its key, 1023 come back whole. Nothing is left behind.
TEST(QueueFiles, ValuesTheReaderWouldCutAreRefused) {
  test::TempDir dir;
  // Five parts of 200 characters and four slashes make 1004, and the temporary folder's path in
  // front has to carry the total past 1023. Splitting it keeps each part below the 255 bytes that
  // file systems commonly allow for one name.
  const std::string longPath = dir / std::string(200, 'd') + "/" + std::string(200, 'd') + "/" +
                               std::string(200, 'd') + "/" + std::string(200, 'd') + "/" + std::string(200, 'f');
  std::filesystem::create_directories(longPath.substr(0, longPath.rfind('/')));
  // The file must exist, or the save would be refused for a missing attachment and not for the
  // length of its path.
  test::WriteFile(longPath, "long way down");
  test::WriteFile(dir / "short.txt", "near");
  // The queue gets a folder of its own, so the attachment files beside it do not disturb the check
  // that nothing was left.
  const std::string queue = dir / "queue";
  std::filesystem::create_directory(queue);
  // The key in the message names the single entry at fault: short.txt passes as Attachments1, so
  // the long path is reported as Attachments2.
  struct Case {
    const char* name;
    std::function<void(TCustomMailer&)> set;
    const char* key;  // nullptr: accepted
  } cases[] = {
      {"1023 characters", [](TCustomMailer& m) { m.Subject = std::string(1023, 's'); }, nullptr},
      {"1024 characters", [](TCustomMailer& m) { m.Subject = std::string(1024, 's'); }, "SSV [Message, Subject]"},
      {"long attachment path",
       [&](TCustomMailer& m) { m.Attachments = {dir / "short.txt", longPath}; }, "STS [Message, Attachments2]"},
      {"long header line", [](TCustomMailer& m) { m.ExtraHdrs = {"X-Long: " + std::string(1100, 'h')}; },
       "STS [Message, ExtraHdrs1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TCustomMailer out;
    out.FromAddress = "a@b";
    out.QueueDir = queue;
    c.set(out);
    if (!c.key) {
      ASSERT_TRUE(out.SaveToQueue()) << out.LastResponse;
      TCustomMailer in;
      LoadFrom(in, out.SavedQueueFile());
      EXPECT_EQ(in.Subject, out.Subject);
      // All cases share the queue folder. Both files of the accepted pair have to go, or the
      // IsEmpty checks of the refused cases after it would fail.
      std::filesystem::remove(out.SavedQueueFile());
      std::filesystem::remove(ChangeFileExt(out.SavedQueueFile(), "tmp"));
      continue;
    }
    EXPECT_FALSE(out.SaveToQueue());
    EXPECT_EQ(out.LastResponse,
              std::string("Failure writing message to queue ") + c.key + " : the value is longer than 1023 characters");
    EXPECT_TRUE(IsEmpty(queue));
  }
}

// A missing attachment, or one that is not a file, is refused before
// anything is written.
TEST(QueueFiles, MissingAttachmentIsRefused) {
  test::TempDir dir;
  std::filesystem::create_directory(dir / "queue");
  // The second path does exist but is a folder, so checking for mere existence would not be
  // enough.
  for (const std::string& bad : {dir / "missing.txt", dir.Path()}) {
    SCOPED_TRACE(bad);
    TCustomMailer m;
    m.FromAddress = "a@b";
    m.QueueDir = dir / "queue";
    m.Attachments = {bad};
    EXPECT_FALSE(m.SaveToQueue());
    // Only the start is compared, because the system's reason after the colon differs between the
    // two paths.
    EXPECT_EQ(m.LastResponse.rfind("Cannot open file " + bad + ": ", 0), 0u) << m.LastResponse;
    EXPECT_TRUE(IsEmpty(dir / "queue"));
  }
}

TEST(QueueFiles, BodyWriteFailure) {
  test::TempDir dir;
  test::WriteFile(dir / "old.tmp", "x\r\n");
  test::WriteFile(dir / "old.ini", "[Message]\r\nFromAddr=a@b\r\n");
  // A new message: the text names no pair. A loaded one: the pair it came
  // from. Both name the folder at fault and the system's reason.
  for (const std::string& loaded : {std::string(), dir / "old.ini"}) {
    SCOPED_TRACE(loaded);
    TCustomMailer m;
    if (!loaded.empty()) LoadFrom(m, loaded);
    // The folder is never created, and SaveToQueue does not make it. It is set after loading, so
    // the loaded pair itself is still read from a folder that exists.
    m.QueueDir = dir / "missing";
    // Text from before must be replaced by the reason for this failure, not kept or added to.
    m.LastResponse = "earlier";
    EXPECT_FALSE(m.SaveToQueue());
    // For a new message the part in the middle is empty; for the loaded one the path of old.tmp
    // follows "body" with no blank.
    EXPECT_EQ(m.LastResponse, "Unable to save message body" + (loaded.empty() ? "" : dir / "old.tmp") +
                                  " - queue folder " + dir / "missing" + ": File not found (No such file or directory)");
    // Even a mailer loaded from a pair reports no saved file after a failure, so an empty path
    // tells the caller that nothing was queued.
    EXPECT_EQ(m.SavedQueueFile(), "");
  }
}

TEST(QueueFiles, DateAndMessageIdMadeOnceWhenQueued) {
  test::TempDir dir;
  TCustomMailer out;
  out.FromAddress = "ann@example.org";
  out.ToAddresses.Add("bob@example.org", "");
  out.ExtraHdrs = {"X-Job: 7"};
  // No DateTime and no Message-ID are set, so SaveToQueue has to make both. It writes them to the
  // pair only.
  const std::string ini = SaveIn(out, dir);
  // The producer's own fields stay as they were.
  EXPECT_EQ(out.DateTime, "");
  EXPECT_EQ(out.ExtraHdrs, (TStringList{"X-Job: 7"}));
  TCustomMailer in;
  LoadFrom(in, ini);
  EXPECT_THAT(in.DateTime, testing::MatchesRegex("[A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9:]{8} GMT"));
  // The made line comes after the producer's own, at index 1. The assertion guards the indexing
  // that follows.
  ASSERT_EQ(in.ExtraHdrs.Count(), 2);
  EXPECT_THAT(in.ExtraHdrs[1], testing::MatchesRegex("Message-ID: <[^<>@ ]+@[^<>@ ]+>"));
  // Every attempt built from the pair carries the same two lines.
  TmsMessage first, second;
  // A mailer that was never queued makes a new identifier in each build. Here it comes from the
  // loaded extra lines, so repeated attempts at delivery send the same message and not a new one.
  in.BuildMessage(first);
  in.BuildMessage(second);
  for (const char* name : {"Message-ID", "Date"}) {
    EXPECT_EQ(GetHeaderValue(first.Headers(), name), GetHeaderValue(second.Headers(), name)) << name;
    // Joins name and value again and looks for that exact line, which also checks the spelling of
    // the name and the single blank after the colon.
    EXPECT_EQ(first.Headers().IndexOf(std::string(name) + ": " + GetHeaderValue(first.Headers(), name)) >= 0, true);
  }
  EXPECT_EQ("Message-ID: " + GetHeaderValue(first.Headers(), "Message-ID"), in.ExtraHdrs[1]);
  // A second pair gets an identifier of its own.
  TCustomMailer again;
  // The producer kept no identifier from its first save, so saving it again makes another one.
  LoadFrom(again, SaveIn(out, dir));
  EXPECT_NE(again.ExtraHdrs[1], in.ExtraHdrs[1]);
}

TEST(QueueFiles, AttachmentsCheckedNotRead) {
  test::TempDir dir;
  TCustomMailer m;
  m.FromAddress = "ann@example.org";
  // The good entry comes first, so the check has to go through the whole list before anything is
  // written. It lies in the shared folder, which lets this one be tested for emptiness.
  m.Attachments = {Files() / "a.pdf", dir / "missing.pdf"};
  m.QueueDir = dir.Path();
  EXPECT_FALSE(m.SaveToQueue());
  EXPECT_EQ(m.LastResponse, "Cannot open file " + dir / "missing.pdf" + ": No such file or directory");
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path())) << "nothing queued";
  // The path is what goes into the queue; the file is read when sending.
  m.Attachments = {Files() / "a.pdf"};
  m.HtmlFile = Files() / "b.txt";
  TCustomMailer in;
  // The same mailer is saved after its refusal, so a failed save leaves it usable once the field
  // at fault is corrected.
  LoadFrom(in, SaveIn(m, dir));
  EXPECT_EQ(in.Attachments, m.Attachments);
  EXPECT_EQ(in.HtmlFile, m.HtmlFile);
}

TEST(QueueFiles, ValuesWithLineBreaksAreRefused) {
  // A line break in a value would add keys to the control file (a hidden
  // BCC recipient, say): the message is refused and no control file is left
  // for the service to pick up.
  const std::string injected = "x\r\nNBCC1=x\r\nABCC1=victim@example.org";
  // Between them the cases use CRLF, a lone LF and a lone CR, and each is refused. For lists the
  // message names the list without an entry number, unlike the refusal of a value that is too
  // long.
  struct Case {
    const char* field;
    const char* group;
    std::function<void(TCustomMailer&)> set;
  } cases[] = {
      {"RemoteHost", "SSV [Connection, RemoteHost]", [&](TCustomMailer& m) { m.RemoteHost = injected; }},
      {"Subject", "SSV [Message, Subject]", [&](TCustomMailer& m) { m.Subject = injected; }},
      {"TO name", "SAL [Message, TO]", [&](TCustomMailer& m) { m.ToAddresses.Add("b@c", injected); }},
      {"BCC address", "SAL [Message, BCC]", [&](TCustomMailer& m) { m.BCCAddresses.Add(injected, ""); }},
      {"ExtraHdrs", "STS [Message, ExtraHdrs]", [&](TCustomMailer& m) { m.ExtraHdrs = {"X-A: 1", "X-B: 2\nX-C: 3"}; }},
      {"Attachments", "STS [Message, Attachments]", [&](TCustomMailer& m) { m.Attachments = {m.QueueDir + "/a\rb"}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    test::TempDir dir;
    // The attachment has to exist under this odd name, so that the line break in its path is the
    // reason for the refusal and not a missing file.
    test::WriteFile(dir / "a\rb", "a file named so");
    TCustomMailer m;
    m.QueueDir = dir.Path();
    m.FromAddress = "a@b";
    c.set(m);
    EXPECT_FALSE(m.SaveToQueue());
    // The text ends in a blank because the place for the control file's path is empty for a mailer
    // that was not loaded from a pair.
    EXPECT_EQ(m.LastResponse, std::string("Failure writing message to queue ") + c.group + " ");
    EXPECT_FALSE(HasControlFile(dir));
    // The one entry left is the attachment written above; a body file that stayed behind would
    // make it two.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), std::filesystem::directory_iterator()), 1)
        << "the body file is removed again";
  }
  {
    // A mailer loaded from a pair names that pair's control file.
    test::TempDir dir;
    TCustomMailer m;
    LoadFrom(m, WritePair(dir, "[Message]\r\nFromAddr=a@b\r\n"));
    m.QueueDir = dir.Path();
    m.Subject = injected;
    EXPECT_FALSE(m.SaveToQueue());
    EXPECT_EQ(m.LastResponse, "Failure writing message to queue SSV [Message, Subject] " + dir / "msg1.ini");
  }
}

}  // namespace
}  // namespace tw
