#include "vplat/inibytes.h"

#include "linux/inicopy_linux.h"
#include "vplat/errors.h"
#include "vplat/faults.h"

#include <QByteArray>
#include <QMetaType>
#include <QRandomGenerator>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QtDebug>

#include <atomic>

namespace vplat {

namespace {

// Far above what QSettings writes for any text a caller reads (each reader bounds its file).
constexpr qint64 kMaxEditedBytes = 16 * 1024 * 1024;

// One parse's copy: the bytes, then an ending of the call's own that the parser must give
// back. The ending's first line is a comment for text whose last line is complete, and
// closes the quote of text that leaves one open (the parser would otherwise take the rest
// of the copy into that quote, the ending's group with it): either way the group that
// follows is read as a group. A value that holds the mark ran into the ending.
class Copy {
public:
    explicit Copy(const QByteArray &bytes)
        : m_mark(QByteArray::number(QRandomGenerator::global()->generate64(), 16).rightJustified(16, '0')
                 + QByteArray::number(QRandomGenerator::global()->generate64(), 16).rightJustified(16, '0')),
          m_group(QStringLiteral("velmora-ini-end-") + QString::fromLatin1(m_mark)),
          // A name used once in the process: QSettings keeps what it read of a file by
          // its path, and the folder's handle number comes back.
          m_name(QStringLiteral("copy-%1.ini").arg(s_count.fetch_add(1)))
    {
        if (!m_folder.isValid())
            return;
        const QByteArray ending = "\n;" + m_mark + "\"\n[" + m_group.toLatin1() + "]\nend=" + m_mark + '\n';
        if (!m_folder.write(m_name, bytes + ending)) {
            qWarning() << "The INI text could not be copied for its parser: error" << lastError();
            return;
        }
        m_written = true;
        if (Faults::ofEnvironmentRoot().take(QStringLiteral("files"), QStringLiteral("parseIniCopy")))
            m_folder.remove(m_name);
    }

    bool isValid() const { return m_written; }
    QString path() const { return m_folder.entryPath(m_name); }
    QString group() const { return m_group; }

    // The values QSettings read, when it read the copy to its end.
    bool collect(const QSettings &settings, ParsedIni *parsed) const
    {
        if (settings.status() == QSettings::AccessError) {
            qWarning() << "The INI text's copy could not be read back by its parser";
            return false;
        }
        if (settings.value(m_group + QStringLiteral("/end")).toString().toLatin1() != m_mark) {
            qWarning() << "The INI text's copy was not read to its end by its parser";
            return false;
        }
        parsed->lineNotTaken = settings.status() == QSettings::FormatError;
        const QStringList keys = settings.allKeys();
        for (const QString &key : keys) {
            if (key.startsWith(m_group + QLatin1Char('/')))
                continue;
            const QVariant value = settings.value(key);
            if (holdsMark(key) || holdsMark(value)) {
                parsed->lineNotTaken = true;
                continue;
            }
            parsed->values.insert(key, value);
        }
        return true;
    }

    bool readBack(QByteArray *content) const
    {
        if (m_folder.read(m_name, kMaxEditedBytes, content))
            return true;
        qWarning() << "The edited INI text could not be read back: error" << lastError();
        return false;
    }

private:
    bool holdsMark(const QVariant &value) const
    {
        switch (value.typeId()) {
        case QMetaType::QString:
            return value.toString().contains(QLatin1String(m_mark));
        case QMetaType::QStringList: {
            const QStringList items = value.toStringList();
            for (const QString &item : items) {
                if (item.contains(QLatin1String(m_mark)))
                    return true;
            }
            return false;
        }
        case QMetaType::QByteArray:
            return value.toByteArray().contains(m_mark);
        default:
            // A value of another type (@Variant) is whole up to its ")", which the
            // ending never gives.
            return false;
        }
    }

    static inline std::atomic<quint64> s_count{0};

    const QByteArray m_mark;
    const QString m_group;
    const QString m_name;
    inicopy::Folder m_folder;
    bool m_written = false;
};

}  // namespace

bool parseIniBytes(const QByteArray &bytes, ParsedIni *parsed)
{
    *parsed = ParsedIni();
    // The parser gives nothing for no text: no copy is needed for it.
    if (bytes.isEmpty())
        return true;
    const Copy copy(bytes);
    if (!copy.isValid())
        return false;
    const QSettings settings(copy.path(), QSettings::IniFormat);
    return copy.collect(settings, parsed);
}

bool editIniBytes(const QByteArray &bytes, const QVariantMap &changes, QByteArray *edited)
{
    const Copy copy(bytes);
    if (!copy.isValid())
        return false;
    {
        QSettings settings(copy.path(), QSettings::IniFormat);
        ParsedIni parsed;
        if (!copy.collect(settings, &parsed))
            return false;
        if (parsed.lineNotTaken) {
            qWarning() << "The INI text holds a line its parser did not take: it is not written over";
            return false;
        }
        settings.remove(copy.group());
        for (auto it = changes.cbegin(); it != changes.cend(); ++it)
            settings.setValue(it.key(), it.value());
        settings.sync();
        if (settings.status() != QSettings::NoError) {
            qWarning() << "The edited INI text could not be written:" << settings.status();
            return false;
        }
    }
    return copy.readBack(edited);
}

void sweepIniCopies(const QString &temporaryFolder)
{
    inicopy::sweep(temporaryFolder);
}

}  // namespace vplat
