/*
 * Checks a registry that is kept in a text file of the kind regedit exports. Tests write a file,
 * change it through a TRegistry on that path, and judge the outcome by reading values back, often
 * with a second object, and by comparing the file's bytes. Each change reaches the file during the
 * call itself, so there is no separate save step. A file that does not exist reads as an empty
 * store and is made by the first write.
 */
#include "platform/SettingsStore.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "support/TempDir.h"

namespace tw {

namespace {

// "C:\\Tarnwick\\tarnwick.exe" as regedit writes a REG_EXPAND_SZ in version 5
// files: UTF-16LE bytes, folded over two lines.
const char* kExport =
    "Windows Registry Editor Version 5.00\r\n"
    "\r\n"
    "; exported on Windows\r\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Fenholt\\Kestra]\r\n"
    "\"QuePath\"=\"C:\\\\Mail\\\\Queue \\\"A\\\"\"\r\n"
    "\"Threads\"=dword:0000000a\r\n"
    "\"EventLogging\"=\"Both\"\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Tarnwick]\r\n"
    "\"EventMessageFile\"=hex(2):43,00,3a,00,5c,00,54,00,61,00,72,00,6e,00,77,00,69,00,\\\r\n"
    "  63,00,6b,00,5c,00,74,00,2e,00,65,00,78,00,65,00,00,00\r\n"
    "\"TypesSupported\"=dword:00000007\r\n"
    "\"Blob\"=hex:01,02,ff\r\n"
    "\r\n"
    "[HKEY_CLASSES_ROOT\\.txt]\r\n"
    "@=\"txtfile\"\r\n"
    "\"Content Type\"=\"text/plain\"\r\n";

// The trailing backslash is deliberate variety: other lookups name the same key without one, and
// both forms have to find it.
const char* kSettingsKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Fenholt\\Kestra\\";
const char* kSourceKey = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Tarnwick";

// Encodes ASCII text as UTF-16LE: the byte order mark, then each character followed by a zero
// byte. Other characters would come out wrong. Callers that want a fragment without the mark cut
// off the first 2 bytes.
std::string Utf16(const std::string& s) {
  std::string out = "\xFF\xFE";
  for (char c : s) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

// The names are sorted because directory_iterator promises no order. The list shows whether a
// write left a temporary or lock file beside the store.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

TEST(Registry, ReadsRegeditExportsInBothEncodings) {
  test::TempDir dir;
  for (const std::string& bytes : {std::string(kExport), Utf16(kExport)}) {
    test::WriteFile(dir / "r.reg", bytes);
    TRegistry reg(dir / "r.reg");
    // Key and value are spelled in another letter case than in the file, since lookups have to
    // ignore case.
    auto que = reg.ReadValue("hkey_local_machine\\software\\fenholt\\kestra", "QUEPATH");
    ASSERT_TRUE(que);
    EXPECT_EQ(que->type, kRegSz);
    EXPECT_EQ(que->text, "C:\\Mail\\Queue \"A\"");
    EXPECT_EQ(reg.ReadValue(kSettingsKey, "Threads")->dword, 10u);
    auto file = reg.ReadValue(kSourceKey, "EventMessageFile");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->type, kRegExpandSz);
    // The backslash at the line end joins the two rows of bytes into one value, and the closing
    // zero pair is a terminator that is not part of the text.
    EXPECT_EQ(file->text, "C:\\Tarnwick\\t.exe");
    // Binary data is returned through text as well, as raw bytes and not as hex digits.
    EXPECT_EQ(reg.ReadValue(kSourceKey, "Blob")->text, "\x01\x02\xff");
    // An empty name asks for the key's default value, which the file writes as @.
    EXPECT_EQ(reg.ReadValue("HKEY_CLASSES_ROOT\\.TXT", "")->text, "txtfile");
    EXPECT_EQ(reg.ReadValue("HKEY_CLASSES_ROOT\\.txt", "Content Type")->text, "text/plain");
    EXPECT_FALSE(reg.ReadValue(kSettingsKey, "MaxMsgRetries"));
    // Fenholt has no section of its own in the file; it exists because Kestra lies below it.
    EXPECT_TRUE(reg.KeyExists("HKEY_LOCAL_MACHINE\\SOFTWARE\\Fenholt"));
    EXPECT_FALSE(reg.KeyExists("HKEY_LOCAL_MACHINE\\SOFTWARE\\Other"));
  }
}

TEST(Registry, Regedit4ExpandStringIsSingleBytes) {
  test::TempDir dir;
  test::WriteFile(dir / "r.reg", "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\K]\n\"P\"=hex(2):2f,62,69,6e,00\n");
  TRegistry reg(dir / "r.reg");
  // Under this header hex(2) holds one byte a character: 2f 62 69 6e 00 is /bin and its
  // terminator. Read as in version 5 files, the bytes would be taken in pairs.
  EXPECT_EQ(reg.ReadValue("HKEY_LOCAL_MACHINE\\K", "P")->text, "/bin");
  reg.WriteDWord("HKEY_LOCAL_MACHINE\\K", "N", 1);
  EXPECT_EQ(TRegistry(dir / "r.reg").ReadValue("HKEY_LOCAL_MACHINE\\K", "P")->text, "/bin");
  // The write has to keep the old header, because under a version 5 one the untouched bytes of P
  // would be read as UTF-16.
  EXPECT_EQ(test::ReadFile(dir / "r.reg").rfind("REGEDIT4", 0), 0u);
}

TEST(Registry, WritesKeepEveryOtherKeyAndValue) {
  test::TempDir dir;
  test::WriteFile(dir / "r.reg", kExport);
  TRegistry reg(dir / "r.reg");
  reg.WriteString(kSettingsKey, "QuePath", "/var/spool/tarnwick");
  reg.WriteExpandString("HKEY_LOCAL_MACHINE\\SOFTWARE\\New\\Key", "Path", "C:\\x");
  EXPECT_TRUE(reg.DeleteValue(kSettingsKey, "eventlogging"));
  EXPECT_FALSE(reg.DeleteValue(kSettingsKey, "eventlogging"));

  // A new object reads the file again, so these checks cover what was stored and not what reg may
  // hold in memory.
  TRegistry again(dir / "r.reg");
  EXPECT_EQ(again.ReadValue(kSettingsKey, "QuePath")->text, "/var/spool/tarnwick");
  EXPECT_EQ(again.ReadValue(kSettingsKey, "Threads")->dword, 10u);
  EXPECT_FALSE(again.ReadValue(kSettingsKey, "EventLogging"));
  EXPECT_EQ(again.ReadValue(kSourceKey, "EventMessageFile")->text, "C:\\Tarnwick\\t.exe");
  EXPECT_EQ(again.ReadValue(kSourceKey, "Blob")->text, "\x01\x02\xff");
  EXPECT_EQ(again.ReadValue("HKEY_LOCAL_MACHINE\\SOFTWARE\\New\\Key", "Path")->type, kRegExpandSz);
  EXPECT_EQ(again.ReadValue("HKEY_CLASSES_ROOT\\.txt", "Content Type")->text, "text/plain");
  // The administrator's note stays where it stood, before its key.
  std::string text = test::ReadFile(dir / "r.reg");
  size_t note = text.find("; exported on Windows\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Fenholt\\Kestra]");
  EXPECT_NE(note, std::string::npos) << text;
}

// Files written by hand or by regedit: a write changes only its own lines,
// new lines take the file's line ends and encoding, deleting what was added
// gives the file back byte for byte (a last line end apart), and nothing is left beside it.
TEST(Registry, WritesChangeOnlyTheirOwnLines) {
  const std::string handLf =
      "Windows Registry Editor Version 5.00\n"
      "\n"
      "; queue settings\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Fenholt\\Kestra]\n"
      "\"QuePath\"=\"/var/spool/tarnwick\"\n"
      "\n"
      "\n"
      "; threads: more than 16 are cut\n"
      "\"Threads\"=dword:00000004\n"
      "; end of file\n";
  struct Case {
    const char* what;
    std::string before;
    std::string afterAdd;  // after QuePath replaced and a new key with one value
  } cases[] = {
      {"LF with comments and blank lines", handLf,
       "Windows Registry Editor Version 5.00\n\n; queue settings\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Fenholt\\Kestra]\n"
       "\"QuePath\"=\"/srv/q\"\n\n\n; threads: more than 16 are cut\n\"Threads\"=dword:00000004\n; end of file\n"
       "\n[HKEY_LOCAL_MACHINE\\K]\n\"v\"=\"x\"\n"},
      {"CR LF without a last line end",
       "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Fenholt\\Kestra]\r\n\"QuePath\"=\"a\"",
       "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Fenholt\\Kestra]\r\n\"QuePath\"=\"/srv/q\"\r\n"
       "\r\n[HKEY_LOCAL_MACHINE\\K]\r\n\"v\"=\"x\"\r\n"},
      {"UTF-16 as regedit writes it", Utf16(std::string(kExport).substr(0, 150)), ""},
  };
  cases[2].afterAdd = Utf16(std::string(kExport).substr(0, 150));
  {
    std::string& u = cases[2].afterAdd;
    // The byte order mark may stand at the head of the file alone, so substr(2) removes it from
    // each fragment before it is searched for or added.
    std::string from = Utf16("\"QuePath\"=\"C:\\\\Mail\\\\Queue \\\"A\\\"\"").substr(2);
    u.replace(u.find(from), from.size(), Utf16("\"QuePath\"=\"/srv/q\"").substr(2));
    // The 150 characters end inside the Threads line, after its first 6 characters. The first line
    // end here closes that torn line, which must itself survive, and the second is the blank line
    // before the new key.
    u += Utf16("\r\n\r\n[HKEY_LOCAL_MACHINE\\K]\r\n\"v\"=\"x\"\r\n").substr(2);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    test::WriteFile(dir / "r.reg", c.before);
    TRegistry reg(dir / "r.reg");
    reg.WriteString("HKEY_LOCAL_MACHINE\\K", "v", "x");
    // The blank line that was added before the key has to go with it, or the bytes compared next
    // would not match.
    EXPECT_TRUE(reg.DeleteKey("HKEY_LOCAL_MACHINE\\K"));
    // A last line without a line end has had to get one.
    std::string back = test::ReadFile(dir / "r.reg");
    EXPECT_EQ(back.substr(0, c.before.size()), c.before);
    // What may remain is a single line end in the file's own encoding, 2 bytes for CR LF or 4 in
    // UTF-16. The length is given because the literal contains zero bytes.
    EXPECT_TRUE(back.size() == c.before.size() || back.substr(c.before.size()) == "\r\n" ||
                back.substr(c.before.size()) == std::string("\r\0\n\0", 4));
    reg.WriteString(kSettingsKey, "QuePath", "/srv/q");
    reg.WriteString("HKEY_LOCAL_MACHINE\\K", "v", "x");
    EXPECT_EQ(test::ReadFile(dir / "r.reg"), c.afterAdd);
    EXPECT_EQ(reg.ReadValue(kSettingsKey, "QuePath")->text, "/srv/q");
    EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"r.reg"});
  }
  // A value that is deleted takes only its own line.
  test::TempDir dir;
  test::WriteFile(dir / "r.reg", handLf);
  TRegistry reg(dir / "r.reg");
  EXPECT_TRUE(reg.DeleteValue(kSettingsKey, "threads"));
  std::string expected = handLf;
  // Just the value's line is cut from the expected text; the comment above it stays, although it
  // speaks of the deleted value.
  expected.erase(expected.find("\"Threads\""), std::string("\"Threads\"=dword:00000004\n").size());
  EXPECT_EQ(test::ReadFile(dir / "r.reg"), expected);
}

