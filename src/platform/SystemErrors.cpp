/*
 * Keeps one last error per thread, a numeric code with an optional detail text, and turns codes
 * into text. An errno value goes through ErrorCodeFromErrno, which picks a service-layer code or
 * packs the errno behind kErrnoCodeFlag; SystemErrorText later finds the code in the table or
 * unpacks the errno for the C library. Both base setters write code and detail together, so a
 * detail never outlives the error it describes.
 */
#include "platform/SystemErrors.h"

#include <cerrno>
#include <cstring>

#include "base/Format.h"

namespace tw {

namespace {
thread_local uint32_t g_lastError = 0;
thread_local std::string g_lastDetail;

struct CodeText {
  uint32_t code;
  const char* text;
};

// Searched from the top by SystemErrorText; a code with neither a row here nor kErrnoCodeFlag gets
// the "Unknown error" text.
constexpr CodeText kTexts[] = {
    {kErrorSuccess, "The operation completed successfully."},
    {kErrorInvalidFunction, "Incorrect function."},
    {kErrorFileNotFound, "The system cannot find the file specified."},
    {kErrorPathNotFound, "The system cannot find the path specified."},
    {kErrorTooManyOpenFiles, "The system cannot open the file."},
    {kErrorAccessDenied, "Access is denied."},
    {kErrorInvalidHandle, "The handle is invalid."},
    {kErrorNotEnoughMemory, "Not enough storage is available to process this command."},
    {kErrorFileExists, "The file exists."},
    {kErrorInvalidParameter, "The parameter is incorrect."},
    {kErrorDiskFull, "There is not enough space on the disk."},
    {kErrorInvalidName, "The filename, directory name, or volume label syntax is incorrect."},
    {kErrorFilenameTooLong, "The filename or extension is too long."},
    {kErrorServiceRequestTimeout, "The service did not respond to the start or control request in a timely fashion."},
    {kErrorServiceNoThread, "A thread could not be created for the service."},
    {kErrorServiceAlreadyRunning, "An instance of the service is already running."},
    {kErrorServiceDoesNotExist, "The specified service does not exist as an installed service."},
    {kErrorServiceCannotAcceptCtrl, "The service cannot accept control messages at this time."},
    {kErrorServiceNotActive, "The service has not been started."},
    {kErrorFailedServiceControllerConnect, "The service process could not connect to the service controller."},
    {kErrorServiceSpecificError, "The service has returned a service-specific error code."},
    {kErrorProcessAborted, "The process terminated unexpectedly."},
    {kErrorServiceMarkedForDelete, "The specified service has been marked for deletion."},
    {kErrorServiceExists, "The specified service already exists."},
};
}  // namespace

uint32_t GetLastError() { return g_lastError; }
void SetLastError(uint32_t code) {
  g_lastError = code;
  g_lastDetail.clear();
}

void SetLastErrorDetail(uint32_t code, std::string detail) {
  g_lastError = code;
  g_lastDetail = std::move(detail);
}

// The reference is to the calling thread's own string, so the next setter call on that thread
// changes what it shows; copy it to keep it.
const std::string& LastErrorDetail() { return g_lastDetail; }

uint32_t ErrorCodeFromErrno(int err) {
  switch (err) {
    case 0: return kErrorSuccess;
    case ENOENT: return kErrorFileNotFound;
    case ENOTDIR: return kErrorPathNotFound;
    case EMFILE:
    case ENFILE: return kErrorTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EROFS: return kErrorAccessDenied;
    case EBADF: return kErrorInvalidHandle;
    case ENOMEM: return kErrorNotEnoughMemory;
    case EEXIST: return kErrorFileExists;
    case EINVAL: return kErrorInvalidParameter;
    case ENOSPC:
    case EDQUOT: return kErrorDiskFull;
    case ENAMETOOLONG: return kErrorFilenameTooLong;
    // The errno stays in the low bits so that its text can be recovered later: ETIMEDOUT, 110 on
    // common Linux platforms, becomes 0x2000006E.
    default: return kErrnoCodeFlag | static_cast<uint32_t>(err);
  }
}

void SetLastErrorFromErrno(int err) { SetLastError(ErrorCodeFromErrno(err)); }

std::string SystemErrorText(uint32_t code) {
  for (const CodeText& t : kTexts)
    if (t.code == code) return t.text;
  // Masking the flag off gives the errno back, 0x2000006E to 110; the full stop is added to match
  // the table's texts.
  if (code & kErrnoCodeFlag) {
    char buf[256];
    // The GNU strerror_r returns its text, which may not be in buf.
    const char* s = ::strerror_r(static_cast<int>(code & ~kErrnoCodeFlag), buf, sizeof buf);
    return std::string(s) + ".";
  }
  return Format("Unknown error 0x%x.", code);
}

}  // namespace tw
