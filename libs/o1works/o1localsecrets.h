#pragma once

#include <QString>

namespace o1works {

// Machine-local secrets and credentials: "velmora-agent.ini" beside the executable, kept
// readable by its owner only. A missing file, group or key leaves the built-in value in
// force, so data written under the built-in value stays readable. Values never reach
// the log.
class O1LocalSecrets {
public:
    // folder: where the file lies; empty for the running executable's folder.
    explicit O1LocalSecrets(const QString &folder = QString());

    static QString fileName();   // "velmora-agent.ini"

    // A process that runs away from its installation (a tool, a test) points every reader
    // that names no folder at another folder; empty restores the executable's folder.
    static void setDefaultFolder(const QString &folder);

    QString filePath() const;
    QString value(const QString &group, const QString &key, const QString &builtIn) const;

private:
    QString m_folder;
};

}  // namespace o1works
