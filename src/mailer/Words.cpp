/*
 * Finds words by scanning the text from its start on each call, skipping a run of delimiters and
 * then a run of other characters; ExtractWord relies on WordPosition for the start.
 */
#include "mailer/Words.h"

namespace tw {

size_t WordCount(std::string_view text, const TDelimSet& delims) {
  size_t count = 0;
  size_t i = 0;
  const size_t len = text.size();
  while (i < len) {
    while (i < len && delims.Has(text[i])) ++i;
    if (i < len) ++count;
    while (i < len && !delims.Has(text[i])) ++i;
  }
  return count;
}

size_t WordPosition(size_t n, std::string_view text, const TDelimSet& delims) {
  if (n == 0) return 0;
  size_t count = 0;
  size_t i = 0;
  const size_t len = text.size();
  while (i < len) {
    while (i < len && delims.Has(text[i])) ++i;
    // Only delimiters were left, so they open no further word.
    if (i >= len) break;
    // i counts from 0, the result from 1: word 2 of "a,,b" has i = 3 and returns 4.
    if (++count == n) return i + 1;
    while (i < len && !delims.Has(text[i])) ++i;
  }
  return 0;
}

std::string ExtractWord(size_t n, std::string_view text, const TDelimSet& delims) {
  const size_t pos = WordPosition(n, text, delims);
  if (pos == 0) return {};
  size_t end = pos - 1;
  while (end < text.size() && !delims.Has(text[end])) ++end;
  return std::string(text.substr(pos - 1, end - (pos - 1)));
}

}  // namespace tw
