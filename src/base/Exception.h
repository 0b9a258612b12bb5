// Typed errors. Every error the system raises carries its message text and
// its class name; boundaries report them as "%s raised: %s".
//
// How each layer reports a failure:
// - Exceptions are the rule. base, message, transport, mailer and decoder
//   raise the typed errors below (or their own, declared the same way) for
//   every failure; the text names the file, setting or peer at fault and the
//   system's reason. They are caught only at boundaries: a thread's body
//   (one send attempt becomes a log line), the service's start and control
//   handlers, a callback's caller (the folder watcher) and each program's
//   main, which turns them into an exit status and a line for a person.
// - Status values where a caller decides by the reason and failure is an
//   ordinary outcome: the queue's file primitives (platform/Files,
//   platform/QueueFileOpen) return 0 or the errno value (EEXIST: the name
//   is taken; ENOENT: the pair is gone), and the service manager's calls
//   (platform/ServiceManager, service/KernelObjects) return false or a null
//   handle with the reason in the calling thread's last error
//   (platform/SystemErrors), as the service host's API expects.
// - The mailer object's operations that the design gives a result (sending,
//   queueing) return false with the reason in its LastResponse field, which
//   callers show and the queue file keeps.
// - ThreadCancelled is not an Exception: a cancelled thread unwinds through
//   it from whatever wait it is in. A catch (...) is written only to clean up
//   and rethrow, or where nothing may escape (a destructor, a detached
//   thread, a reporter whose own failure must not end its caller), and says
//   which in a comment.
#pragma once

#include <exception>
#include <string>

namespace tw {

class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& Message() const noexcept { return message_; }
  void SetMessage(std::string message) { message_ = std::move(message); }
  virtual const char* ClassName() const noexcept { return "Exception"; }

 private:
  std::string message_;
};

// Declares an error class that keeps its own class name. Name and Base stand
// where a class name must, so they cannot be put in parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define TW_DECLARE_EXCEPTION(Name, Base)                              \
  class Name : public Base {                                          \
   public:                                                            \
    using Base::Base;                                                 \
    const char* ClassName() const noexcept override { return #Name; } \
  }
// NOLINTEND(bugprone-macro-parentheses)

// The class name of any exception for a report: an Exception's own,
// "Exception" for one of the standard library's.
const char* ClassOf(const std::exception& e) noexcept;

// A text that is not a number: "'%s' is not a valid integer value".
TW_DECLARE_EXCEPTION(EConvertError, Exception);
// List index errors: "List index out of bounds (%d)".
TW_DECLARE_EXCEPTION(EStringListError, Exception);
TW_DECLARE_EXCEPTION(EListError, Exception);
// Stream errors.
TW_DECLARE_EXCEPTION(EStreamError, Exception);
TW_DECLARE_EXCEPTION(EFOpenError, EStreamError);    // "Cannot open file %s"
TW_DECLARE_EXCEPTION(EFCreateError, EStreamError);  // "Cannot create file %s"
TW_DECLARE_EXCEPTION(EReadError, EStreamError);     // "Stream read error"
TW_DECLARE_EXCEPTION(EWriteError, EStreamError);    // "Stream write error"
// "Cannot assign a %s to a %s".
TW_DECLARE_EXCEPTION(EConvertAssign, Exception);

// File input/output error with the run-time library's texts.
class EInOutError : public Exception {
 public:
  EInOutError(int code, std::string message) : Exception(std::move(message)), code_(code) {}
  const char* ClassName() const noexcept override { return "EInOutError"; }
  int ErrorCode() const noexcept { return code_; }

 private:
  int code_;
};

// The run-time library's input/output text for an error code:
// 2 "File not found", 3 "Invalid filename", 4 "Too many open files",
// 5 "File access denied", 100 "Read beyond end of file", 101 "Disk full",
// 106 "Invalid numeric input", any other "I/O error %d".
std::string InOutErrorText(int code);
// Maps an errno value to the run-time library's error code; 0 when it has none.
int InOutCodeFromErrno(int err);
// Raises EInOutError for an errno value.
[[noreturn]] void RaiseInOutError(int err);

// The list index error of string and object lists.
[[noreturn]] void RaiseListIndexError(long index);

// Thrown by every blocking wait of the platform layer when the running
// thread's cancel signal is raised. It is deliberately not an Exception, so
// that "catch any error" boundaries let it pass and the thread unwinds
// without reporting anything.
class ThreadCancelled {};

}  // namespace tw
