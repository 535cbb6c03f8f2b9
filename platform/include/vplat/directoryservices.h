#pragma once

#include "vplat/codes.h"

#include <QString>

namespace vplat {

// The machine's directory membership (NetGetJoinInformation stand-in), from the host's
// directory.json in both modes:
//
//   "join": { "status": "domain", "name": "CORP" }
//
// status: "unjoined", "workgroup" or "domain"; a host without the file or the member is
// in the workgroup "WORKGROUP". Fault point: directory/joinInformation.
class DirectoryServices {
public:
    enum JoinStatus { Unknown = 0, Unjoined = 1, Workgroup = 2, Domain = 3 };

    explicit DirectoryServices(const QString &hostRoot);

    // The domain or workgroup name and the kind of membership; the error code (0 on
    // success), also set as the last error on failure.
    Win32Error joinInformation(QString *name, JoinStatus *status) const;

    static QString fileName();   // "directory.json"

private:
    QString m_hostRoot;
};

}  // namespace vplat
