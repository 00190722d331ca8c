// What an incremental fetch starts from: the directory-synchronisation
// cookie of one domain's last fetch, kept beside its full databases in
// /usr/velk/etc/private/.dirsync.<DOMAIN>.
//
// The cookie counts only together with the databases it was taken with:
// the file names the controller that gave it, the domain's SID, the filter
// and the identity of both full databases (device, inode, size and
// modification time) as they were when the cookie was stored, and ends with
// a checksum of all that. A file that is missing, cut short, altered or
// made for other databases reads as none, and the next fetch is a full one.
// It also tells how fresh the cache is: when the last fetch ran and whether
// in full, when deletions were last looked for and how, and the refresh the
// fetch belonged to.
#ifndef VELK_TOOLS_SAMBA_DIRSYNC_H
#define VELK_TOOLS_SAMBA_DIRSYNC_H

#include <cstdint>
#include <string>

namespace velkadapter {

struct FileId {
  uint64_t dev = 0, ino = 0, size = 0, mtime_ns = 0;
  bool operator==(const FileId &o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime_ns == o.mtime_ns;
  }
};

// False when the path is not a regular file (a link is not followed).
bool FileIdOf(const std::string &path, FileId *id);

struct SyncState {
  std::string dc;          // the controller's DNS host name, lower case
  std::string domain_sid;  // S-1-5-21-...
  std::string filter;
  FileId user_db, group_db;
  std::string cookie;  // the DC's bytes
  std::string dns;     // the domain's DNS name, lower case
  // The last fetch: its Unix time, and whether it read everything.
  int64_t fetched = 0;
  bool fetched_full = false;
  // When deletions were last looked for, and how: "full" (a fetch in full),
  // "deleted-objects" (the domain lists them to the machine account; then at
  // every fetch) or "sweep" (the count, and the listing of every GUID when
  // it differs); 0 and "" for a file of the first form. `sweep_every`: the
  // least time between two sweeps that fetch went by, in seconds.
  int64_t deletions = 0;
  std::string deletions_by;
  int64_t sweep_every = 0;
  // The refresh the fetch was part of (VELK_REFRESH_ID), "" for none.
  std::string refresh;
};

std::string SyncStatePath(const std::string &netbios);

// The file's content, and back; false for anything but a whole, unaltered
// file of this form.
std::string FormatSyncState(const SyncState &s);
bool ParseSyncState(const std::string &text, SyncState *s);

// False when the file is missing or does not read back.
bool ReadSyncState(const std::string &path, SyncState *s);
// Written under a temporary name, to disk, and renamed into place by the
// frame's replacement writer (mode 0600: the cookie lets its holder follow
// the directory's changes).
bool WriteSyncState(const std::string &path, const SyncState &s, std::string *err);

}  // namespace velkadapter

#endif  // VELK_TOOLS_SAMBA_DIRSYNC_H
