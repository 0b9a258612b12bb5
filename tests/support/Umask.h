// Keeps the process's file creation mask across a test: the service under
// test sets its own for the whole process, and the next test in the same
// program must not create its folders with it.
#pragma once

#include <sys/stat.h>

namespace tw::test {

class KeptUmask {
 public:
  KeptUmask() : saved_(::umask(0)) { ::umask(saved_); }
  ~KeptUmask() { ::umask(saved_); }
  KeptUmask(const KeptUmask&) = delete;
  KeptUmask& operator=(const KeptUmask&) = delete;

 private:
  mode_t saved_;
};

}  // namespace tw::test
