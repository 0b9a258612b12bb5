#include "decoder/DecodeCommand.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <istream>
#include <iterator>
#include <ostream>

#include "base/Exception.h"
#include "base/Format.h"
#include "base/Streams.h"
#include "base/StringUtils.h"
#include "base/UniqueFd.h"
#include "decoder/Charsets.h"
#include "decoder/MimeDecoder.h"
#include "message/Message.h"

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

const char* PriorityWord(TPriority p) { return p == ptLow ? "low" : p == ptHigh ? "high" : "normal"; }

// What the report shows, every text as UTF-8: header fields decoded in
// their charsets, the body in its charset, the alternative body apart from
// the attachments.
struct Report {
  TmsMessage names;  // the address headers read again with UTF-8 names
  std::string subject, date, messageId;
  // The message's own type, as its Content-Type field names it (RFC 2045:
  // text/plain without one); the type derived from the decoded parts would
  // call alternative, signed and encrypted messages mixed.
  std::string contentType;
  std::vector<std::string> body;
  const TmsAttItem* alternative = nullptr;
  std::vector<const TmsAttItem*> attachments;

  explicit Report(TmsMessage& m) {
    TStringList lines;
    for (const std::string& line : m.Headers()) {
      const bool address = StartsText("From:", line) || StartsText("To:", line) || StartsText("CC:", line) ||
                           StartsText("BCC:", line);
      lines.Add(address ? AddressHeaderToUtf8(line) : ValidUtf8(line));
    }
    try {
      names.ReadHeaders(lines);
    } catch (const Exception&) {
      names.Clear();
      names.ReadHeaders(m.Headers());
    }
    subject = HeaderToUtf8(RawHeaderValue(m.Headers(), "Subject"));
    date = HeaderToUtf8(RawHeaderValue(m.Headers(), "Date"));
    messageId = HeaderToUtf8(RawHeaderValue(m.Headers(), "Message-ID"));
    contentType = LowerCase(GetMimeType(RawHeaderValue(m.Headers(), "Content-Type")));
    if (contentType.empty()) contentType = "text/plain";
    for (const std::string& line : m.Body()) body.push_back(ToUtf8(line, m.CustomCharSet()));
    TmsAttList& atts = m.Attachments();
    for (int i = 0; i < atts.Count(); ++i) {
      const TmsAttItem& a = atts.Items(i);
      // Alternatives are never attachments: the first is the alternative
      // body, later ones (a third version of the text) are left out.
      if (LowerCase(a.ShownFileName()).starts_with("_alt.")) {
        if (!alternative) alternative = &a;
      } else {
        attachments.push_back(&a);
      }
    }
  }
};

std::string AddressText(const TmsMailAddress& a) {
  std::string name = ValidUtf8(a.Name());
  return name.empty() ? "<" + a.Address() + ">" : name + " <" + a.Address() + ">";
}

std::string JsonAddress(const TmsMailAddress& a) {
  return "{\"name\":" + JsonString(a.Name()) + ",\"address\":" + JsonString(a.Address()) + "}";
}

std::string JsonAddressList(const TmsAddressList& list) {
  std::string s = "[";
  for (int i = 0; i < list.Count(); ++i) s += (i ? "," : "") + JsonAddress(list.Items(i));
  return s + "]";
}

void PrintText(TmsMessage& m, const Report& r, std::ostream& out) {
  out << "From: " << AddressText(r.names.Sender()) << "\n";
  const std::pair<const char*, const TmsAddressList*> lists[] = {
      {"To", &r.names.Recipients()}, {"CC", &r.names.CC()}, {"BCC", &r.names.BCC()}};
  for (const auto& [label, list] : lists)
    for (int i = 0; i < list->Count(); ++i) out << label << ": " << AddressText(list->Items(i)) << "\n";
  out << "Subject: " << r.subject << "\n";
  out << "Date: " << r.date << "\n";
  out << "Message-ID: " << r.messageId << "\n";
  out << "Priority: " << PriorityWord(m.Priority()) << "\n";
  out << "Content-Type: " << r.contentType << "\n";
  out << "Body: " << r.body.size() << " lines\n";
  for (const auto& line : r.body) out << line << "\n";
  if (r.alternative)
    out << "Alternative: " << r.alternative->ContentType() << "\t" << r.alternative->Data().Data().size() << " bytes\n";
  out << "Attachments: " << r.attachments.size() << "\n";
  for (const TmsAttItem* a : r.attachments)
    out << ValidUtf8(a->FileName()) << "\t" << a->ContentType() << "\t" << TransferEncodingWord(a->TransferEncoding())
        << "\t" << a->Data().Data().size() << " bytes\n";
}

