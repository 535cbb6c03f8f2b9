/*
 * Builds a Windows-style process table from /proc and maps Linux user ids to SID strings and back.
 * Each numeric folder in /proc becomes one row, put together from its status, stat, comm and fd
 * entries. These are read one after another while the process runs, so a row is not an exact
 * snapshot. The owner is stored as a SID, which uidOfSid turns back into the uid that accountName
 * takes.
 */
#include "linux/processes_linux.h"

#include <QByteArray>
#include <QDir>
#include <QFile>

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace vplat::proclinux {

namespace {

const QString kSystemSid = QStringLiteral("S-1-5-18");
// The uid is appended in decimal: 1000 becomes S-1-5-21-0-0-0-1000.
const QString kUidSidPrefix = QStringLiteral("S-1-5-21-0-0-0-");

QByteArray readSmall(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.read(64 * 1024);
}

// A "Name:  value kB" line of /proc/<pid>/status, in bytes for the memory lines.
quint64 statusValue(const QByteArray &status, const char *name, bool kib)
{
    const QByteArray key = QByteArray(name) + ':';
    // The key must begin a line, so the same text further along a line is not taken for it.
    const qsizetype at = status.startsWith(key) ? 0 : status.indexOf('\n' + key);
    if (at < 0)
        return 0;
    const qsizetype start = at + (at == 0 ? 0 : 1) + key.size();
    const qsizetype end = status.indexOf('\n', start);
    const QList<QByteArray> parts = status.mid(start, end < 0 ? -1 : end - start).simplified().split(' ');
    // The first number counts: for "Uid:" that is the real uid, ahead of the effective one. Absent
    // lines give 0, as with the memory lines of kernel threads.
    const quint64 value = parts.value(0).toULongLong();
    return kib ? value * 1024 : value;
}

}  // namespace

QList<WtsProcessEntry> processes()
{
    QList<WtsProcessEntry> rows;
    const long ticks = ::sysconf(_SC_CLK_TCK);
    const QStringList pids = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &name : pids) {
        bool numeric = false;
        const quint32 pid = name.toUInt(&numeric);
        if (!numeric)
            continue;
        const QString base = QStringLiteral("/proc/") + name;
        const QByteArray status = readSmall(base + QStringLiteral("/status"));
        const QByteArray stat = readSmall(base + QStringLiteral("/stat"));
        if (status.isEmpty() || stat.isEmpty())
            continue;   // ended meanwhile
        WtsProcessEntry row;
        row.sessionId = 0;
        row.processId = pid;
        row.imageName = QString::fromLocal8Bit(readSmall(base + QStringLiteral("/comm")).trimmed());
        row.threadCount = quint32(statusValue(status, "Threads", false));
        row.workingSet = statusValue(status, "VmRSS", true);
        // The two counters may disagree slightly; the peak is never reported below the current
        // size.
        row.peakWorkingSet = qMax(row.workingSet, statusValue(status, "VmHWM", true));
        // Anonymous memory, resident plus swapped out, stands for the page file charge. No peak of
        // it is read, so the current value fills both fields.
        row.pagefileUsage = statusValue(status, "RssAnon", true) + statusValue(status, "VmSwap", true);
        row.peakPagefileUsage = row.pagefileUsage;
        row.userSid = sidOfUid(quint32(statusValue(status, "Uid", false)));
        // Descriptors of sockets and pipes are links to no real path, which QDir lists only with
        // the System filter. A folder that may not be read counts as 0.
        row.handleCount = quint32(QDir(base + QStringLiteral("/fd")).entryList(QDir::AllEntries | QDir::System
                                                                              | QDir::NoDotAndDotDot).size());
        // The fields after the command's closing parenthesis: state is field 3, utime 14, stime 15.
        const qsizetype close = stat.lastIndexOf(')');
        // The command may itself contain parentheses or spaces, hence the search for the last one.
        // Skipping ") " puts field 3 at index 0, so utime is at 11 and stime at 12.
        const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
        if (ticks > 0 && fields.size() > 12) {
            // Converts ticks to units of 100 ns: at 100 ticks a second, 250 ticks become 25000000,
            // or 2.5 seconds. Multiplying before dividing keeps the fraction.
            row.userTime = qint64(fields.at(11).toULongLong() * 10000000ULL / quint64(ticks));
            row.kernelTime = qint64(fields.at(12).toULongLong() * 10000000ULL / quint64(ticks));
        }
        rows.append(row);
    }
    return rows;
}

QString sidOfUid(quint32 uid)
{
    return uid == 0 ? kSystemSid : kUidSidPrefix + QString::number(uid);
}

bool uidOfSid(const QString &sid, quint32 *uid)
{
    // Reverses sidOfUid; *uid is written only on success, and a suffix that is no number or
    // exceeds 32 bits fails.
    if (sid == kSystemSid) {
        *uid = 0;
        return true;
    }
    if (!sid.startsWith(kUidSidPrefix))
        return false;
    bool ok = false;
    const quint32 value = sid.mid(kUidSidPrefix.size()).toUInt(&ok);
    if (ok)
        *uid = value;
    return ok;
}

QString accountName(quint32 uid)
{
    struct passwd entry {};
    struct passwd *found = nullptr;
    std::vector<char> buffer(16384);
    // An unknown uid is reported as success with a null result, so both are checked. The name
    // found lies in the local buffer and is copied before returning.
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return {};
    return QString::fromLocal8Bit(found->pw_name);
}

}  // namespace vplat::proclinux
