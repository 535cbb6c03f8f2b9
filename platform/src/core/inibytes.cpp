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

#include <algorithm>
#include <atomic>

namespace vplat {

namespace {

// Far above what QSettings writes for any text a caller reads (each reader bounds its file).
constexpr qint64 kMaxEditedBytes = 16 * 1024 * 1024;

// The blanks QSettings skips before a line, and takes for nothing after a group's "]".
bool isIniBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Whether a line that starts with "[" drops text without a word from QSettings: the
// parser takes the name up to the first "]" and passes over whatever follows it on the
// line ("[platform] mode=simulated" loses its key), and a quote in the line holds it open
// across every line break up to the next quote, so the keys of those lines are gone. (A
// group's name without its "]", which the parser flags itself, counts as well.)
bool groupLineDropsText(const QByteArray &line)
{
    if (line.contains('"'))
        return true;
    const qsizetype close = line.indexOf(']');
    if (close < 0)
        return true;
    return !std::all_of(line.cbegin() + close + 1, line.cend(), isIniBlank);
}

// Whether the text holds a group's line that QSettings takes without saying what it left
// out. The lines are cut as the parser cuts them: a quote holds line breaks and ";", a
// backslash takes the character after it (a line break with its pair), a ";" outside
// quotes ends the line, and a line that starts with ";" is a comment. So a quoted value
// that runs over lines is one line, however its later lines start.
bool holdsGroupLineNotTaken(const QByteArray &text)
{
    const qsizetype size = text.size();
    qsizetype at = text.startsWith("\xef\xbb\xbf") ? 3 : 0;
    while (at < size) {
        while (at < size && isIniBlank(text.at(at)))
            ++at;
        if (at == size)
            break;
        if (text.at(at) == ';') {
            while (at < size && text.at(at) != '\n' && text.at(at) != '\r')
                ++at;
            continue;
        }
        const qsizetype start = at;
        bool inQuotes = false;
        while (at < size) {
            const char c = text.at(at);
            if (c == '\\') {
                at += 2;
                if (at < size) {
                    const char escaped = text.at(at - 1);
                    const char next = text.at(at);
                    if ((escaped == '\n' && next == '\r') || (escaped == '\r' && next == '\n'))
                        ++at;
                }
                continue;
            }
            if (c == '"')
                inQuotes = !inQuotes;
            else if (!inQuotes && (c == '\n' || c == '\r' || c == ';'))
                break;
            ++at;
        }
        if (text.at(start) == '[' && groupLineDropsText(text.mid(start, std::min(at, size) - start)))
            return true;
    }
    return false;
}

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
          m_name(QStringLiteral("copy-%1.ini").arg(s_count.fetch_add(1))),
          m_groupLineNotTaken(holdsGroupLineNotTaken(bytes))
    {
        if (!m_folder.isValid())
            return;
        const QByteArray ending = "\n;" + m_mark + "\"\n[" + m_group.toLatin1() + "]\nend=" + m_mark + '\n';
        if (!m_folder.write(m_name, bytes + ending)) {
            qWarning() << "The INI text could not be copied for its parser: error" << lastError();
            return;
        }
        m_written = true;
        // The fault stands for a copy its parser cannot find; a copy the removal left is
        // read as any other.
        if (Faults::ofEnvironmentRoot().take(QStringLiteral("files"), QStringLiteral("parseIniCopy")))
            static_cast<void>(m_folder.remove(m_name));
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
        // QSettings parses a group's lines only once a key of the group is asked for, and
        // flags a line it drops (one without "=", a key whose "=" is quoted) only then: the
        // status tells of every group once allKeys() has parsed them all.
        const QStringList keys = settings.allKeys();
        parsed->lineNotTaken = m_groupLineNotTaken || settings.status() == QSettings::FormatError;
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
        case QMetaType::QVariantList: {
            // A list with an element of "@" reads as one of variants.
            const QVariantList items = value.toList();
            return std::any_of(items.cbegin(), items.cend(), [this](const QVariant &item) { return holdsMark(item); });
        }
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
    const bool m_groupLineNotTaken;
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
