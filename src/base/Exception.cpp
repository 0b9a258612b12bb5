/*
 * Translates errno values into the run-time library's codes and texts, throws the typed errors
 * that carry them, and names an exception's class for reports.
 */
#include "base/Exception.h"

#include <cerrno>

#include "base/Format.h"

namespace tw {

std::string InOutErrorText(int code) {
  switch (code) {
    case 2: return "File not found";
    case 3: return "Invalid filename";
    case 4: return "Too many open files";
    case 5: return "File access denied";
    case 100: return "Read beyond end of file";
    case 101: return "Disk full";
    case 106: return "Invalid numeric input";
    default: return Format("I/O error %d", code);
  }
}

int InOutCodeFromErrno(int err) {
  switch (err) {
    case ENOENT: return 2;
    case ENOTDIR:
    case ENAMETOOLONG: return 3;
    case EMFILE:
    case ENFILE: return 4;
    case EACCES:
    case EPERM:
    case EROFS: return 5;
    case ENOSPC:
    case EDQUOT: return 101;
    // Tells RaiseInOutError that no code fits, so that it falls back on the errno value.
    default: return 0;
  }
}

void RaiseInOutError(int err) {
  int code = InOutCodeFromErrno(err);
  // Unmapped errno values keep their own number: "I/O error %d".
  if (code == 0) throw EInOutError(err, Format("I/O error %d", err));
  // ENOENT, for example, arrives here as code 2 and is thrown with "File not found".
  throw EInOutError(code, InOutErrorText(code));
}

void RaiseListIndexError(long index) { throw EStringListError(Format("List index out of bounds (%d)", index)); }

const char* ClassOf(const std::exception& e) noexcept {
  // The pointer form of the cast yields null for a foreign exception instead of throwing, as
  // noexcept requires.
  if (auto* own = dynamic_cast<const Exception*>(&e)) return own->ClassName();
  return "Exception";
}

}  // namespace tw
