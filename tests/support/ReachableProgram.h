// Programs of the build tree run as another user. A clone may sit in a
// folder only its owner can enter (a home of mode 0700, a mktemp -d), where
// the test's users cannot reach the programs built there; such programs are
// copied once per test process into a folder everyone may enter.
#pragma once

#include <string>

namespace tw::test {

// path when every user may reach and run it where it is; otherwise a copy
// of it (same file name, mode 0755) in a folder of this process's own under
// TMPDIR or /tmp, removed when the process ends. Throws std::runtime_error
// when the copy cannot be made.
std::string ReachableProgram(const std::string& path);

}  // namespace tw::test