TEST(Registry, DeleteKeyTakesSubkeysAndMissingStoreIsEmpty) {
  test::TempDir dir;
  // Neither folder on this path exists, so the first write has to create them along with the file.
  TRegistry reg(dir / "sub/dir/r.reg");
  EXPECT_FALSE(reg.KeyExists(kSourceKey));
  EXPECT_FALSE(reg.DeleteKey(kSourceKey));
  EXPECT_FALSE(reg.DeleteValue(kSourceKey, "TypesSupported"));
  EXPECT_FALSE(test::FileExists(dir / "sub/dir/r.reg"));  // deleting made no file
  reg.WriteDWord(kSourceKey, "TypesSupported", 7);
  reg.WriteString(std::string(kSourceKey) + "\\Child", "x", "y");
  reg.WriteString(std::string(kSourceKey) + "Other", "x", "y");  // a sibling sharing the prefix
  // Subkeys are listed by their bare name, and the key ending in Other is a sibling that must not
  // appear.
  EXPECT_EQ(reg.SubKeys(kSourceKey), std::vector<std::string>{"Child"});
  EXPECT_TRUE(reg.DeleteKey(kSourceKey));
  EXPECT_FALSE(reg.KeyExists(kSourceKey));
  EXPECT_FALSE(reg.KeyExists(std::string(kSourceKey) + "\\Child"));
  EXPECT_TRUE(reg.KeyExists(std::string(kSourceKey) + "Other"));
}

TEST(Registry, ConcurrentWritersLoseNothing) {
  test::TempDir dir;
  std::vector<std::thread> writers;
  writers.reserve(4);
  // Each thread has its own TRegistry, so the file is all they share. The names t * 10 + i run
  // from v0 to v39 without overlap; a writer that put back a stale copy of the file would leave
  // fewer than 40.
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&, t] {
      TRegistry reg(dir / "r.reg");
      for (int i = 0; i < 10; ++i) reg.WriteDWord("HKEY_LOCAL_MACHINE\\K", "v" + std::to_string(t * 10 + i), i);
    });
  for (auto& w : writers) w.join();
  EXPECT_EQ(TRegistry(dir / "r.reg").ValueNames("HKEY_LOCAL_MACHINE\\K").size(), 40u);
}

TEST(Registry, UnwritableFolderRaises) {
  // Nobody, root included, can create a folder under /proc, so the write fails under any account.
  // Constructing the object raises nothing; the exception belongs to the write.
  TRegistry reg("/proc/tarnwick/r.reg");
  EXPECT_THROW(reg.WriteDWord("HKEY_LOCAL_MACHINE\\K", "v", 1), ERegistryException);
}

}  // namespace tw