void PrintJson(TmsMessage& m, const Report& r, std::ostream& out) {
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
  for (size_t i = 0; i < r.body.size(); ++i) s += (i ? "," : "") + JsonString(r.body[i]);
  s += "],\"alternative\":";
  if (r.alternative)
    s += "{\"content_type\":" + JsonString(r.alternative->ContentType()) +
         ",\"size\":" + IntToStr(r.alternative->Data().Data().size()) + "}";
  else
    s += "null";
  s += ",\"attachments\":[";
  for (size_t i = 0; i < r.attachments.size(); ++i) {
    const TmsAttItem& a = *r.attachments[i];
    s += i ? "," : "";
    s += "{\"name\":" + JsonString(a.FileName()) + ",\"content_type\":" + JsonString(a.ContentType()) +
         ",\"transfer_encoding\":" + JsonString(TransferEncodingWord(a.TransferEncoding())) +
         ",\"size\":" + IntToStr(a.Data().Data().size()) + "}";
  }
  s += "]}";
  out << s << "\n";
}

}  // namespace

std::string JsonString(std::string_view text) {
  std::string s = "\"";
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
  size_t sep = name.find_last_of("/\\");
  if (sep != std::string_view::npos) name = name.substr(sep + 1);
  std::string s;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) continue;
    if (c == '.' && (s.empty() || s.back() == '.')) continue;  // no leading dot, no ".."
    s += static_cast<char>(c);
  }
  if (s.size() > kNameMax) {
    // Keep the end (the extension), starting at a whole UTF-8 character.
    size_t from = s.size() - kNameMax;
    while (from < s.size() && (static_cast<unsigned char>(s[from]) & 0xC0) == 0x80) ++from;
    s.erase(0, from);
  }
  while (!s.empty() && s.front() == '.') s.erase(0, 1);
  return s.empty() ? "attachment" : s;
}

std::string TExtractFolder::Write(const std::string& name, std::string_view data) {
  size_t dot = name.rfind('.');
  std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  // Numbers below the one used last for this name are taken already.
  int& n = nextNumber_[name];
  for (int tries = 0;; ++n, ++tries) {
    std::string path = dir_ + "/" + (n ? stem + "-" + IntToStr(n) + ext : name);
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) {
      if (errno == EEXIST && tries < kMaxNameTries) continue;
      RaiseInOutError(errno);
    }
    ++n;
    size_t done = 0;
    while (done < data.size()) {
      ssize_t w = ::write(fd.get(), data.data() + done, data.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) RaiseInOutError(w < 0 ? errno : EIO);
      done += static_cast<size_t>(w);
    }
    if (!fd.Close()) RaiseInOutError(errno);
    return path;
  }
}

std::string WriteNewFile(const std::string& dir, const std::string& name, std::string_view data) {
  return TExtractFolder(dir).Write(name, data);
}

int RunDecodeCommand(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                     std::ostream& err) {
  bool json = false;
  std::string extractDir, file;
  bool haveFile = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help") {
      out << kUsage << "\n" << kHelp;
      return 0;
    } else if (a == "--version") {
      out << "tarnwick-decode " TARNWICK_VERSION "\n";
      return 0;
    } else if (a == "--json") {
      json = true;
    } else if (a == "--extract" && i + 1 < args.size()) {
      extractDir = args[++i];
    } else if ((a == "-" || !a.starts_with("-")) && !haveFile) {
      file = a;
      haveFile = true;
    } else {
      err << kUsage << "\n";
      return 2;
    }
  }
  if (!haveFile) {
    err << kUsage << "\n";
    return 2;
  }
  try {
    TMemoryStream text;
    if (file == "-")
      text.Data().assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    else
      text.LoadFromFile(file);
    TmsMessage message;
    message.LoadFromStream(text);
    Report report(message);
    if (json)
      PrintJson(message, report, out);
    else
      PrintText(message, report, out);
    if (!extractDir.empty()) {
      TExtractFolder folder(extractDir);
      for (const TmsAttItem* a : report.attachments) {
        std::string path = folder.Write(SafeFileName(a->ShownFileName()), a->Data().Data());
        if (!json) out << "Extracted: " << path << "\n";
      }
    }
  } catch (const Exception& e) {
    err << "tarnwick-decode: " << e.ClassName() << ": " << e.Message() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace tw
