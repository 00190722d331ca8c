// The join's working copy of the caller's VELKWinsJoinParam: the record the
// join's steps receive, with upper-cased names and a bare account name. The
// caller's record and strings are never changed.
#ifndef VELK_JOIN_JOIN_PARAM_H
#define VELK_JOIN_JOIN_PARAM_H

#include <string>

#include "velkwins.h"

namespace velk::join {

class JoinWork {
 public:
  JoinWork() = default;
  JoinWork(const JoinWork &) = delete;  // rec points into *this
  JoinWork &operator=(const JoinWork &) = delete;

  // Fills the copy from the caller's record. False (logged, error code left
  // by the platform) when szDomain can't be upper-cased: the join ends then.
  // A failed upper-casing of szRealm, szServer or szWorkgroup is logged and
  // leaves the field as the conversion left it.
  bool Fill(const VELKWinsJoinParam &in);

  VELKWinsJoinParam rec{};

 private:
  char domain_[1024] = "";
  std::string user_;
};

}  // namespace velk::join

#endif  // VELK_JOIN_JOIN_PARAM_H
