// Header fields as RFC 5322, 2047 and 2231 want them: text with bytes over
// 127 as encoded words, display names as quoted strings when they need it,
// attachment names as quoted and RFC 2231 parameters, and lines folded at
// blanks to at most 78 characters where a blank allows it, never over 998.
#pragma once

#include <string>
#include <string_view>

namespace tw {

// RFC 5322: lines longer than this are folded.
constexpr size_t kFoldWidth = 78;
// Raw bytes in one encoded word: base64 of 36 bytes keeps a word with its
// charset label near 60 characters, well under RFC 2047's 75.
constexpr size_t kEncodedWordBytes = 36;

// The charset a header text's bytes are labelled with: "utf-8" when they are
// valid UTF-8, otherwise `fallback` (iso-8859-1 when that is empty).
std::string HeaderCharset(std::string_view text, const std::string& fallback);

// `text` as encoded words ("=?charset?B?...?=") separated by blanks, each
// holding whole characters of the charset and, but for the last, whole
// groups of three bytes where the characters allow.
std::string EncodedWords(std::string_view text, const std::string& charset);

// A header value with each run of words holding bytes over 127 (or too long
// to fold) written as encoded words; ASCII words stay as they are.
std::string EncodeHeaderText(std::string_view value, const std::string& fallbackCharset);

// A display name as a phrase: encoded words when it holds bytes over 127, a
// quoted string with '"' and '\' escaped when it holds specials, otherwise
// unchanged.
std::string DisplayNamePhrase(std::string_view name, const std::string& fallbackCharset);

// `text` between double quotes, '"' and '\' escaped.
std::string QuotedString(std::string_view text);

// Where the comment that opens with the "(" at `open` ends: the position
// just past its closing ")", nested comments and quoted pairs counted
// (RFC 5322 3.2.2); npos when the text ends first.
size_t CommentEnd(std::string_view text, size_t open);

// The Content-Type parameter "; name=" with the quoted file name, or for a
// name with bytes over 127 its RFC 2231 form "; name*=charset''%XX..."
// (encoded words are not allowed in parameters, RFC 2047 5).
std::string NameParameter(std::string_view fileName);
// The Content-Disposition parameter "; filename=", in the same two forms.
// Neither names its parameter twice: readers take a name given both ways
// as a duplicate.
std::string FileNameParameter(std::string_view fileName);

// A complete header line folded at blanks (CR LF and the blank start each
// continuation), without a final CR LF. Blanks before the first word of the
// value are never used.
std::string FoldHeaderLine(std::string_view line);

}  // namespace tw
