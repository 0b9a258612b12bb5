// Error codes of the service-manager and event-log layers, kept as the
// numbers and texts of the system this program was first written for, so
// that operator texts built from them ("CreateService failed - ... ($431)")
// read as their callers expect. Each thread has its own last error.
#pragma once

#include <cstdint>
#include <string>

namespace tw {

constexpr uint32_t kErrorSuccess = 0;
constexpr uint32_t kErrorInvalidFunction = 1;
constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorPathNotFound = 3;
constexpr uint32_t kErrorTooManyOpenFiles = 4;
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorInvalidHandle = 6;
constexpr uint32_t kErrorNotEnoughMemory = 8;
constexpr uint32_t kErrorFileExists = 80;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorDiskFull = 112;
constexpr uint32_t kErrorInvalidName = 123;
constexpr uint32_t kErrorFilenameTooLong = 206;
constexpr uint32_t kErrorServiceRequestTimeout = 1053;
constexpr uint32_t kErrorServiceNoThread = 1054;
constexpr uint32_t kErrorServiceAlreadyRunning = 1056;
constexpr uint32_t kErrorServiceDoesNotExist = 1060;
constexpr uint32_t kErrorServiceCannotAcceptCtrl = 1061;
constexpr uint32_t kErrorServiceNotActive = 1062;
constexpr uint32_t kErrorFailedServiceControllerConnect = 1063;
constexpr uint32_t kErrorServiceSpecificError = 1066;
constexpr uint32_t kErrorProcessAborted = 1067;
constexpr uint32_t kErrorServiceMarkedForDelete = 1072;
constexpr uint32_t kErrorServiceExists = 1073;

// Codes with this bit are our own: the low bits carry an errno value that
// has no counterpart above, and the text is the C library's for it.
constexpr uint32_t kErrnoCodeFlag = 0x20000000;

// The calling thread's last error; 0 on a thread that has set none.
uint32_t GetLastError();
void SetLastError(uint32_t code);
// Sets the last error with a text of our own that says what it is about
// (the path, the program and the system's reason); SetLastError clears it.
void SetLastErrorDetail(uint32_t code, std::string detail);
// The detail of the last error; empty when it has none.
const std::string& LastErrorDetail();

// The code for an errno value (ENOENT 2, EACCES and EPERM 5, EEXIST 80, ...);
// errno values without one become kErrnoCodeFlag | errno.
uint32_t ErrorCodeFromErrno(int err);
// Sets the last error from an errno value.
void SetLastErrorFromErrno(int err);

// The text of a code, without a line end; "Unknown error 0x%x." for a code
// that has none.
std::string SystemErrorText(uint32_t code);

}  // namespace tw
