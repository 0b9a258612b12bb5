/*
 * Copies a header field and puts "@domain" after each mailbox that lacks one. One pass over the
 * value notes where the current mailbox ends, a separator or the end of the field settles it, and
 * the collected positions are then spliced into a copy. Working by position leaves the other bytes
 * as they were.
 */
#include "mailer/HeaderDomains.h"

#include <vector>

#include "base/StringUtils.h"
#include "message/HeaderFields.h"

namespace tw {

bool IsQualifiedAddressField(std::string_view name) {
  for (const char* f : {"From", "To", "Cc", "Reply-To", "Sender"})
    if (SameText(name, f)) return true;
  return false;
}

std::string QualifyHeaderAddresses(std::string_view field, const std::string& domain) {
  const size_t colon = field.find(':');
  if (colon == std::string_view::npos || domain.empty()) return std::string(field);
  std::vector<size_t> inserts;  // positions in field, ascending

  // The mailbox being read: an angle address, or the end of its last
  // token, and whether an "@" was seen there.
  size_t angleOpen = std::string_view::npos, angleClose = std::string_view::npos;
  size_t tokenEnd = std::string_view::npos;
  bool bareAt = false;
  // Settles one mailbox and clears its state for the next. An angle address decides alone, so in
  // "Root <root>" the name before it gets nothing; an empty "<>" or an unclosed "<" adds no
  // insert.
  auto endMailbox = [&] {
    if (angleOpen != std::string_view::npos && angleClose != std::string_view::npos) {
      const std::string_view inside = field.substr(angleOpen + 1, angleClose - angleOpen - 1);
      if (!Trim(inside).empty() && inside.find('@') == std::string_view::npos && inside.front() != '@')
        inserts.push_back(angleClose);
    } else if (angleOpen == std::string_view::npos && tokenEnd != std::string_view::npos && !bareAt) {
      inserts.push_back(tokenEnd);
    }
    angleOpen = angleClose = tokenEnd = std::string_view::npos;
    bareAt = false;
  };
  for (size_t i = colon + 1; i < field.size(); ++i) {
    const char c = field[i];
    if (c == '"') {
      for (++i; i < field.size() && field[i] != '"'; ++i)
        if (field[i] == '\\') ++i;
      tokenEnd = i + 1;
    } else if (c == '(') {
      const size_t end = CommentEnd(field, i);
      // The loop's own ++i then lands on end, so the comment's words never move tokenEnd: "root
      // (Cron Daemon)" gets its domain right after "root".
      i = end == std::string_view::npos ? field.size() : end - 1;
    } else if (c == '<') {
      angleOpen = i;
      for (; i < field.size() && field[i] != '>'; ++i) {
      }
      if (i < field.size()) angleClose = i;
    } else if (c == ',' || c == ';') {
      endMailbox();
    } else if (c == ':') {
      // A group's name: nothing before it is an address.
      angleOpen = angleClose = tokenEnd = std::string_view::npos;
      bareAt = false;
    } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      // Blanks and folding leave tokenEnd alone, so the domain goes before a trailing line break,
      // not after it.
      continue;
    } else {
      if (c == '@') bareAt = true;
      tokenEnd = i + 1;
    }
  }
  endMailbox();

  std::string out;
  size_t from = 0;
  // Relies on the ascending order: each piece runs from the last insert to this one.
  for (size_t at : inserts) {
    out.append(field.substr(from, at - from));
    out += "@" + domain;
    from = at;
  }
  out.append(field.substr(from));
  return out;
}

}  // namespace tw
