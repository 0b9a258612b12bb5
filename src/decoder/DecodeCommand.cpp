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
#include "decoder/MimeDecoder.h"
#include "message/Message.h"

namespace tw {

namespace {

constexpr const char* kUsage = "usage: tarnwick-decode [--json] [--extract DIR] FILE|-";
constexpr const char* kHelp =
    "Reads a stored message (FILE, or - for standard input) and reports its\n"
    "headers, parts and attachments.\n"
    "\n"
    "  --json         the report as JSON\n"
    "  --extract DIR  save the attachments into DIR (existing files are kept)\n"
    "  --help         show this help and exit\n"
    "  --version      show the version and exit\n"
    "\n"
    "Exit status: 0 on success, 1 when the message could not be read or an\n"
    "attachment not saved (the reason goes to standard error), 2 for a usage error.\n";
constexpr size_t kNameMax = 200;  // leaves room for a number within NAME_MAX

const char* PriorityWord(TPriority p) { return p == ptLow ? "low" : p == ptHigh ? "high" : "normal"; }

std::string AddressText(const TmsMailAddress& a) {
  return a.Name().empty() ? "<" + a.Address() + ">" : a.Name() + " <" + a.Address() + ">";
}

std::string JsonAddress(const TmsMailAddress& a) {
  return "{\"name\":" + JsonString(a.Name()) + ",\"address\":" + JsonString(a.Address()) + "}";
}

std::string JsonAddressList(const TmsAddressList& list) {
  std::string s = "[";
  for (int i = 0; i < list.Count(); ++i) s += (i ? "," : "") + JsonAddress(list.Items(i));
  return s + "]";
}

void PrintText(TmsMessage& m, std::ostream& out) {
  out << "From: " << AddressText(m.Sender()) << "\n";
  const std::pair<const char*, const TmsAddressList*> lists[] = {{"To", &m.Recipients()}, {"CC", &m.CC()}, {"BCC", &m.BCC()}};
  for (const auto& [label, list] : lists)
    for (int i = 0; i < list->Count(); ++i) out << label << ": " << AddressText(list->Items(i)) << "\n";
  out << "Subject: " << m.Subject() << "\n";
  out << "Priority: " << PriorityWord(m.Priority()) << "\n";
  out << "Content-Type: " << m.ContentType() << "\n";
  out << "Body: " << m.Body().Count() << " lines\n";
  for (const auto& line : m.Body()) out << line << "\n";
  TmsAttList& atts = m.Attachments();
  out << "Attachments: " << atts.Count() << "\n";
  for (int i = 0; i < atts.Count(); ++i) {
    TmsAttItem& a = atts.Items(i);
    out << a.FileName() << "\t" << a.ContentType() << "\t" << TransferEncodingWord(a.TransferEncoding()) << "\t"
        << a.Data().Size() << " bytes\n";
  }
}

void PrintJson(TmsMessage& m, std::ostream& out) {
  std::string s = "{\"from\":" + JsonAddress(m.Sender());
  s += ",\"to\":" + JsonAddressList(m.Recipients());
  s += ",\"cc\":" + JsonAddressList(m.CC());
  s += ",\"bcc\":" + JsonAddressList(m.BCC());
  s += ",\"subject\":" + JsonString(m.Subject());
  s += ",\"priority\":\"" + std::string(PriorityWord(m.Priority())) + "\"";
  s += ",\"content_type\":" + JsonString(m.ContentType());
  s += ",\"body\":[";
  for (int i = 0; i < m.Body().Count(); ++i) s += (i ? "," : "") + JsonString(m.Body()[i]);
  s += "],\"attachments\":[";
  TmsAttList& atts = m.Attachments();
  for (int i = 0; i < atts.Count(); ++i) {
    TmsAttItem& a = atts.Items(i);
    s += i ? "," : "";
    s += "{\"name\":" + JsonString(a.FileName()) + ",\"content_type\":" + JsonString(a.ContentType()) +
         ",\"transfer_encoding\":" + JsonString(TransferEncodingWord(a.TransferEncoding())) +
         ",\"size\":" + IntToStr(a.Data().Size()) + "}";
  }
  s += "]}";
  out << s << "\n";
}

}  // namespace

std::string JsonString(std::string_view bytes) {
  std::string s = "\"";
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      s += '\\';
      s += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      s += Format("\\u%.4x", static_cast<int>(c));
    } else if (c >= 0x80) {
      s += static_cast<char>(0xC0 | (c >> 6));
      s += static_cast<char>(0x80 | (c & 0x3F));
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
  if (s.size() > kNameMax) s.erase(0, s.size() - kNameMax);  // keep the extension
  while (!s.empty() && s.front() == '.') s.erase(0, 1);
  return s.empty() ? "attachment" : s;
}

std::string WriteNewFile(const std::string& dir, const std::string& name, std::string_view data) {
  size_t dot = name.rfind('.');
  std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  for (int n = 0;; ++n) {
    std::string path = dir + "/" + (n ? stem + "-" + IntToStr(n) + ext : name);
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) {
      if (errno == EEXIST && n < 10000) continue;
      RaiseInOutError(errno);
    }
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
    if (json)
      PrintJson(message, out);
    else
      PrintText(message, out);
    if (!extractDir.empty()) {
      TmsAttList& atts = message.Attachments();
      for (int i = 0; i < atts.Count(); ++i) {
        TmsAttItem& a = atts.Items(i);
        std::string path = WriteNewFile(extractDir, SafeFileName(a.ShownFileName()), a.Data().Data());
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
