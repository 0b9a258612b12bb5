// Running short of the process's or the system's resources (file
// descriptors, memory): a local, passing problem, not a fault of the work
// that met it. Callers that meet one postpone the work for seconds instead
// of counting it as failed.
#pragma once

namespace tw {

// EMFILE, ENFILE, ENOMEM, ENOBUFS.
bool IsShortage(int err);
// True while the process can open no new descriptor; asked after a failure
// whose cause was not told, to learn whether the shortage caused it.
bool OutOfDescriptorsNow();

}  // namespace tw
