/*
 * Implements the decode command: parses the arguments, runs the decoder over a file or standard
 * input, and prints the result as text or as one JSON object. Decoding fills a message and an
 * output object; a Report built from both afterwards holds the texts as UTF-8 and points at the
 * decoded parts, and the two printers read from it. The file-name and folder helpers below turn
 * names into plain file names and create files without replacing existing ones.
 */
#include "decoder/DecodeCommand.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <istream>
#include <ostream>

#include "base/Exception.h"
#include "base/Format.h"
#include "base/Streams.h"
#include "base/StringUtils.h"
#include "base/UniqueFd.h"
#include "decoder/Charsets.h"
#include "decoder/ExtractOutput.h"
#include "decoder/MimeDecoder.h"
#include "message/Message.h"
#include "platform/Files.h"

namespace tw {

namespace {

constexpr const char* kUsage = "usage: tarnwick-decode [--json] [--extract DIR] FILE|-";
constexpr const char* kHelp =
    "Reads a stored message (FILE, or - for standard input) and reports its\n"
    "headers, body text (as UTF-8), alternative body and attachments.\n"
    "\n"
    "  --json         the report as one JSON object\n"
    "  --extract DIR  also save every attachment the report lists into DIR\n"
    "                 (an existing name gets -1, -2, ... before its extension)\n"
    "  --help         show this help and exit\n"
    "  --version      show the version and exit\n"
    "\n"
    "Exit status: 0 on success, 1 when the message could not be read or an\n"
    "attachment not saved (the reason goes to standard error), 2 for a usage error.\n";
constexpr size_t kNameMax = 200;  // leaves room for a number within NAME_MAX
// Names tried for one attachment before extraction gives up.
constexpr int kMaxNameTries = 10000;

// Any value other than ptLow and ptHigh is reported as normal.
const char* PriorityWord(TPriority p) { return p == ptLow ? "low" : p == ptHigh ? "high" : "normal"; }

// What the report shows, every text as UTF-8: header fields decoded in
// their charsets, the body in its charset (its lines come from the output's
// spool when printed), the alternative body apart from the attachments.
struct Report {
  TmsMessage names;  // the address headers read again with UTF-8 names
  std::string subject, date, messageId;
  // The message's own type, as its Content-Type field names it (RFC 2045:
  // text/plain without one); the type derived from the decoded parts would
  // call alternative, signed and encrypted messages mixed.
  std::string contentType;
  // Points into output.Parts(), as do the attachments below: the output must outlive the report,
  // and its parts must not change while the report is in use.
  const TDecodedPart* alternative = nullptr;
  std::vector<const TDecodedPart*> attachments;

