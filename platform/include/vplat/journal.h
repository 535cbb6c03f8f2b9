#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>

namespace vplat {

// The journals of what the agent did to the host: <root>/journal/<kind>.jsonl, one JSON
// object per line ("processes", "progstub", later "wts", "scm", "power"). Each entry
// gets "timeMs" (UTC milliseconds) and "pid" of the writing process. Appends are
// serialised by a lock on the journal file, so lines of several processes never mix.
class Journal {
public:
    explicit Journal(const QString &root);

    QString filePath(const QString &kind) const;
    // false, with the last error and a warning naming the file, when the entry was not added.
    [[nodiscard]] bool append(const QString &kind, const QJsonObject &entry) const;
    QList<QJsonObject> entries(const QString &kind) const;   // unreadable lines are skipped
    // The same append to another line file of the host (an inbox), with its watchers told.
    // `what` names the file in warnings.
    [[nodiscard]] static bool appendLine(const QString &root, const QString &relativePath, const QJsonObject &entry,
                                         const QString &what);

private:
    QString m_root;
};

}  // namespace vplat
