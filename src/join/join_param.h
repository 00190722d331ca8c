// The join's own form of a VELKWinsJoinParam: made once at the C edge, texts
// as strings and the choices as enums. The caller's record and strings are
// never changed.
#ifndef VELK_JOIN_JOIN_PARAM_H
#define VELK_JOIN_JOIN_PARAM_H

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "velkwins.h"

namespace velk::join {

// joinType: 0 leaves for a workgroup; 1 joins and stores the join account
// for winbind; any other value joins without storing it.
enum class Goal { kLeave, kJoinStoringAccount, kJoin };

// keepServices: nonzero keeps the SMB units running, untouched.
enum class Services { kStopAndStart, kKeep };

struct JoinRequest {
  // What a field of the record holds, NUL excluded: what the steps find is
  // cut to it, as the record would cut it.
  static constexpr size_t kRealmRoom = sizeof(VELKWinsJoinParam::szRealm) - 1;
  static constexpr size_t kWorkgroupRoom = sizeof(VELKWinsJoinParam::szWorkgroup) - 1;

  Goal goal = Goal::kJoin;
  Services services = Services::kStopAndStart;
  std::string domain;
  std::optional<std::string> user;  // absent when the record had none
  const char *password = nullptr;   // the caller's text; never copied
  std::string dc_list, realm, workgroup, server, ou;
  std::string kdcs;  // filled by the join

  bool leaving() const { return goal == Goal::kLeave; }
  bool keeps_services() const { return services == Services::kKeep; }

  // For a whole join or leave: szDomain, szRealm, szWorkgroup and szServer
  // upper case, the bare account name, no KDCs. False (logged, error code
  // left by the platform) when szDomain can't be upper-cased: the join ends
  // then. A failed upper-casing of szRealm, szServer or szWorkgroup is
  // logged and leaves the text as the conversion left it. szDomain, szUser
  // and szPassword must be set.
  static bool ForJoin(const VELKWinsJoinParam &in, JoinRequest *out);

  // A record handed to one of the join's steps on its own, as it stands
  // (null texts become empty ones, but for the account).
  static JoinRequest AsGiven(const VELKWinsJoinParam &in);

  // The record form, for the Kerberos family's steps; its texts point into
  // *this.
  std::unique_ptr<VELKWinsJoinParam> Record() const;

  // What the Active Directory steps found (realm, KDCs, workgroup) into the
  // record they were handed.
  void FoundInto(VELKWinsJoinParam *rec) const;
};

}  // namespace velk::join

#endif  // VELK_JOIN_JOIN_PARAM_H
