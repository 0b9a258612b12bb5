// A stand-in for systemctl in a test folder. It appends each call's
// arguments to <dir>/calls; "is-active" prints the content of <dir>/active
// ("inactive" when absent, exit 3 unless active); "show" prints the lines of
// <dir>/states one per call, the last one repeating ("inactive" when
// absent); a file <dir>/fail-<verb> makes that verb exit 1; every other verb
// succeeds.
#pragma once

#include <sys/stat.h>

#include <string>

#include "support/TempDir.h"

namespace tw::test {

inline std::string WriteFakeSystemctl(const std::string& dir) {
  std::string path = dir + "/systemctl";
  WriteFile(path,
            "#!/bin/sh\n"
            "d=$(dirname \"$0\")\n"
            "echo \"$*\" >> \"$d/calls\"\n"
            "[ -e \"$d/fail-$1\" ] && exit 1\n"
            "case \"$1\" in\n"
            "  is-active)\n"
            "    s=$(cat \"$d/active\" 2>/dev/null || echo inactive); echo \"$s\"\n"
            "    [ \"$s\" = active ] || exit 3 ;;\n"
            "  show)\n"
            "    [ -e \"$d/states\" ] || { echo inactive; exit 0; }\n"
            "    n=$(cat \"$d/shown\" 2>/dev/null || echo 0); n=$((n+1)); echo $n > \"$d/shown\"\n"
            "    total=$(wc -l < \"$d/states\"); [ $n -gt $total ] && n=$total\n"
            "    sed -n \"${n}p\" \"$d/states\" ;;\n"
            "esac\n"
            "exit 0\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

}  // namespace tw::test
