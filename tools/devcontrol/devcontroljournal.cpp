/*
 * Writes each entry as a JSON line to an optional file and, unless switched off, to a list in
 * memory. The file half works between a successful open and the next close; the memory half needs
 * neither, so entries made without a file can still be read back.
 */
#include "devcontroljournal.h"

#include <QJsonDocument>

namespace devcontrol {

bool DevControlJournal::open(const QString &path, QString *error)
{
    // A second open gives up the earlier file first, so an empty path also ends file output.
    close();
    if (path.isEmpty())
        return true;
    m_file.setFileName(path);
    // Request bodies may carry the agent's keys and passwords: owner only.
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::Append, QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        if (error)
            *error = QStringLiteral("cannot open journal %1: %2").arg(path, m_file.errorString());
        return false;
    }
    return true;
}

void DevControlJournal::close()
{
    if (m_file.isOpen())
        m_file.close();
}

void DevControlJournal::append(const QJsonObject &entry)
{
    if (m_file.isOpen()) {
        QByteArray line = QJsonDocument(entry).toJson(QJsonDocument::Compact);
        line += '\n';
        if (m_file.write(line) != line.size() || !m_file.flush())
            qWarning("velmora-devcontrol: journal write failed: %s", qPrintable(m_file.errorString()));
    }
    if (m_keepInMemory)
        m_entries.append(entry);
}

}  // namespace devcontrol
