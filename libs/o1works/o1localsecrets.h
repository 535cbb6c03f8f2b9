#pragma once

#include <QString>

#include <optional>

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
    // Far beyond a few secrets: a longer file is none of ours and does not read.
    static constexpr qint64 kMaxFileBytes = 64 * 1024;

    // A process that runs away from its installation (a tool, a test) points every reader
    // that names no folder at another folder; empty restores the executable's folder.
    static void setDefaultFolder(const QString &folder);

    QString filePath() const;
    // The secret of the key in the group, read from the file now: the built-in value when
    // the file, the group or the key is absent, or its value empty. None, with a warning,
    // when the file is there and did not read (only the platform's "not found" makes it
    // absent; its error then stays the last error), when its parser did not take one of its
    // lines, or when the value is no single text: such a file may hold the secret that what
    // was written is protected by, so its readers wait for it and never take the built-in
    // value in its place.
    std::optional<QString> value(const QString &group, const QString &key, const QString &builtIn) const;

private:
    QString m_folder;
};

}  // namespace o1works
