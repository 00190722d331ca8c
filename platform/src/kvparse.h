// The key/value and section file format, parsed from a buffer. Nothing here
// does I/O except the few file-level helpers at the end, so the same parser
// serves the readers, the writers, the tests and a fuzzer.
//
// Format: lines ended by "\n" (the last one may lack it). Blanks are space
// and tab, and a CR at the end of a line. After leading blanks, a line
// starting with '#' or ';' is a comment, one starting with '[' is a section
// header ("[name]", the name trimmed), one holding '=' is a key line
// (key and value trimmed; a value in double quotes loses them). Anything
// else is kept but means nothing.
//
// As in Samba, a line whose last character but blanks is a backslash goes on
// into the next one (the backslash and the blanks after it dropped), unless
// it is a comment or the file's last line without a line feed: such lines
// make one line together, in which each run of blanks reads as its first
// blank (the blanks that begin the next line go with those before them).
#ifndef VLIBC_KVPARSE_H
#define VLIBC_KVPARSE_H

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vlibc.h"

namespace vlibc {
namespace kv {

enum class LineKind { kBlank, kComment, kSection, kKey, kOther };

struct Line {
  std::string_view raw;      // the line as in the buffer, "\n" included (all of
                             // a continued line's)
  LineKind kind = LineKind::kOther;
  std::string_view key;      // kKey: trimmed
  std::string_view value;    // kKey: trimmed, quotes removed
  std::string_view section;  // kSection: the name, trimmed
  // A continued line's text put together, which the views above point into.
  std::shared_ptr<const std::string> joined;
};

using Entries = std::vector<std::pair<std::string, std::string>>;

// One line (with or without its "\n"), not looking for a continuation.
Line ParseLine(std::string_view raw);
// Whether a line (with its "\n") goes on into the next one.
bool Continues(std::string_view raw);
// Whether a line put right after this one would be read as part of it: a
// file's last line that ends in a backslash, with or without its "\n"
// (without, the backslash is the value's own; with, it goes on into
// nothing).
bool TakesInNextLine(const Line &line);
// Every line of the buffer; their raw texts put together give the buffer.
std::vector<Line> SplitLines(std::string_view buf);

// Section names compare ignoring ASCII case.
bool SameSection(std::string_view a, std::string_view b);

// The value of the key's first line anywhere in the buffer (sections don't
// matter), or nullopt.
std::optional<std::string> FindValue(std::string_view buf, std::string_view key);
// The value of the key's first line inside the section (all its headers).
std::optional<std::string> FindSectionValue(std::string_view buf, std::string_view section,
                                            std::string_view key);
// The keys of the section in file order, the first line of each key only.
// *found tells whether a header of the section exists.
Entries SectionEntries(std::string_view buf, std::string_view section, bool *found);

// The readers' result for a value found (or not): with cb 0 the size needed,
// NUL included (0 when absent); otherwise the value copied cut to fit and
// its full length (0 and "" when absent). buf and cb checked by the caller.
int ReturnValue(std::optional<std::string_view> value, char *buf, int cb);

// ---- writing -------------------------------------------------------------

// A key a writer may put in a file: not empty, no CR, LF or NUL, no '=',
// no blank at either end, and not read as a comment or a header.
bool IsWritableKey(std::string_view key);
// Line formats: exactly two "%s" and nothing else but "%%".
bool IsValidLineFormat(const char *fmt);
// The line for key and value. nullopt when it would not read back as a
// single key line of that key (e.g. "# %s=%s", "%s\n=%s", or a line that
// would go on into the next one). A missing final "\n" is added.
std::optional<std::string> FormatLine(const char *fmt, std::string_view key,
                                      std::string_view value);

// `line` with the line ending of `old_raw` when that was CRLF (so a file
// written with CRLF endings keeps them on a rewritten line).
std::string KeepLineEnding(std::string_view line, std::string_view old_raw);

// The buffer with the key's first line replaced by `line` (other lines byte
// for byte), or with `line` appended (before a last line that would take it
// in, see TakesInNextLine).
std::string SetKey(std::string_view buf, std::string_view key, std::string_view line);
// The buffer without any line of the key; *removed counts them.
std::string RemoveKey(std::string_view buf, std::string_view key, int *removed);

// The buffer with the section's keys replaced by `entries` (in that order for
// new keys): unchanged key lines stay byte for byte (continued ones too),
// changed ones are rewritten in place as one line, keys absent from
// `entries` and repeated lines of a key are dropped, new keys follow the
// section's last key line. Other lines stay as they are. A missing section
// is appended when `create` is true; *found tells whether it was there.
// `fmt` must have passed IsValidLineFormat, and every entry that is written
// (new or changed) must be writable (IsWritableSectionEntry) and format (see
// FormatLine), else nullopt.
std::optional<std::string> ReplaceSection(std::string_view buf, std::string_view section,
                                          const Entries &entries, const char *fmt,
                                          bool create, bool *found);

// Why a section write is refused: a key that is not writable or holds '['
// or ']', a value with CR, LF or NUL or whose last character but blanks is
// a backslash.
bool IsWritableSectionEntry(std::string_view key, std::string_view value);
bool IsWritableSectionName(std::string_view name);

}  // namespace kv

// ---- file level: for the platform's own services (smbconf_global.cc) -------
// C++ functions: they may throw std::bad_alloc, which the caller's C shim
// turns into VLIBC_ERR_NOMEM.

// The hash's entries in its order.
kv::Entries HashEntries(const VLIBCSzHash *hash);

// Adds the section's keys to *hash (allocated when null; a key read first
// wins within the file). The number of keys, 0 when the section is absent,
// -1 when the file can't be read (error code set under `source`).
int ReadSection(const std::string &path, const std::string &section, VLIBCSzHash **hash,
                const char *source);

// Replaces the section by the hash (see kv::ReplaceSection) and writes the
// file atomically (a missing file is created 0644 when create_if_missing).
// line_fmt NULL: "\t%s = %s\n". Returns the number of keys written (so also
// 0 for an empty hash), 0 when the section (or the file) is absent and
// create_if_missing is false (nothing written), -1 on failure with the error
// code set under `source` (BADARG for a refused key, value, name or format;
// nothing written then). *section_found, when given, tells the two 0s apart.
int ReplaceSection(const std::string &path, const std::string &section,
                   const VLIBCSzHash *hash, const char *line_fmt, bool create_if_missing,
                   const char *source, bool *section_found = nullptr);

// A fresh name beside `path`: "<path>.<pid>.<16 hex digits>.velktmp".
std::string TempNameBeside(const std::string &path);

}  // namespace vlibc

#endif  // VLIBC_KVPARSE_H
