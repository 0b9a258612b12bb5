/*
 * Checks that system codes turn into fixed English sentences, that errno values translate to those
 * codes, and that the last error is kept per thread. The first two tests run tables and print the
 * failing code; the last sets an error on one thread while another reads and changes its own.
 */
#include "platform/SystemErrors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

namespace tw {

TEST(SystemErrors, TextsOfTheCodesOperatorsSee) {
  struct Case {
    uint32_t code;
    const char* text;
  } cases[] = {
      {2, "The system cannot find the file specified."},
      {5, "Access is denied."},
      {1060, "The specified service does not exist as an installed service."},
      {1062, "The service has not been started."},
      {1063, "The service process could not connect to the service controller."},
      {1073, "The specified service already exists."},
      {0xDEAD, "Unknown error 0xDEAD."},
  };
  for (const Case& c : cases) EXPECT_EQ(SystemErrorText(c.code), c.text) << c.code;
}

TEST(SystemErrors, ErrnoValuesMapToCodes) {
  struct Case {
    int err;
    uint32_t code;
  } cases[] = {
      {0, 0},     {ENOENT, 2},  {ENOTDIR, 3},  {EACCES, 5},         {EPERM, 5},
      {EROFS, 5}, {EEXIST, 80}, {ENOSPC, 112}, {ENAMETOOLONG, 206},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrorCodeFromErrno(c.err), c.code) << c.err;
  // Without a counterpart the errno value is kept, and so is its text.
  uint32_t code = ErrorCodeFromErrno(ENODEV);
  // The flag keeps an errno value apart from a system code with the same number, so the text
  // lookup can tell which of the two it has.
  EXPECT_EQ(code, kErrnoCodeFlag | ENODEV);
  EXPECT_EQ(SystemErrorText(code), "No such device.");
}

TEST(SystemErrors, LastErrorBelongsToItsThread) {
  SetLastError(1073);
  uint32_t seen = 99;
  std::thread([&] {
    seen = GetLastError();
    SetLastErrorFromErrno(EACCES);
  }).join();
  // The new thread starts at 0, not at the 1073 set outside; the initial 99 shows that the value
  // really was read there.
  EXPECT_EQ(seen, 0u);
  EXPECT_EQ(GetLastError(), 1073u);
}

}  // namespace tw
