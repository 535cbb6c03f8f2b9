#include "vplat/inibytes.h"

#include "linux/inicopy_linux.h"
#include "vplat/errors.h"
#include "vplat/faults.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QSet>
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

// At most this many numbers or keys in one list of a warning; the count says how many more.
constexpr int kMaxNamed = 10;

// The blanks a line may hold around its parts (line breaks end a line).
bool isIniBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}

QByteArrayView trimmedView(QByteArrayView text)
{
    while (!text.isEmpty() && isIniBlank(text.front()))
        text = text.sliced(1);
    while (!text.isEmpty() && isIniBlank(text.back()))
        text.chop(1);
    return text;
}

// A group's or a key's name that QSettings gives back as it stands: "/" would nest it,
// "\", "%" and quotes would be decoded, and an empty name is no name a reader asks for.
bool isPlainName(QByteArrayView name)
{
    return !name.isEmpty() && std::all_of(name.cbegin(), name.cend(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'
               || c == '.';
    });
}

bool isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Whether a key line's value, all of the line after its "=", is whole on the line as
// QSettings reads it: every quote it opens closes on the line, no backslash ends it (the
// parser would join the next line to it), and every backslash is an escape the parser
// knows (it drops another one with the character after it: "C:\dir" reads "C:ir"). A ";"
// outside quotes starts a comment, which the parser passes over to the line's end.
bool isWholeValue(QByteArrayView value)
{
    static constexpr QByteArrayView kEscapes("abfnrtv'\"?\\01234567");
    bool inQuotes = false;
    for (qsizetype at = 0; at < value.size(); ++at) {
        const char c = value.at(at);
        if (c == '\\') {
            if (at + 1 == value.size())
                return false;
            const char escaped = value.at(at + 1);
            if (escaped == 'x' ? at + 2 == value.size() || !isHexDigit(value.at(at + 2))
                               : escaped == '\0' || !kEscapes.contains(escaped))
                return false;
            ++at;
        } else if (c == '"') {
            inQuotes = !inQuotes;
        } else if (c == ';' && !inQuotes) {
            return true;
        }
    }
    return !inQuotes;
}

// The text as the grammar takes it: every line is blank, a comment (";" or "#" first), a
// group "[name]" with a plain name and nothing after its "]" but blanks or a comment, or
// "key=value" with a plain key and a whole value. Any other line is not taken, and the key
// lines of a group whose line was not taken are not either: their group is not known.
struct Grammar {
    // The group and key lines, one a line: what QSettings parses. The rest of the text
    // never reaches it, so no line it would join to another or cut short is guessed at.
    QByteArray taken;
    // Each key taken, as QSettings names it ("group/key", a key of [General] without one).
    QStringList keys;
    QList<int> linesNotTaken;
    QList<IniKeyGivenAgain> keysGivenAgain;
};

Grammar classify(const QByteArray &bytes)
{
    Grammar grammar;
    QSet<QString> seen;
    QString group;
    bool groupKnown = true;
    const QByteArrayView text = QByteArrayView(bytes).sliced(bytes.startsWith("\xef\xbb\xbf") ? 3 : 0);
    qsizetype at = 0;
    for (int number = 1; at < text.size(); ++number) {
        qsizetype end = at;
        while (end < text.size() && text.at(end) != '\n' && text.at(end) != '\r')
            ++end;
        const QByteArrayView line = trimmedView(text.sliced(at, end - at));
        at = end;
        if (at < text.size())
            at += text.sliced(at).startsWith("\r\n") ? 2 : 1;
        if (line.isEmpty() || line.front() == ';' || line.front() == '#')
            continue;
        if (line.front() == '[') {
            const qsizetype close = line.indexOf(']');
            const QByteArrayView rest = close < 0 ? QByteArrayView() : trimmedView(line.sliced(close + 1));
            groupKnown = close > 0 && isPlainName(line.sliced(1, close - 1)) && (rest.isEmpty() || rest.front() == ';');
            if (!groupKnown) {
                grammar.linesNotTaken.append(number);
                continue;
            }
            const QString name = QString::fromLatin1(line.sliced(1, close - 1));
            group = name.compare(QLatin1String("general"), Qt::CaseInsensitive) == 0 ? QString() : name;
            grammar.taken.append(line.data(), line.size()).append('\n');
            continue;
        }
        const qsizetype equals = line.indexOf('=');
        if (!groupKnown || equals < 0 || !isPlainName(trimmedView(line.first(equals)))
            || !isWholeValue(line.sliced(equals + 1))) {
            grammar.linesNotTaken.append(number);
            continue;
        }
        const QString name = QString::fromLatin1(trimmedView(line.first(equals)));
        const QString key = group.isEmpty() ? name : group + QLatin1Char('/') + name;
        if (seen.contains(key)) {
            grammar.keysGivenAgain.append({number, key});
        } else {
            seen.insert(key);
            grammar.keys.append(key);
        }
        grammar.taken.append(line.data(), line.size()).append('\n');
    }
    return grammar;
}