  Report(TmsMessage& m, const TExtractOutput& output) {
    TStringList lines;
    for (const std::string& line : m.Headers()) {
      const bool address =
          StartsText("From:", line) || StartsText("To:", line) || StartsText("CC:", line) || StartsText("BCC:", line);
      // Address lines keep their encoded words, rewritten as UTF-8, because ReadHeaders still has
      // to split them into names and addresses; other lines need only be valid UTF-8.
      lines.Add(address ? AddressHeaderToUtf8(line) : ValidUtf8(line));
    }
    try {
      names.ReadHeaders(lines);
    } catch (const Exception&) {
      // Drops whatever the failed attempt has already stored before the headers are read again in
      // their original form.
      names.Clear();
      names.ReadHeaders(m.Headers());
    }
    subject = HeaderToUtf8(RawHeaderValue(m.Headers(), "Subject"));
    date = HeaderToUtf8(RawHeaderValue(m.Headers(), "Date"));
    messageId = HeaderToUtf8(RawHeaderValue(m.Headers(), "Message-ID"));
    contentType = LowerCase(GetMimeType(RawHeaderValue(m.Headers(), "Content-Type")));
    if (contentType.empty()) contentType = "text/plain";
    for (const TDecodedPart& a : output.Parts()) {
      if (a.alternative) {
        // The first alternative part is the one reported; further ones are left out of the
        // attachments too.
        if (!alternative) alternative = &a;
      } else {
        attachments.push_back(&a);
      }
    }
  }
};

std::string AddressText(const TmsMailAddress& a) {
  std::string name = ValidUtf8(a.Name());
  // A nameless address prints as "<a@b>", without a leading blank.
  return name.empty() ? "<" + a.Address() + ">" : name + " <" + a.Address() + ">";
}

std::string JsonAddress(const TmsMailAddress& a) {
  // JsonString replaces malformed bytes itself, so the name needs no ValidUtf8 here as it does in
  // AddressText.
  return "{\"name\":" + JsonString(a.Name()) + ",\"address\":" + JsonString(a.Address()) + "}";
}

std::string JsonAddressList(const TmsAddressList& list) {
  std::string s = "[";
  for (int i = 0; i < list.Count(); ++i) s += (i ? "," : "") + JsonAddress(list.Items(i));
  return s + "]";
}

void PrintText(TmsMessage& m, const Report& r, TSpooledBody& body, std::ostream& out) {
  out << "From: " << AddressText(r.names.Sender()) << "\n";
  // Pointers to the lists of `r.names`, so nothing is copied; an empty list prints no line at all.
  const std::pair<const char*, const TmsAddressList*> lists[] = {
      {"To", &r.names.Recipients()}, {"CC", &r.names.CC()}, {"BCC", &r.names.BCC()}};
  for (const auto& [label, list] : lists)
    for (int i = 0; i < list->Count(); ++i) out << label << ": " << AddressText(list->Items(i)) << "\n";
  out << "Subject: " << r.subject << "\n";
  out << "Date: " << r.date << "\n";
  out << "Message-ID: " << r.messageId << "\n";
  out << "Priority: " << PriorityWord(m.Priority()) << "\n";
  out << "Content-Type: " << r.contentType << "\n";
  out << "Body: " << body.Count() << " lines\n";
  // Each line is converted by itself as the spool hands it out, so the whole body is never built
  // up as one string.
  body.ForEach([&](std::string_view line) { out << ToUtf8(line, m.CustomCharSet()) << "\n"; });
  if (r.alternative) out << "Alternative: " << r.alternative->contentType << "\t" << r.alternative->size << " bytes\n";
  out << "Attachments: " << r.attachments.size() << "\n";
  for (const TDecodedPart* a : r.attachments)
    out << ValidUtf8(a->fileName) << "\t" << a->contentType << "\t" << TransferEncodingWord(a->transferEncoding) << "\t"
        << a->size << " bytes\n";
}

void PrintJson(TmsMessage& m, const Report& r, TSpooledBody& body, std::ostream& out) {
  std::string s = "{\"from\":" + JsonAddress(r.names.Sender());
  s += ",\"to\":" + JsonAddressList(r.names.Recipients());
  s += ",\"cc\":" + JsonAddressList(r.names.CC());
  s += ",\"bcc\":" + JsonAddressList(r.names.BCC());
  s += ",\"subject\":" + JsonString(r.subject);
  s += ",\"date\":" + JsonString(r.date);
  s += ",\"message_id\":" + JsonString(r.messageId);
  s += ",\"priority\":\"" + std::string(PriorityWord(m.Priority())) + "\"";
  s += ",\"content_type\":" + JsonString(r.contentType);
  s += ",\"body\":[";
  // The opening must be written before ForEach starts, since the body lines go straight to the
  // stream and not into `s`.
  out << s;
  // The body goes out line by line: it may be larger than memory should hold.
  bool first = true;
  body.ForEach([&](std::string_view line) {
    if (!first) out << ",";
    first = false;
    out << JsonString(ToUtf8(line, m.CustomCharSet()));
  });
  // `s` starts afresh with the bracket that closes the body array; the text before the body has
  // been written already.
  s = "],\"alternative\":";
  if (r.alternative)
    s += "{\"content_type\":" + JsonString(r.alternative->contentType) +
         ",\"size\":" + std::to_string(r.alternative->size) + "}";
  else
    s += "null";
  s += ",\"attachments\":[";
  for (size_t i = 0; i < r.attachments.size(); ++i) {
    const TDecodedPart& a = *r.attachments[i];
    s += i ? "," : "";
    s += "{\"name\":" + JsonString(a.fileName) + ",\"content_type\":" + JsonString(a.contentType) +
         ",\"transfer_encoding\":" + JsonString(TransferEncodingWord(a.transferEncoding)) +
         ",\"size\":" + std::to_string(a.size) + "}";
  }
  s += "]}";
  out << s << "\n";
}

// The message text to decode: the file itself, or standard input copied
// into memory when it is small and into a temporary file when it is not.
std::unique_ptr<TStream> OpenInput(const std::string& file, std::istream& in) {
  if (file != "-") return std::make_unique<TFileStream>(file, FileMode::OpenRead);
  auto memory = std::make_unique<TMemoryStream>();
  std::unique_ptr<TFileStream> spill;
  // One block is as large as the memory limit, so input of up to kMemoryMax bytes never touches
  // the disk.
  std::string block(TSpool::kMemoryMax, '\0');
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    // The last read usually comes up short and sets the stream's fail state, yet its bytes count:
    // gcount tells how many arrived, and the loop condition ends the loop afterwards.
    const size_t n = static_cast<size_t>(in.gcount());
    if (n == 0) break;
    // Tested before appending, so the memory stream never holds more than kMemoryMax bytes. On the
    // first block that would exceed it, the bytes gathered so far move to the temporary file,
    // which then takes all later blocks.
    if (!spill && memory->Data().size() + n > TSpool::kMemoryMax) {
      spill = NewTempStream();
      spill->WriteBuffer(memory->Data().data(), memory->Data().size());
      memory.reset();
    }
    if (spill)
      spill->WriteBuffer(block.data(), n);
    else
      memory->Data().append(block.data(), n);
  }
  if (spill) return spill;
  return memory;
}

}  // namespace

