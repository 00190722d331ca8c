// The one way a file that other processes read is replaced: written whole
// under "<target>.<pid>.velktmp" in the target's directory, put on disk, then
// renamed over the target, so that a reader (or a crash) sees the old file
// or the new one, whole.
#ifndef VELK_FRAME_REPLACEMENT_H
#define VELK_FRAME_REPLACEMENT_H

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace velk::frame {

// The mark that ends every temporary's name. A name without it is never
// taken for a temporary: "<target>.<digits>" is also the file of a domain
// whose name holds a dot ("domain_user.CORP.4242") or someone's dated copy.
inline constexpr std::string_view kTemporaryMark = ".velktmp";

// A writer killed between making "<target>.<pid>.velktmp" (and SQLite's
// "-journal" beside it) and renaming it leaves it behind; the next writer of
// the target removes those of processes that are gone, and no other name. A
// live process's temporary, and our own, are left alone.
void RemoveDeadTemporaries(const char *target);

// The temporary name "<target>.<pid>.velktmp" of this process's writer of target.
std::string TemporaryName(const char *target);

// That name, made free for a writer about to replace target: the dead
// writers' temporaries go first, then whatever sits at our own name (a
// leftover of a process that had our id, or a planted link).
std::string FreeTemporaryName(const char *target);

// The directory holding `path` (path itself when it ends in '/') put on
// disk, so that a rename in it lasts.
bool SyncDirectoryOf(const std::string &path);

// One replacement of one target. Create() makes the temporary; the new
// content goes in through fd(), Stream() or Write(), or through path() by a
// program or SQLite once Close() has let go of the descriptor. Commit()
// puts it on disk and renames it over the target. Until then the target is
// untouched, and the temporary (with its "-journal") goes when the writer
// does.
//
// The new file takes the mode and owner of a regular file at the target's
// name; anything else there (nothing, a link, a directory) lends neither, and
// the file gets `new_mode` and the writer's own owner: a link planted at the
// target must not hand our file to whoever owns the file it points to.
class Replacement {
 public:
  explicit Replacement(const char *target) : target_(target) {}
  Replacement(const Replacement &) = delete;
  Replacement &operator=(const Replacement &) = delete;
  ~Replacement();

  // Creates the temporary afresh (O_EXCL, O_NOFOLLOW: never a file or link
  // planted at the name), dropping whatever an earlier Create() wrote.
  // false (errno set) with nothing left behind.
  bool Create(mode_t new_mode = 0644);

  const std::string &path() const { return path_; }
  const char *target() const { return target_.c_str(); }
  // -1 once closed or handed to Stream().
  int fd() const { return stream_ != nullptr ? -1 : fd_; }

  // The descriptor as a stream, owned by the writer; null when it can't be had.
  std::FILE *Stream();
  // All of `data` through the descriptor.
  bool Write(std::string_view data);
  // Flushes and closes the descriptor (the path stays, for a program to
  // write into).
  bool Close();
  // The content on disk and the descriptor closed: through the descriptor,
  // or through the path when someone else wrote it.
  bool Sync();

  // Synced (when not yet) and renamed over the target; the directory is
  // then synced too. false (errno set) leaves the target as it was.
  bool Commit();

  // For a seed, which must not overwrite a file that someone else made
  // meanwhile: the rename happens only while nothing is at the target's
  // name, checked and done in one step.
  enum class Placed { kDone, kTargetPresent, kFailed };
  Placed CommitIfAbsent();

  // The temporary stays where it is when the writer goes (for a caller
  // that leaves a file it could not put in place for a person to look at).
  void Leave() { left_ = true; }
  // The temporary removed now.
  void Discard();

 private:
  std::string target_;
  std::string path_;
  int fd_ = -1;
  std::FILE *stream_ = nullptr;
  bool own_ = false;  // the file at path_ is the one we created
  bool synced_ = false;
  bool committed_ = false;
  bool left_ = false;
};

}  // namespace velk::frame

#endif  // VELK_FRAME_REPLACEMENT_H