// One parse's copy: the lines the grammar takes, then a group of the call's own that the
// parser must give back.
class Copy {
public:
    explicit Copy(const QByteArray &bytes)
        : m_mark(QByteArray::number(QRandomGenerator::global()->generate64(), 16).rightJustified(16, '0')
                 + QByteArray::number(QRandomGenerator::global()->generate64(), 16).rightJustified(16, '0')),
          m_group(QStringLiteral("velmora-ini-end-") + QString::fromLatin1(m_mark)),
          // A name used once in the process: QSettings keeps what it read of a file by
          // its path, and the folder's handle number comes back.
          m_name(QStringLiteral("copy-%1.ini").arg(s_count.fetch_add(1))),
          m_grammar(classify(bytes))
    {
        if (!m_folder.isValid())
            return;
        QByteArray content = m_grammar.taken + "[" + m_group.toLatin1() + "]\nend=" + m_mark + '\n';
        // The text may hold secrets: no copy of it stays in memory once the file has it.
        const bool written = m_folder.write(m_name, content);
        content.fill('\0');
        m_grammar.taken.fill('\0');
        if (!written) {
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
    const Grammar &grammar() const { return m_grammar; }

    // The values QSettings read, when it read the copy to its end and found the keys the
    // grammar took, no more and no fewer.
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
        // QSettings parses a group's lines only once a key of the group is asked for:
        // allKeys() parses them all, and the status tells of every one after it.
        QStringList keys = settings.allKeys();
        keys.removeAll(m_group + QStringLiteral("/end"));
        QStringList wanted = m_grammar.keys;
        keys.sort();
        wanted.sort();
        if (settings.status() != QSettings::NoError || keys != wanted) {
            qWarning() << "The INI text's parser read its lines otherwise than they are written:" << settings.status();
            return false;
        }
        for (const QString &key : std::as_const(keys))
            parsed->values.insert(key, settings.value(key));
        parsed->linesNotTaken = m_grammar.linesNotTaken;
        parsed->keysGivenAgain = m_grammar.keysGivenAgain;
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
    static inline std::atomic<quint64> s_count{0};

    const QByteArray m_mark;
    const QString m_group;
    const QString m_name;
    Grammar m_grammar;
    inicopy::Folder m_folder;
    bool m_written = false;
};

// "3, 5 and 9", at most kMaxNamed of them and then a count of the rest.
QString listed(const QStringList &items)
{
    if (items.size() <= 1)
        return items.value(0);
    if (items.size() > kMaxNamed)
        return items.first(kMaxNamed).join(QLatin1String(", ")) + QStringLiteral(" and %1 more").arg(items.size() - kMaxNamed);
    return items.first(items.size() - 1).join(QLatin1String(", ")) + QStringLiteral(" and ") + items.last();
}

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
        if (!parsed.linesNotTaken.isEmpty()) {
            qWarning().noquote() << "The INI text holds a line its parser did not take ("
                                        + iniLinesText(parsed.linesNotTaken) + "): it is not written over";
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

QString iniLinesText(const QList<int> &lines)
{
    QStringList numbers;
    for (const int line : lines)
        numbers.append(QString::number(line));
    return (lines.size() == 1 ? QStringLiteral("line ") : QStringLiteral("lines ")) + listed(numbers);
}

QString iniKeysGivenAgainText(const QList<IniKeyGivenAgain> &keys)
{
    QStringList named;
    for (const IniKeyGivenAgain &given : keys)
        named.append(QStringLiteral("%1 (line %2)").arg(given.key).arg(given.line));
    return listed(named);
}

void sweepIniCopies(const QString &temporaryFolder)
{
    inicopy::sweep(temporaryFolder);
}

}  // namespace vplat
