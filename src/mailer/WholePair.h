// The mark of a pair written whole. A producer of ours writes and syncs the
// body, then renames the complete control file into place; such a pair
// cannot be half-written when the service sees it, so it needs no settle
// time. The control file's last line then ties it to that body:
//
//   [Pair]
//   Whole=<inode>.<size>.<change time, seconds>.<nanoseconds>
//
// of the body as it was once synced. The change time is the kernel's and
// no user can set it back, so any later write, truncation, new name, mode
// or owner of the body (or a body copied or moved under the name) breaks
// the tie and the pair settles as any other. The control file's own
// completeness comes from the mark being its last line: a control file
// written in place in the order of its lines carries the mark only once it
// is whole. A pair is taken for whole only when both files are regular,
// have one name each, belong to one owner (a body of another user's under
// the name never goes out early with someone else's control file), and
// nobody else may write the control file through its "others" bits.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

namespace tw {

inline constexpr const char* kWholeSection = "Pair";
inline constexpr const char* kWholeKey = "Whole";
// Every pair that is not whole waits this long after its files' last change.
constexpr int32_t kPairSettleSeconds = 15;

// The mark's value for a body of status `body`.
std::string WholeMarkOf(const struct stat& body);

// Whether the control file (status ctl, text ctlText) marks itself whole
// for the body of status `body`, by the rules above.
bool IsWholePair(const struct stat& ctl, const std::string& ctlText, const struct stat& body);

// The same, opening both files without following links; false when either
// cannot be opened or read.
bool IsWholePair(const std::string& controlPath, const std::string& bodyPath);

}  // namespace tw
