// Addresses, attachments, header-line routines, address parsing and content
// types.
#include "message/MessageParts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "MessageFixture.h"
#include "base/Exception.h"
#include "message/Addresses.h"
#include "message/ContentTypes.h"
#include "platform/SettingsStore.h"

namespace tw {
namespace {

using test::MessageFixture;
using ::testing::ElementsAre;

TEST(AddressParse, Forms) {
  struct Case {
    const char* text;
    const char* name;
    const char* address;
  } cases[] = {
      {"\"John Doe\" <john@example.com>", "John Doe", "john@example.com"},
      {"Jane <\"jane@example.com\">", "Jane", "jane@example.com"},
      {"<bare@example.com>", "", "bare@example.com"},
      {"  plain@example.com ", "", "  plain@example.com "},  // kept exactly
      {"al@example.com (Al Smith)", "Al Smith", "al@example.com"},
      {"al@example.com (Al Smith) x", "Al Smith)", "al@example.com"},  // up to the last character
      {"al@example.com (", "", "al@example.com"},
      {"\" Spaced \" <s@x>", " Spaced ", "s@x"},  // blanks inside the quotes stay
      {"", "", ""},
  };
  for (const Case& c : cases) {
    TmsMailAddress a;
    a.SetName("old");
    ParseAddress(c.text, a);
    EXPECT_EQ(a.Name(), c.name) << c.text;
    EXPECT_EQ(a.Address(), c.address) << c.text;
  }
}

// The first text opens a bracket and never closes it; the second holds both brackets, but the
// closing one comes first. Having both characters is therefore not enough, the ">" has to follow
// the "<".
TEST(AddressParse, UnmatchedAngleLeavesAddressUnchanged) {
  for (const char* text : {"Name <a@x", "Name >a@x<"}) {
    TmsMailAddress a("keep@x", "Keep");
    try {
      ParseAddress(text, a);
      FAIL() << text;
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "Unable to parse email address");
      // The handler would also catch a derived class, so the class name is compared to pin the
      // error to Exception itself.
      EXPECT_STREQ(e.ClassName(), "Exception");
    }
    // Name and address must both survive the failure, so the parser may store neither before it
    // knows that the brackets match.
    EXPECT_EQ(a.Address(), "keep@x");
    EXPECT_EQ(a.Name(), "Keep");
  }
}

TEST(AddressParse, ResultsAreCutTo255) {
  TmsMailAddress a;
  // The "<" stands at index 301, past the limit of 255. The text must be split first and each half
  // cut afterwards; cutting the whole input first would lose the address.
  ParseAddress(std::string(300, 'n') + " <" + std::string(300, 'a') + ">", a);
  EXPECT_EQ(a.Name(), std::string(255, 'n'));
  EXPECT_EQ(a.Address(), std::string(255, 'a'));
}

TEST(StripQuotesTest, Cases) {
  // Outer blanks go before the quotes, otherwise the quotes would not be at the ends. The runs
  // need not match: two quotes in front and one behind are all removed, while blanks inside them
  // (next case) and a quote in mid-word (last case) stay.
  EXPECT_EQ(StripQuotes("  \"\"abc\"  "), "abc");
  EXPECT_EQ(StripQuotes("\" a \""), " a ");
  EXPECT_EQ(StripQuotes("\"\"\""), "");
  EXPECT_EQ(StripQuotes("a\"b"), "a\"b");
}

TEST(AddressListTest, AddOwnsCutsAndCopiesDeep) {
  TmsAddressList list;
  list.Add("a@x", std::string(300, 'N'));
  list.AddItem(std::make_unique<TmsMailAddress>("b@x", "B"));
  // The same address again is a third entry: the list does not merge duplicates, so callers may
  // rely on count and order.
  list.Add("a@x", "dup");
  ASSERT_EQ(list.Count(), 3);
  EXPECT_EQ(list.Items(0).Name(), std::string(255, 'N'));
  EXPECT_EQ(list.Items(1).Address(), "b@x");

  TmsAddressList copy;
  // An entry already in the target shows that Assign replaces: the count afterwards is 3, not 4.
  copy.Add("gone@x", "");
  copy.Assign(list);
  ASSERT_EQ(copy.Count(), 3);
  EXPECT_NE(&copy.Items(1), &list.Items(1));
  // Changing the source after the copy proves that the two lists share no items; the differing
  // pointers above show the same for the objects themselves.
  list.Items(1).SetAddress("changed@x");
  EXPECT_EQ(copy.Items(1).Address(), "b@x");

  try {
    // Index 3 equals the count, the first position past the end, so this catches a bounds check
    // that is off by one. The message carries the index asked for.
    list.Items(3);
    FAIL();
  } catch (const EListError& e) {
    EXPECT_STREQ(e.what(), "List index out of bounds (3)");
  }
  EXPECT_THROW(list.Items(-1), EListError);
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
}

// Gives these tests their own suite name while each still gets the registry file and MIME table
// that MessageFixture::SetUp writes.
class ContentTypes : public MessageFixture {};

TEST_F(ContentTypes, RegistryThenTableThenOctetStream) {
  struct Case {
    const char* file;
    const char* type;
  } cases[] = {
      {"/data/page.htm", "TEXT/HTML"},  // registry, case kept
      {"C:\\docs\\report.pdf", "application/pdf"},
      {"photo.PNG", "image/x-registry-png"},     // registry before the table
      {"a.twx", "application/x-tarnwick-test"},  // table, case-insensitive
      {"a.TWT", "application/x-tarnwick-test"},
      {"a.nul", "text/x-nul"},  // empty registry value falls through
      {"noext", "application/octet-stream"},
      {"dir.d/noext", "application/octet-stream"},
      {"a.unknown", "application/octet-stream"},
      {"trailing.", "application/octet-stream"},
  };
  // In "dir.d/noext" the dot belongs to the folder, so only the part after the last separator may
  // be searched for an extension. "trailing." has a dot with nothing behind it and counts as
  // having none.
  for (const Case& c : cases) EXPECT_EQ(ContentTypeFromFile(c.file), c.type) << c.file;
}

TEST_F(ContentTypes, MissingStoreAndTable) {
  // Replaces the paths set by SetUp with files that do not exist; TearDown unsets both variables
  // afterwards. The fixture's registry knows .pdf, so the generic type below shows that a missing
  // store counts as empty and is no error.
  setenv("TARNWICK_REGISTRY", (dir_ / "none.reg").c_str(), 1);
  setenv("TARNWICK_MIME_TYPES", (dir_ / "none.types").c_str(), 1);
  EXPECT_EQ(ContentTypeFromFile("x.pdf"), "application/octet-stream");
}

TEST_F(ContentTypes, NonStringValueIsARegistryError) {
  try {
    // The fixture stores a dword for .bad. Unlike the empty string of .nul, which falls through to
    // the table, a value of the wrong type has to stop the lookup.
    ContentTypeFromFile("x.bad");
    FAIL();
  } catch (const ERegistryException& e) {
    EXPECT_STREQ(e.what(), "Invalid data type for 'Content Type'");
  }
}

TEST_F(ContentTypes, FileNameDerivesTypeAndEncoding) {
  struct Case {
    const char* file;
    const char* type;
    uint8_t encoding;
  } cases[] = {
      {"index.htm", "TEXT/HTML", kTransferQuotedPrintable},    {"notes.txt", "text/plain", kTransferQuotedPrintable},
      {"mail.eml", "message/rfc822", kTransfer7Bit},           {"doc.pdf", "application/pdf", kTransferBase64},
      {"README", "application/octet-stream", kTransferBase64},
  };
  // The encoding follows from the type just found: text goes as quoted-printable, message/rfc822
  // as 7bit, and the PDF and the unknown type as base64. "TEXT/HTML" comes from the registry in
  // capitals, so that comparison must ignore case.
  for (const Case& c : cases) {
    TmsAttItem item;
    item.SetFileName(c.file);
    EXPECT_EQ(item.ContentType(), c.type) << c.file;
    EXPECT_EQ(item.TransferEncoding(), c.encoding) << c.file;
  }
  // An empty name derives nothing.
  TmsAttItem item;
  item.SetFileName("a.txt");
  // Clearing the name leaves the type and encoding derived from "a.txt" in place, as the checks
  // below show.
  item.SetFileName("");
  EXPECT_EQ(item.FileName(), "");
  EXPECT_EQ(item.ContentType(), "text/plain");
  EXPECT_EQ(item.TransferEncoding(), kTransferQuotedPrintable);
}

TEST_F(ContentTypes, AddFileReadsNothingAndFailsCleanly) {
  // The length is given because the data starts with a zero byte; without it the string would end
  // there and be empty.
  std::string bytes("\x00\x01\xff data", 8);
  std::string path = MakeFile("blob.pdf", bytes);
  TmsAttList list;
  TmsAttItem& item = list.AddFile(path);
  // The file is read while the message is written, not when it is added.
  EXPECT_EQ(item.Data().Data(), "");
  EXPECT_EQ(item.SourceFile(), path);
  EXPECT_EQ(item.FileName(), path);
  EXPECT_EQ(item.ShownFileName(), "blob.pdf");
  EXPECT_EQ(item.TransferEncoding(), kTransferBase64);
  // A buffer of 3 bytes makes the 8 bytes of the file take several reads, so the reader must keep
  // its position between calls. A result of 0 marks the end.
  auto readAll = [](const TmsAttItem& it) {
    TAttachmentReader in(it);
    std::string got;
    char buf[3];
    for (size_t n; (n = in.Read(buf, sizeof buf)) > 0;) got.append(buf, n);
    return got;
  };
  EXPECT_EQ(readAll(item), bytes);

  std::string missing = dir_ / "missing.txt";
  try {
    list.AddFile(missing);
    FAIL();
  } catch (const EAttachmentError& e) {
    EXPECT_EQ(e.Message(), "Cannot open file " + missing + ": No such file or directory");
  }
  // The failed AddFile must leave no half-made item behind, so the count still covers only the
  // first file.
  EXPECT_EQ(list.Count(), 1);

  // Assign copies the source, and the name without deriving anything.
  item.SetContentType("application/x-own");
  TmsAttList copy;
  copy.Assign(list);
  ASSERT_EQ(copy.Count(), 1);
  EXPECT_EQ(readAll(copy.Items(0)), bytes);
  // Setting the name through SetFileName would derive application/pdf from "blob.pdf" again and
  // overwrite the type set above.
  EXPECT_EQ(copy.Items(0).ContentType(), "application/x-own");

  // A file that cannot be read any more fails the read, naming it.
  if (::geteuid() != 0) {
    ::chmod(path.c_str(), 0);
    // Root can read a file whatever its mode, hence the check of the user id. Constructing the
    // reader is enough to throw, before any Read.
    EXPECT_THROW(TAttachmentReader{item}, EAttachmentError);
  }
}

TEST(ShownName, AfterLastSeparator) {
  TmsAttItem item;
  // Both kinds of separator occur here, and whichever comes last decides: cutting at the backslash
  // alone would give "box/name.bin".
  item.SetFileName("C:\\in\\box/name.bin");
  EXPECT_EQ(item.ShownFileName(), "name.bin");
  item.SetFileName(std::string(300, 'f'));
  EXPECT_EQ(item.FileName().size(), 255u);
}

TEST(HeaderValue, LookupRules) {
  TStringList h{"Received: from x", "SUBJECT: Hello",  "Subject-Line: not this",
                "X-Tight:value",    "Comments: first", "\tsecond  ",
                " third",           "Next: n"};
  EXPECT_EQ(GetHeaderValue(h, "subject"), "Hello");
  EXPECT_EQ(GetHeaderValue(h, "Subject:"), "Hello");
  EXPECT_EQ(GetHeaderValue(h, "X-Tight"), "alue");  // the character after the colon goes
  // Continuation lines are trimmed and joined with one blank: "first", "\tsecond  " and " third"
  // give "first second third". "Next: n" starts without a blank and ends the value.
  EXPECT_EQ(GetHeaderValue(h, "Comments"), "first second third");
  EXPECT_EQ(GetHeaderValue(h, "Missing"), "");
  EXPECT_EQ(GetHeaderValue(TStringList{}, "Subject"), "");
  // Here the longer name stands alone. In the list above, "SUBJECT" comes first and would hide a
  // lookup that accepts a mere prefix.
  TStringList nameOnly{"Subject-Line: x"};
  EXPECT_EQ(GetHeaderValue(nameOnly, "Subject"), "");
}

TEST(HeaderValue, DecodesAndCutsExceptContentTypeAndUidl) {
  std::string longValue(300, 'v');
  TStringList h{"Subject: =?iso-8859-1?Q?Caf=E9_au_lait?=", "X-Long: " + longValue,
                "Content-Type: multipart/mixed; boundary=\"=?x?Q?y?=\"; " + longValue,
                "X-UIDL: =?a?B?QQ==?= " + longValue};
  EXPECT_EQ(GetHeaderValue(h, "Subject"), "Caf\xe9 au lait");
  EXPECT_EQ(GetHeaderValue(h, "X-Long"), std::string(255, 'v'));
  // "Content-Type: " is 14 characters long and "X-UIDL: " 8, so the expected values are the raw
  // rest of each line. Decoding would alter the boundary, which looks like an encoded word, and a
  // cut at 255 would lose part of the 300 letters.
  EXPECT_EQ(GetHeaderValue(h, "content-type"), h[2].substr(14));
  EXPECT_EQ(GetHeaderValue(h, "X-UIDL"), h[3].substr(8));
}

TEST(HeaderAddresses, SplittingRules) {
  TStringList h{"To: \"Doe, John\" <john@x>, jane@x", "Subject: s", "TO: third@x,", "   fourth@x ,, fifth@x", "Cc: c@x",
                "to: =?us-ascii?Q?Sixth_Person?="};
  TStringList out{"stale"};
  // Lines with the same name are gathered in order, passing over Subject and Cc. A comma inside
  // quotes does not split, the comma ending "third@x," adds no empty entry before the
  // continuation, but ",," does yield one. The old content of the list goes first.
  GetHeaderAddresses(h, "TO", out);
  EXPECT_THAT(out.Lines(),
              ElementsAre("\"Doe, John\" <john@x>", "jane@x", "third@x", "fourth@x", "", "fifth@x", "Sixth Person"));
  GetHeaderAddresses(h, "Bcc", out);
  EXPECT_TRUE(out.Empty());
  // A real 0xFF byte in a name is kept as it is.
  TStringList latin{"To: \"M\xfcller, \xff\" <m@x>"};
  GetHeaderAddresses(latin, "To", out);
  EXPECT_THAT(out.Lines(), ElementsAre("\"M\xfcller, \xff\" <m@x>"));
  // A matching line without a colon ends the scan.
  TStringList broken{"To a@x", "To: b@x"};
  GetHeaderAddresses(broken, "To", out);
  EXPECT_TRUE(out.Empty());
}

TEST(HeaderDelete, FirstOnlyWithContinuations) {
  TStringList h{"Subject: one", "\tcontinued", " again", "Keep: k", "subject: two"};
  // The two folded lines belong to the first Subject and go with it; left behind, they would
  // become part of whichever header came before. The second Subject stays.
  DeleteHeader(h, "SUBJECT");
  EXPECT_THAT(h.Lines(), ElementsAre("Keep: k", "subject: two"));
  DeleteHeader(h, "Missing");
  EXPECT_EQ(h.Count(), 2);
  TStringList empty;
  DeleteHeader(empty, "x");
  EXPECT_TRUE(empty.Empty());
}

TEST(HeaderDelete, XHeadersEverywhereIncludingLast) {
  TStringList h{"X-Mailer: m", " folded", "Keep: 1", "x-lower: y", "Keep: 2", "X-Last: z", "\tz2"};
  // The last header and its folded line end the list, so removal must stop at the end of the list
  // as well as at the next header. Of seven lines, two remain.
  DeleteXHeaders(h);
  EXPECT_THAT(h.Lines(), ElementsAre("Keep: 1", "Keep: 2"));
}

}  // namespace
}  // namespace tw
