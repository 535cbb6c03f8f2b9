#pragma once

#include <QFile>
#include <QJsonObject>
#include <QList>
#include <QString>

namespace devcontrol {

// Everything the agent sent and every channel frame, one JSON object a line. Each line is
// flushed as it is written, so a test that reads the file sees every entry made so far.
class DevControlJournal {
public:
    // Empty path: no file. A file that exists is appended to.
    bool open(const QString &path, QString *error);
    void close();

    // Memory copy for in-process readers; on by default.
    void setKeepInMemory(bool keep) { m_keepInMemory = keep; }

    void append(const QJsonObject &entry);
    QList<QJsonObject> entries() const { return m_entries; }
    void clearEntries() { m_entries.clear(); }

private:
    QFile m_file;
    bool m_keepInMemory = true;
    QList<QJsonObject> m_entries;
};

}  // namespace devcontrol
