#pragma once

#include "vplat/remotedesktop.h"

#include <QList>
#include <QString>

// The machine's real processes as Remote Desktop process rows of session 0 (Linux mode).
namespace vplat::proclinux {

// One row per readable /proc/<pid>: the command name, threads, open descriptors as
// handles, resident and peak resident bytes as working set, anonymous and swapped bytes
// as page-file use, user and system time in 100-ns units, and the owner as a SID.
QList<WtsProcessEntry> processes();

// "S-1-5-18" for uid 0, else "S-1-5-21-0-0-0-<uid>".
QString sidOfUid(quint32 uid);
// The uid a SID of sidOfUid names; false for any other SID.
bool uidOfSid(const QString &sid, quint32 *uid);
// The account name of a uid; empty when it has none.
QString accountName(quint32 uid);

}  // namespace vplat::proclinux
