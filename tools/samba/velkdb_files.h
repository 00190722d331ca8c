// Files replaced by rename: the fetch's temporaries, and the stop handler
// that removes them.
#ifndef VELK_TOOLS_SAMBA_VELKDB_FILES_H
#define VELK_TOOLS_SAMBA_VELKDB_FILES_H

#include <cstdio>
#include <optional>
#include <string>

#include "frame/replacement.h"

namespace velkadapter {

// SIGTERM, SIGINT and SIGHUP remove what registered and then end the
// process as the signal would (one the caller ignores stays ignored).
void RemoveTempsOnStop();

// One of our files under replacement by the frame's writer, known to the
// stop handler while it exists; a failure comes with its text in *err.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile &) = delete;
  TempFile &operator=(const TempFile &) = delete;
  ~TempFile();

  // Fresh (never a planted file or link), with the mode of the file it
  // will replace.
  bool Create(const std::string &target, std::string *err);

  // The descriptor as a stream, which stays the writer's.
  std::FILE *Stream() { return file_->Stream(); }
  // The bytes of the file `source`, written in (before CloseFd()).
  bool CopyFrom(const std::string &source, std::string *err);
  // The path alone, for SQLite to open.
  void CloseFd() { file_->Close(); }

  bool Sync(std::string *err, const char *what = " to disk");

  bool Commit(std::string *err);

  const std::string &path() const { return file_->path(); }

 private:
  std::optional<velk::frame::Replacement> file_;
  int slot_ = -1;
};

// The link to the joined domain's full database, relative so that it
// survives the directory being moved.
bool PutLink(const std::string &link, const std::string &target, std::string *err);

}  // namespace velkadapter

#endif  // VELK_TOOLS_SAMBA_VELKDB_FILES_H