std::string JsonString(std::string_view text) {
  std::string s = "\"";
  // Working on validated text means that bytes from 0x80 up can be copied as they are. They must
  // be read as unsigned, or they would compare below 0x20 and be escaped as control characters.
  for (unsigned char c : ValidUtf8(text)) {
    if (c == '"' || c == '\\') {
      s += '\\';
      s += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      s += Format("\\u%.4x", static_cast<int>(c));
    } else {
      s += static_cast<char>(c);
    }
  }
  return s + "\"";
}

std::string SafeFileName(std::string_view name) {
  // Both separators count on every platform, so "..\dir/a.txt" is reduced to "a.txt".
  size_t sep = name.find_last_of("/\\");
  if (sep != std::string_view::npos) name = name.substr(sep + 1);
  std::string s;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) continue;
    // Compares with what has been kept, not with the input, so dots separated by a dropped control
    // character collapse as well: "a..b" becomes "a.b".
    if (c == '.' && (s.empty() || s.back() == '.')) continue;  // no leading dot, no ".."
    s += static_cast<char>(c);
  }
  // The limit counts bytes, not characters. A name of 250 bytes loses its first 50, and a few more
  // if the cut falls inside a character; the cut can expose a dot at the front, which is why
  // leading dots are removed again below.
  if (s.size() > kNameMax) {
    // Keep the end (the extension), starting at a whole UTF-8 character.
    size_t from = s.size() - kNameMax;
    while (from < s.size() && (static_cast<unsigned char>(s[from]) & 0xC0) == 0x80) ++from;
    s.erase(0, from);
  }
  while (!s.empty() && s.front() == '.') s.erase(0, 1);
  // Names made up of nothing but dots, control characters or a path ending in a separator end up
  // empty, and a file needs some name.
  return s.empty() ? "attachment" : s;
}

