#include "o1settingsstore.h"

#include "o1secvault.h"
#include "o1security.h"

#include <QDebug>
#include <QSaveFile>

#include <openssl/crypto.h>

namespace {

using o1works::cleanse;

}  // namespace

O1SettingsStore::O1SettingsStore() = default;

O1SettingsStore::~O1SettingsStore() = default;

bool O1SettingsStore::setFile(const QString &path)
{
    m_file = std::make_unique<QFile>(path);
    readFromFile();
    return true;
}

void O1SettingsStore::readFromFile()
{
    m_readFailed = false;
    if (!m_file || !m_file->open(QIODevice::ReadOnly)) {
        qDebug() << "O1SettingsStore::readFromFile" << " Unable to open settings file";
        return;
    }
    const QByteArray ciphertext = m_file->readAll();
    QByteArray plaintext = o1works::O1SecVault::instance().decryptQByteArray(ciphertext, m_file->fileName());
    {
        QDataStream stream(plaintext);
        stream >> *this;
        if (stream.status() != QDataStream::Ok || (plaintext.isEmpty() && !ciphertext.isEmpty())) {
            m_readFailed = true;
            m_values.clear();
            m_groups.clear();
        }
    }
    cleanse(plaintext);
    m_file->close();
}

// The new content replaces the file only once it is encrypted and written in full: a
// closed vault or a failing disk leaves the previous file as it was.
void O1SettingsStore::writeToFile()
{
    const QString path = m_file ? m_file->fileName() : QString();
    QSaveFile file(path);
    if (path.isEmpty() || !file.open(QIODevice::WriteOnly)) {
        qCritical() << "Unable to open secure settings storage";
        return;
    }
    QByteArray plaintext;
    {
        QDataStream stream(&plaintext, QIODevice::WriteOnly);
        stream << *this;
    }
    const QByteArray ciphertext = o1works::O1SecVault::instance().encryptQByteArray(plaintext, path);
    cleanse(plaintext);
    if (ciphertext.isEmpty()) {
        qWarning() << "O1SettingsStore::writeToFile" << "Settings could not be encrypted; the previous file is kept";
        file.cancelWriting();
        return;
    }
    // commit() does not report a failed final flush (a full disk): flush first.
    if (file.write(ciphertext) != ciphertext.size() || !file.flush() || !file.commit()) {
        qCritical() << "Unable to write secure settings storage" << file.errorString()
                    << "; the previous file is kept";
        file.cancelWriting();
    }
}

QString O1SettingsStore::getValue(const QString &key, const QString &defaultValue)
{
    const QString value = m_values[key];
    return value.isEmpty() ? defaultValue : value;
}

int O1SettingsStore::getIntValue(const QString &key, int defaultValue)
{
    const QString value = m_values[key];
    if (value.isEmpty())
        return defaultValue;
    return value.toInt(nullptr, 10);
}

void O1SettingsStore::setValue(const QString &key, const QString &value)
{
    m_values.insert(key, value);
}

void O1SettingsStore::setIntValue(const QString &key, int value)
{
    m_values.insert(key, QString::number(value));
}

void O1SettingsStore::remove(const QString &key)
{
    m_values.remove(key);
}

QDataStream &operator<<(QDataStream &stream, const O1SettingsStore &store)
{
    return stream << store.m_values << store.m_groups;
}

QDataStream &operator>>(QDataStream &stream, O1SettingsStore &store)
{
    return stream >> store.m_values >> store.m_groups;
}
