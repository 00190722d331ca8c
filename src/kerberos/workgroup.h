// Finding the domain's NetBIOS name (the workgroup) and keeping it in
// /usr/velk/etc/private/workgroup: the internal step and the parsers.
#ifndef VELK_KERBEROS_WORKGROUP_H
#define VELK_KERBEROS_WORKGROUP_H

#include <cstdio>
#include <optional>
#include <string_view>

namespace velk::kerberos {

// Asks the address for its node status ("nmblookup -A"): 0 with the
// domain controllers' group name, upper-cased, in szWGName (cut to
// cbWGName); -1 otherwise. An address beginning with "-" is refused: it
// would reach nmblookup as an option.
int GetWorkgroupFromNmblookup(const char *szToken, char *szWGName, int cbWGName);

// The group name of one line of "nmblookup -A" output when the line is the
// domain controllers' group entry ("#1c$ - #GROUP$", or "<1c> - <GROUP>" as
// Samba prints it): the text from the second character (the first is the
// indenting tab) to the first blank. nullopt for any other line, for an
// empty name and for "INet~Services".
std::optional<std::string_view> NmbDcGroupName(std::string_view line);
// The first such name in the output, upper-cased and cut as above: 0 with
// it in szWGName (cbWGName > 0), -1 when there is none or it can't be had.
int WorkgroupFromNmbOutput(std::FILE *in, char *szWGName, int cbWGName);

// Where the name is in a line of the workgroup file: after the first "=",
// or, in a line without one, after the first blank; nullopt when neither.
// The line end is still part of the result.
std::optional<std::string_view> WorkgroupFileName(std::string_view line);

// Copies text into buf, cut to cb - 1 bytes without splitting a UTF-8
// sequence, NUL-terminated. cb <= 0 writes nothing.
void CopyNameCut(char *buf, int cb, std::string_view text);

}  // namespace velk::kerberos

#endif  // VELK_KERBEROS_WORKGROUP_H
