// The temporaries "<target>.<pid>" that writers replace a target through.
#ifndef VELK_FRAME_TEMPORARIES_H
#define VELK_FRAME_TEMPORARIES_H

#include <string>

namespace velk::frame {

// A writer killed between making "<target>.<pid>" (and SQLite's
// "<target>.<pid>-journal" beside it) and renaming it leaves it behind; the
// next writer of the target removes those of processes that are gone. A
// live process's temporary, and our own, are left alone.
void RemoveDeadTemporaries(const char *target);

// The temporary name "<target>.<pid>" of this process's writer of target.
std::string TemporaryName(const char *target);

// That name, made free for a writer about to replace target: the dead
// writers' temporaries go first, then whatever sits at our own name (a
// leftover of a process that had our id, or a planted link). The file itself
// is the caller's to create, with O_EXCL where it opens it.
std::string FreeTemporaryName(const char *target);

}  // namespace velk::frame

#endif  // VELK_FRAME_TEMPORARIES_H
