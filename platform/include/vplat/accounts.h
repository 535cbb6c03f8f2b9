#pragma once

#include "vplat/codes.h"
#include "vplat/usertoken.h"

#include <QString>

namespace vplat {

// The GetUserNameExW format of a user principal name ("alice@corp.example").
constexpr int NameUserPrincipal = 8;

// The accounts of the machine's users (impersonation and name look-ups) from the users
// table of the host's sessions.json, in both modes:
//
//   "users": [ { "sid": "S-1-5-21-1-2-3-1105", "name": "alice", "domain": "CORP",
//                "upn": "alice@corp.example", "profile": "Users/alice" } ]
//
// Impersonation changes no identity: the calling thread remembers the token until it
// reverts. Fault points: accounts/impersonate, accounts/revertToSelf, accounts/userNameEx,
// accounts/lookupAccountSid (match "sid").
class Accounts {
public:
    explicit Accounts(const QString &hostRoot);

    // ImpersonateLoggedOnUser: false + ErrorInvalidHandle for a null or closed token.
    [[nodiscard]] bool impersonate(const UserToken &token);
    // RevertToSelf: the thread acts as the agent's own account again.
    [[nodiscard]] bool revertToSelf();
    // GetUserNameExW of the impersonated user (of the agent's own account when none):
    // only NameUserPrincipal is known (ErrorInvalidParameter otherwise); ErrorNoneMapped
    // for an account without a user principal name (a local account, the agent's own).
    Win32Error userNameEx(int format, QString *name) const;
    // LookupAccountSidW on the local machine: the account of the users table with that
    // SID, "SYSTEM" of "NT AUTHORITY" for S-1-5-18, and in Linux mode the real account of
    // a process owner's SID (S-1-5-21-0-0-0-<uid>) with the NetBIOS name as its domain.
    // false + ErrorNoneMapped for any other SID.
    bool lookupAccountSid(const QString &sid, QString *name, QString *domain) const;

    static QString fileName();   // "sessions.json"

private:
    QString m_hostRoot;
};

}  // namespace vplat