// Returns the new file open for writing and leaves its full path in `path`. On failure the result
// is empty and errno still holds open's reason, which Write reports.
UniqueFd TExtractFolder::Create(const std::string& name, std::string& path) {
  // Splits at the last dot, so the number goes before the final extension: "a.tar.gz" becomes
  // "a.tar-1.gz".
  size_t dot = name.rfind('.');
  std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  // Numbers below the one used last for this name are taken already.
  int& n = nextNumber_[name];
  for (int tries = 0;; ++n, ++tries) {
    path = dir_ + "/" + (n ? stem + "-" + IntToStr(n) + ext : name);
    // O_EXCL makes the test for an existing name and the creation one step, so a file that appears
    // in between is not overwritten.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    // Only a taken name leads to another try. `n` refers to the map entry, so the loop's ++n is
    // remembered as well.
    if (!fd && errno == EEXIST && tries < kMaxNameTries) continue;
    // Moves past the number just used: after "a.txt" was created with 0, the next request for that
    // name starts at "a-1.txt".
    if (fd) ++n;
    return fd;
  }
}

std::string TExtractFolder::Write(const std::string& name, std::string_view data) {
  std::string path;
  UniqueFd fd = Create(name, path);
  if (!fd || !WriteAll(fd.get(), data)) RaiseInOutError(errno);
  // Closed explicitly because some write errors show up only at close, and the destructor would
  // swallow them.
  if (!fd.Close()) RaiseInOutError(errno);
  return path;
}

std::string WriteNewFile(const std::string& dir, const std::string& name, std::string_view data) {
  // The folder object lasts for this one call, so no number is remembered and the search starts
  // again from the plain name.
  return TExtractFolder(dir).Write(name, data);
}

int RunDecodeCommand(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err) {
  bool json = false;
  std::string extractDir, file;
  bool haveFile = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Arguments are handled in order, so --help or --version takes effect at once, but a wrong
    // argument before it ends in the usage error first.
    if (a == "--help") {
      out << kUsage << "\n" << kHelp;
      return 0;
    } else if (a == "--version") {
      out << "tarnwick-decode " TARNWICK_VERSION "\n";
      return 0;
    } else if (a == "--json") {
      json = true;
    } else if (a == "--extract" && i + 1 < args.size()) {
      // The next argument is taken as the folder even if it starts with a dash. With nothing after
      // it, --extract fails the condition above and falls through to the usage error.
      extractDir = args[++i];
    } else if ((a == "-" || !a.starts_with("-")) && !haveFile) {
      file = a;
      haveFile = true;
    } else {
      // Reached by unknown options and by a second file name.
      err << kUsage << "\n";
      return 2;
    }
  }
  if (!haveFile) {
    err << kUsage << "\n";
    return 2;
  }
  try {
    std::unique_ptr<TStream> text = OpenInput(file, in);
    TmsMessage message;
    TExtractOutput output(extractDir);
    TmsMessageDecoder decoder(*text);
    decoder.SetTargetMessage(&message);
    decoder.SetOutput(&output);
    decoder.Decode();
    // Built only after Decode, when the headers and the parts it points to are complete.
    Report report(message, output);
    if (json)
      PrintJson(message, report, output.Lines(), out);
    else
      PrintText(message, report, output.Lines(), out);
    // The extra lines would follow the JSON object and spoil it as a single document, so they
    // belong to the text report alone.
    if (!extractDir.empty() && !json) {
      for (const TDecodedPart* a : report.attachments)
        if (!a->path.empty()) out << "Extracted: " << a->path << "\n";
    }
    // Checked after printing, so a failed save still leaves the full report on standard output and
    // shows in the exit status.
    if (!output.Error().empty()) {
      err << "tarnwick-decode: EInOutError: " << output.Error() << "\n";
      return 1;
    }
  } catch (const Exception& e) {
    err << "tarnwick-decode: " << e.ClassName() << ": " << e.Message() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace tw
