// Messages that used to arrive damaged, one per row, as tarnwick-queue
// options over files made in a test folder, with what a reader must find in
// them (what tests/mailer/mime_readback.py checks each one against).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/TempDir.h"

namespace tw::test {

// One message ready to send and to check. `args` names files by path inside the test folder, so
// the TempDir given to TrickyMessages must outlive each use of the row.
struct TrickyMessage {
  std::string name;
  std::vector<std::string> args;  // tarnwick-queue options after the mode
  std::string input;              // standard input (the body when no --body)
  std::string wanted;             // JSON for mime_readback.py
  // Each attachment's file and whether it is text (line breaks become CR LF).
  std::vector<std::pair<std::string, bool>> attachments;
};

// Bytes as lower-case hex digits.
inline std::string Hex(std::string_view bytes) {
  // High digit first: byte 0xE9 gives index 14 and then 9, so "e9". The loop's `unsigned char`
  // matters, since a plain char may be negative for bytes above 127 and would index outside the
  // digits.
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Builds the rows; the files go into `dir`.
inline std::vector<TrickyMessage> TrickyMessages(const TempDir& dir) {
  struct Attachment {
    std::string name, bytes;
    bool text;
  };
  // A row states only what differs from these defaults. The designated initializers below must
  // follow the order of these fields, or they don't compile.
  struct Row {
    std::string name;
    std::string charset = "utf-8";  // of the header texts below
    std::string subject = "Tricky", fromName = "Ann Sender";
    std::vector<std::pair<std::string, std::string>> to = {{"Bob", "bob@example.org"}};
    std::string body = "Plain body.\n";
    std::vector<Attachment> files = {};
    std::string headerName = "", headerValue = "";
  };
  const std::string blankLines = "first\n\nsecond\n\n\n";
  std::string longLine(100000, 'h');
  // Puts blanks at 7, 104, 201 and so on, which leaves words of 96 characters. The line is far
  // beyond SMTP's limit of 998 characters, yet it has places where it could be broken.
  for (size_t i = 7; i < longLine.size(); i += 97) longLine[i] = ' ';
  std::vector<Row> rows;
  // This row and the next two hold the same five lines with LF, CR LF and CR breaks. The empty
  // lines at the end are the part that is easily lost.
  rows.push_back({.name = "LF text with blank lines", .files = {{"lf.txt", blankLines, true}}});
  rows.push_back(
      {.name = "CR LF text with blank lines", .files = {{"crlf.txt", "first\r\n\r\nsecond\r\n\r\n\r\n", true}}});
  rows.push_back({.name = "CR text with blank lines", .files = {{"cr.txt", "first\r\rsecond\r\r\r", true}}});
  rows.push_back({.name = "empty text file", .files = {{"empty.txt", "", true}}});
  // The body ends with a line break and the HTML file doesn't, so the long line is met both ways.
  rows.push_back({.name = "100,000-character line in an HTML file and in the body",
                  .body = "<p>" + longLine + "</p>\n",
                  .files = {{"page.html", "<html><body>" + longLine + "</body></html>", true}}});
  rows.push_back({.name = "UTF-8 everywhere",
                  .subject = "Grüße aus Köln – ein Betreff, der weit über achtundsiebzig Zeichen hinausgeht, 東京",
                  .fromName = "Zoë Ölmann",
                  .to = {{"Jürgen Groß", "jg@example.org"}, {"Ann", "ann@example.org"}},
                  .body = "Grüße\n\nnaïve café 東京\n",
                  .files = {{"Grüße.txt", "Schöne Grüße\n\n", true}}});
  // The bytes are written as escapes because this source is UTF-8. Some literals are split after
  // an escape because a following "e" is itself a hex digit and would be read as part of it.
  rows.push_back({.name = "Latin-1 everywhere",
                  .charset = "latin-1",
                  .subject = "Gr\xfc\xdf"
                             "e aus K\xf6ln",
                  .fromName = "Zo\xeb \xd6lmann",
                  .to = {{"J\xfcrgen", "j@example.org"}},
                  .body = "Gr\xfc\xdf"
                          "e\n\ncaf\xe9\n",
                  .files = {{"caf\xe9.txt", "caf\xe9 cr\xe8me\n", true}}});
  // The characters that need quoting or escaping in an address header, one kind per name; the
  // plain last entry shows whether the list is still split correctly after them.
  rows.push_back({.name = "names with quotes, commas and backslashes",
                  .to = {{"O\"Brien", "ob@example.org"},
                         {"Doe, John", "jd@example.org"},
                         {"Back\\slash", "bs@example.org"},
                         {"Last", "last@example.org"}}});
  {
    Row r{.name = "2000-character extra header"};
    // Appends "word0 word1 ..." until the length reaches 2000; with these words it stops after
    // word263, at 2001 characters. The first word gets no blank before it, so the value doesn't
    // begin with one.
    for (int i = 0; r.headerValue.size() < 2000; ++i) r.headerValue += (i ? " word" : "word") + std::to_string(i);
    r.headerName = "X-Long";
    rows.push_back(r);
  }
  {
    Row r{.name = "30 recipients"};
    // Drops the default Bob, so that the row has exactly 30 recipients.
    r.to.clear();
    for (int i = 1; i <= 30; ++i)
      r.to.push_back({"Recipient Number " + std::to_string(i), "r" + std::to_string(i) + "@example.org"});
    rows.push_back(r);
  }
  rows.push_back({.name = "file named say \"hi\".txt", .files = {{"say \"hi\".txt", "hi\n", true}}});
  {
    std::string binary;
    // 7919 is odd, so any 256 consecutive values of i give every byte value once, NUL, CR and LF
    // included. The file is the same on each run.
    for (int i = 0; i < 5000; ++i) binary += static_cast<char>((i * 7919) % 256);
    rows.push_back({.name = "binary file beside text",
                    .body = "see files\n",
                    .files = {{"data.bin", binary, false}, {"notes.txt", "a\n\nb\n", true}}});
  }

  std::vector<TrickyMessage> out;
  int n = 0;
  for (const Row& r : rows) {
    TrickyMessage m;
    m.name = r.name;
    // No `--body` option is added below, so the body arrives on standard input.
    m.input = r.body;
    m.args = {"--from", "ann@example.org", "--from-name", r.fromName, "--subject", r.subject};
    std::string to = "[";
    for (const auto& [name, address] : r.to) {
      m.args.insert(m.args.end(), {"--to", name + "|" + address});
      // The list still being just "[" (size 1) marks the first entry, which gets no comma. Names
      // go in as hex because they may hold quotes, backslashes or Latin-1 bytes; the addresses are
      // plain ASCII and stand as they are.
      to += std::string(to.size() > 1 ? "," : "") + "[\"" + Hex(name) + "\",\"" + address + "\"]";
    }
    to += "]";
    std::string files = "[";
    // A folder for each row (m1, m2, ...) lets a file keep the exact name under test, even if two
    // rows used the same one.
    const std::string folder = dir / ("m" + std::to_string(++n));
    std::filesystem::create_directory(folder);
    for (const Attachment& a : r.files) {
      const std::string path = folder + "/" + a.name;
      // The name is used byte for byte, quotes and Latin-1 bytes included, which a Linux file
      // system takes.
      WriteFile(path, a.bytes);
      m.args.insert(m.args.end(), {"--attach", path});
      m.attachments.emplace_back(path, a.text);
      // The path contains the file's name, so it needs hex just as the name does: a lone Latin-1
      // byte isn't valid UTF-8 and a quote would end the JSON string.
      files += std::string(files.size() > 1 ? "," : "") + "{\"name\":\"" + Hex(a.name) + "\",\"file\":\"" + Hex(path) +
               "\",\"text\":" + (a.text ? "true" : "false") + "}";
    }
    files += "]";
    std::string headers = "{}";
    if (!r.headerName.empty()) {
      m.args.insert(m.args.end(), {"--header", r.headerName + ": " + r.headerValue});
      // Name and value enter the JSON unescaped, so a row's extra header must keep to characters
      // that need no escape, as the generated words do.
      headers = "{\"" + r.headerName + "\":\"" + r.headerValue + "\"}";
    }
    // The hex stands for bytes in the row's charset, which is why the charset travels with it.
    // `to`, `files` and `headers` are already JSON and get no quotes around them.
    m.wanted = "{\"charset\":\"" + r.charset + "\",\"subject\":\"" + Hex(r.subject) + "\",\"from_name\":\"" +
               Hex(r.fromName) + "\",\"body\":\"" + Hex(r.body) + "\",\"to\":" + to + ",\"attachments\":" + files +
               ",\"headers\":" + headers + "}";
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace tw::test
