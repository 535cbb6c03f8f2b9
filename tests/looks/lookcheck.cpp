// velmora-lookcheck: finds every look at the file system in the product's sources whose
// failure Qt or the system folds into "not there" or "empty", and holds them against the
// reviewed list (tests/looks/looks.txt; README.md beside it describes the patterns).
//
//   velmora-lookcheck ROOT LIST             fails, naming file and line, on a look that is
//                                           not on the list and on an entry whose look is gone
//   velmora-lookcheck ROOT LIST --missing   prints both in the list's own format, to paste
//
// Exit status: 0 when the list and the tree agree, 1 when they do not, 2 when the list or a
// source does not read or a folder does not list (a failed listing proves no absence).
#include <QByteArray>
#include <QFile>
#include <QHash>
#include <QList>
#include <QMap>
#include <QPair>
#include <QRegularExpression>
#include <QSet>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <limits>
#include <sys/stat.h>
#include <utility>

namespace {

constexpr qint64 kMaxSourceBytes = 16 * 1024 * 1024;
const QString kArrow = QStringLiteral(" ==> ");
// The words after which a name followed by '(' is called, not declared.
const QSet<QString> kCallKeywords = {QStringLiteral("return"), QStringLiteral("else"), QStringLiteral("do"),
                                     QStringLiteral("case"), QStringLiteral("co_return"), QStringLiteral("throw")};

bool isIdentifierChar(QChar c)
{
    return c.isLetterOrNumber() || c == QLatin1Char('_');
}

void printLine(FILE *stream, const QString &text)
{
    std::fputs(text.toLocal8Bit().constData(), stream);
    std::fputc('\n', stream);
}

// The source with comments and the insides of string and character literals blanked, every
// line break kept, so that offsets and lines stay those of the source and no pattern meets a
// comment or a text.
QString codeOnly(const QString &source)
{
    QString code = source;
    const qsizetype n = code.size();
    // An include names a header, no call: <QDirIterator> is no look.
    static const QRegularExpression include(QStringLiteral("^[ \\t]*#[ \\t]*include\\b[^\\n]*"),
                                            QRegularExpression::MultilineOption);
    QChar *data = code.data();
    auto blank = [data](qsizetype from, qsizetype to) {
        for (qsizetype k = from; k < to; ++k) {
            if (data[k] != QLatin1Char('\n'))
                data[k] = QLatin1Char(' ');
        }
    };
    qsizetype i = 0;
    while (i < n) {
        const QChar c = data[i];
        const QChar next = i + 1 < n ? data[i + 1] : QChar();
        if (c == QLatin1Char('/') && next == QLatin1Char('/')) {
            qsizetype end = code.indexOf(QLatin1Char('\n'), i);
            if (end < 0)
                end = n;
            blank(i, end);
            i = end;
        } else if (c == QLatin1Char('/') && next == QLatin1Char('*')) {
            qsizetype end = code.indexOf(QStringLiteral("*/"), i + 2);
            end = end < 0 ? n : end + 2;
            blank(i, end);
            i = end;
        } else if (c == QLatin1Char('R') && next == QLatin1Char('"')
                   && (i == 0 || !isIdentifierChar(data[i - 1]) || data[i - 1] == QLatin1Char('8')
                       || data[i - 1] == QLatin1Char('u') || data[i - 1] == QLatin1Char('U')
                       || data[i - 1] == QLatin1Char('L'))) {
            const qsizetype open = code.indexOf(QLatin1Char('('), i + 2);
            if (open < 0)
                return code;
            const QString closing = QLatin1Char(')') + code.mid(i + 2, open - i - 2) + QLatin1Char('"');
            qsizetype end = code.indexOf(closing, open + 1);
            end = end < 0 ? n : end + closing.size();
            blank(i + 2, end - 1);
            i = end;
        } else if (c == QLatin1Char('"') || c == QLatin1Char('\'')) {
            if (c == QLatin1Char('\'')) {
                // A digit separator (1'000) is no literal: the run before it starts with a digit.
                qsizetype start = i;
                while (start > 0 && isIdentifierChar(data[start - 1]))
                    --start;
                if (start < i && data[start].isDigit()) {
                    ++i;
                    continue;
                }
            }
            qsizetype k = i + 1;
            while (k < n && data[k] != c && data[k] != QLatin1Char('\n'))
                k += data[k] == QLatin1Char('\\') ? 2 : 1;
            k = std::min(k, n);
            blank(i + 1, k);
            i = k + 1;
        } else {
            ++i;
        }
    }
    for (auto it = include.globalMatch(code); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        code.replace(m.capturedStart(), m.capturedLength(), QString(m.capturedLength(), QLatin1Char(' ')));
    }
    return code;
}

// A look found: where it stands and the text of its line, whitespace collapsed.
struct Look {
    QString path;
    int line = 0;
    QString text;
};

// The types whose calls are followed from a variable, a temporary or an element.
enum class Type { None, FileInfo, FileInfoList, File, Dir, DirIterator, Settings, TextStream };

Type typeNamed(const QString &name)
{
    static const QHash<QString, Type> types = {
        {QStringLiteral("QFileInfo"), Type::FileInfo},       {QStringLiteral("QFileInfoList"), Type::FileInfoList},
        {QStringLiteral("QFile"), Type::File},               {QStringLiteral("QDir"), Type::Dir},
        {QStringLiteral("QDirIterator"), Type::DirIterator}, {QStringLiteral("QSettings"), Type::Settings},
        {QStringLiteral("QTextStream"), Type::TextStream}};
    return types.value(name, Type::None);
}

// A member call on a type: whether it looks at the file system, and the type it answers.
struct Member {
    bool look = false;
    Type result = Type::None;
};

Member memberOf(Type type, const QString &name)
{
    switch (type) {
    case Type::FileInfo: {
        // Only these work on the path's text; every other member asks the file system.
        static const QSet<QString> text = {
            QStringLiteral("fileName"),      QStringLiteral("baseName"),      QStringLiteral("completeBaseName"),
            QStringLiteral("suffix"),        QStringLiteral("completeSuffix"), QStringLiteral("path"),
            QStringLiteral("filePath"),      QStringLiteral("absolutePath"),  QStringLiteral("absoluteFilePath"),
            QStringLiteral("isRelative"),    QStringLiteral("isAbsolute"),    QStringLiteral("makeAbsolute"),
            QStringLiteral("setFile"),       QStringLiteral("setCaching"),    QStringLiteral("caching"),
            QStringLiteral("swap"),          QStringLiteral("isNativePath")};
        if (name == QLatin1String("dir") || name == QLatin1String("absoluteDir"))
            return {false, Type::Dir};
        return {!text.contains(name), Type::None};
    }
    case Type::Dir: {
        static const QSet<QString> looks = {
            QStringLiteral("exists"),  QStringLiteral("entryList"),  QStringLiteral("entryInfoList"),
            QStringLiteral("count"),   QStringLiteral("isEmpty"),    QStringLiteral("isReadable"),
            QStringLiteral("canonicalPath"), QStringLiteral("cd"),   QStringLiteral("cdUp")};
        return {looks.contains(name), name == QLatin1String("entryInfoList") ? Type::FileInfoList : Type::None};
    }
    case Type::File: {
        static const QSet<QString> looks = {
            QStringLiteral("exists"),   QStringLiteral("size"),     QStringLiteral("permissions"),
            QStringLiteral("symLinkTarget"), QStringLiteral("readAll"), QStringLiteral("readLine"),
            QStringLiteral("readLineInto"),  QStringLiteral("read"),    QStringLiteral("peek"),
            QStringLiteral("getChar")};
        return {looks.contains(name), Type::None};
    }
    case Type::FileInfoList: {
        static const QSet<QString> elements = {
            QStringLiteral("at"),    QStringLiteral("first"),      QStringLiteral("last"),
            QStringLiteral("value"), QStringLiteral("constFirst"), QStringLiteral("constLast"),
            QStringLiteral("front"), QStringLiteral("back")};
        return {false, elements.contains(name) ? Type::FileInfo : Type::None};
    }
    case Type::DirIterator:
        return {false, name == QLatin1String("fileInfo") ? Type::FileInfo : Type::None};
    case Type::TextStream: {
        static const QSet<QString> reads = {QStringLiteral("readAll"), QStringLiteral("readLine"),
                                            QStringLiteral("readLineInto"), QStringLiteral("read")};
        return {reads.contains(name), Type::None};
    }
    case Type::Settings:
    case Type::None:
        break;
    }
    return {};
}

// One source file's code, with what the patterns need to know about its brackets.
class Source {
public:
    Source(const QString &path, const QString &text)
        : m_path(path), m_lines(text.split(QLatin1Char('\n'))), m_code(codeOnly(text))
    {
        m_match.fill(-1, m_code.size());
        QList<qsizetype> open;
        const QChar *code = m_code.constData();
        for (qsizetype i = 0; i < m_code.size(); ++i) {
            const QChar c = code[i];
            if (c == QLatin1Char('(') || c == QLatin1Char('{') || c == QLatin1Char('[')) {
                open.append(i);
            } else if ((c == QLatin1Char(')') || c == QLatin1Char('}') || c == QLatin1Char(']')) && !open.isEmpty()) {
                m_match[open.last()] = i;
                m_match[i] = open.takeLast();
            }
        }
        qsizetype start = 0;
        for (const QString &line : m_lines) {
            m_lineStarts.append(start);
            start += line.size() + 1;
        }
    }

    const QString &code() const { return m_code; }
    qsizetype size() const { return m_code.size(); }
    QChar at(qsizetype i) const { return i >= 0 && i < m_code.size() ? m_code[i] : QChar(); }
    qsizetype matching(qsizetype i) const { return i >= 0 && i < m_match.size() ? m_match[i] : -1; }

    int lineOf(qsizetype offset) const
    {
        return int(std::upper_bound(m_lineStarts.cbegin(), m_lineStarts.cend(), offset) - m_lineStarts.cbegin());
    }
    QString lineText(int line) const { return m_lines.value(line - 1).simplified(); }

    qsizetype skipSpace(qsizetype i) const
    {
        while (i < m_code.size() && m_code[i].isSpace())
            ++i;
        return i;
    }
    qsizetype skipSpaceBack(qsizetype i) const
    {
        while (i >= 0 && m_code[i].isSpace())
            --i;
        return i;
    }

    // The innermost bracket open at offset, -1 at the top level.
    qsizetype enclosing(qsizetype offset) const
    {
        for (qsizetype i = offset - 1; i >= 0; --i) {
            const QChar c = m_code[i];
            if ((c == QLatin1Char('(') || c == QLatin1Char('{') || c == QLatin1Char('[')) && m_match[i] > offset)
                return i;
            if ((c == QLatin1Char(')') || c == QLatin1Char('}') || c == QLatin1Char(']')) && m_match[i] >= 0)
                i = m_match[i];
        }
        return -1;
    }

    // Whether an expression at offset begins a statement whose value nobody takes.
    bool startsStatement(qsizetype offset) const
    {
        const qsizetype before = skipSpaceBack(offset - 1);
        if (before < 0)
            return true;
        const QChar c = m_code[before];
        if (c == QLatin1Char(';') || c == QLatin1Char('{') || c == QLatin1Char('}') || c == QLatin1Char(')'))
            return true;
        const QString word = wordEndingAt(before);
        return word == QLatin1String("else") || word == QLatin1String("do");
    }

    // The identifier whose last character stands at offset, empty where none does.
    QString wordEndingAt(qsizetype offset) const
    {
        qsizetype start = offset + 1;
        while (start > 0 && isIdentifierChar(m_code[start - 1]))
            --start;
        return m_code.mid(start, offset + 1 - start);
    }

    const QString &path() const { return m_path; }

private:
    QString m_path;
    QStringList m_lines;
    QString m_code;
    QList<qsizetype> m_match;
    QList<qsizetype> m_lineStarts;
};

// A variable of a followed type, from its declaration to the end of its scope.
struct Variable {
    QString name;
    Type type = Type::None;
    qsizetype from = 0;
    qsizetype to = 0;
};

const QString kTypes = QStringLiteral("QFileInfoList|QFileInfo|QFile|QDirIterator|QDir|QSettings|QTextStream");

QList<Variable> variablesOf(const Source &source, bool wholeFile)
{
    static const QRegularExpression declaration(
        QStringLiteral("\\b(%1)\\b\\s*>?\\s*(?:const\\b\\s*)?[*&]*\\s*([A-Za-z_]\\w*)\\s*(?=[({=;:,)\\[])").arg(kTypes));
    static const QRegularExpression deduced(
        QStringLiteral("\\bauto\\s*[*&]*\\s*([A-Za-z_]\\w*)\\s*=\\s*(?:std::make_unique\\s*<\\s*|std::make_shared\\s*<\\s*"
                       "|new\\s+)?(%1)\\b")
            .arg(kTypes));
    static const QSet<QString> notNames = {QStringLiteral("const"), QStringLiteral("operator"),
                                           QStringLiteral("override"), QStringLiteral("final")};
    QList<Variable> variables;
    auto add = [&](const QString &name, Type type, qsizetype at) {
        const qsizetype after = source.skipSpace(at + name.size());
        if (notNames.contains(name)
            || (source.at(after) == QLatin1Char(':') && source.at(after + 1) == QLatin1Char(':')))
            return;
        Variable variable{name, type, at, source.size()};
        if (!wholeFile) {
            const qsizetype open = source.enclosing(at);
            if (open >= 0 && source.at(open) == QLatin1Char('(')) {
                // A parameter or a range-for's variable: its scope is the body that follows.
                qsizetype k = source.matching(open) + 1;
                while (k < source.size() && source.at(k) != QLatin1Char('{') && source.at(k) != QLatin1Char(';'))
                    ++k;
                variable.to = source.at(k) == QLatin1Char('{') ? source.matching(k) : k;
            } else if (open >= 0) {
                variable.to = source.matching(open);
            }
            if (variable.to < 0)
                variable.to = source.size();
        }
        variables.append(variable);
    };
    for (auto it = declaration.globalMatch(source.code()); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        add(m.captured(2), typeNamed(m.captured(1)), m.capturedStart(2));
    }
    for (auto it = deduced.globalMatch(source.code()); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        add(m.captured(1), typeNamed(m.captured(2)), m.capturedStart(1));
    }
    return variables;
}

class Scanner {
public:
    explicit Scanner(const Source &source, const QList<Variable> &members)
        : m_source(source), m_variables(members + variablesOf(source, false))
    {
        // A text stream reads a file only where it is made on one: QTextStream s(&file).
        static const QRegularExpression onFile(QStringLiteral("^\\s*[({]\\s*&\\s*([A-Za-z_]\\w*)\\s*[)}]"));
        m_variables.removeIf([this](const Variable &variable) {
            if (variable.type != Type::TextStream)
                return false;
            const qsizetype after = variable.from + variable.name.size();
            const QRegularExpressionMatch m = onFile.match(m_source.code().mid(after, 200));
            return !m.hasMatch() || typeAt(m.captured(1), after) != Type::File;
        });
    }

    QList<int> lines()
    {
        followVariables();
        temporariesAndStatics();
        hashedFiles();
        constructions();
        anyReceiver();
        systemCalls();
        QList<int> lines(m_lines.cbegin(), m_lines.cend());
        std::sort(lines.begin(), lines.end());
        return lines;
    }

private:
    void mark(qsizetype offset) { m_lines.insert(m_source.lineOf(offset)); }

    // Follows member calls from the end of an expression of the given type: a.b().c()[i].d().
    void follow(qsizetype end, Type type, bool statement)
    {
        qsizetype i = end;
        while (type != Type::None) {
            i = m_source.skipSpace(i);
            if (m_source.at(i) == QLatin1Char('[') && type == Type::FileInfoList) {
                i = m_source.matching(i) + 1;
                if (i <= 0)
                    return;
                type = Type::FileInfo;
                continue;
            }
            if (m_source.at(i) == QLatin1Char('.'))
                i += 1;
            else if (m_source.at(i) == QLatin1Char('-') && m_source.at(i + 1) == QLatin1Char('>'))
                i += 2;
            else
                return;
            i = m_source.skipSpace(i);
            const qsizetype nameStart = i;
            while (isIdentifierChar(m_source.at(i)))
                ++i;
            const QString name = m_source.code().mid(nameStart, i - nameStart);
            i = m_source.skipSpace(i);
            if (name.isEmpty() || m_source.at(i) != QLatin1Char('('))
                return;
            const qsizetype close = m_source.matching(i);
            if (close < 0)
                return;
            const Member member = memberOf(type, name);
            // An open whose answer nobody takes: what follows reads a file that may not be open.
            const bool unheededOpen = type == Type::File && name == QLatin1String("open") && statement
                                      && m_source.at(m_source.skipSpace(close + 1)) == QLatin1Char(';');
            if (member.look || unheededOpen)
                mark(nameStart);
            type = member.result;
            i = close + 1;
        }
    }

    Type typeAt(const QString &name, qsizetype offset) const
    {
        const Variable *found = nullptr;
        for (const Variable &variable : m_variables) {
            if (variable.name == name && variable.from <= offset && offset <= variable.to
                && (!found || variable.from > found->from))
                found = &variable;
        }
        return found ? found->type : Type::None;
    }

    void followVariables()
    {
        QSet<QString> names;
        for (const Variable &variable : m_variables)
            names.insert(variable.name);
        const QString &code = m_source.code();
        for (const QString &name : std::as_const(names)) {
            for (qsizetype start = code.indexOf(name); start >= 0; start = code.indexOf(name, start + 1)) {
                const qsizetype end = start + name.size();
                if (isIdentifierChar(m_source.at(start - 1)) || isIdentifierChar(m_source.at(end)))
                    continue;
                const qsizetype before = m_source.skipSpaceBack(start - 1);
                const QChar c = m_source.at(before);
                if (c == QLatin1Char('.') || (c == QLatin1Char('>') && m_source.at(before - 1) == QLatin1Char('-'))
                    || (c == QLatin1Char(':') && m_source.at(before - 1) == QLatin1Char(':')))
                    continue;
                const Type type = typeAt(name, start);
                if (type != Type::None)
                    follow(end, type, m_source.startsStatement(start));
            }
        }
    }

    void temporariesAndStatics()
    {
        static const QRegularExpression temporary(QStringLiteral("\\b(QFileInfo|QFile|QDir)\\s*\\("));
        for (auto it = temporary.globalMatch(m_source.code()); it.hasNext();) {
            const QRegularExpressionMatch m = it.next();
            if (qualifiedOrMember(m.capturedStart()))
                continue;
            const qsizetype close = m_source.matching(m.capturedEnd() - 1);
            if (close > 0)
                follow(close + 1, typeNamed(m.captured(1)), false);
        }
        static const QRegularExpression statics(
            QStringLiteral("\\b(?:(?:QFile|QFileInfo)\\s*::\\s*(?:exists|permissions|symLinkTarget)"
                           "|QStandardPaths\\s*::\\s*(?:findExecutable|locate|locateAll))\\s*\\("));
        for (auto it = statics.globalMatch(m_source.code()); it.hasNext();)
            mark(it.next().capturedStart());
    }

    // A hash fed from a file reads it: a look where the answer of the feed goes unasked.
    void hashedFiles()
    {
        static const QRegularExpression feed(
            QStringLiteral("\\b([A-Za-z_]\\w*)\\s*(?:\\.|->)\\s*addData\\s*\\(\\s*&?\\s*([A-Za-z_]\\w*)\\s*\\)"));
        for (auto it = feed.globalMatch(m_source.code()); it.hasNext();) {
            const QRegularExpressionMatch m = it.next();
            if (typeAt(m.captured(2), m.capturedStart(2)) == Type::File && m_source.startsStatement(m.capturedStart(1)))
                mark(m.capturedStart(1));
        }
    }

    // A listing and a parse of a path are looks where they are made.
    void constructions()
    {
        static const QRegularExpression made(
            QStringLiteral("\\b(?:(?:QDirIterator|QSettings)\\s*(?:[A-Za-z_]\\w*\\s*)?[({]"
                           "|(?:std::make_unique|std::make_shared)\\s*<\\s*(?:QDirIterator|QSettings)\\s*>\\s*\\("
                           "|new\\s+(?:QDirIterator|QSettings)\\s*[({])"));
        for (auto it = made.globalMatch(m_source.code()); it.hasNext();) {
            const QRegularExpressionMatch m = it.next();
            if (qualifiedOrMember(m.capturedStart()))
                continue;
            const qsizetype open = m.capturedEnd() - 1;
            const qsizetype close = m_source.matching(open);
            // QSettings' own scope (no path, no argument) reads nothing of ours.
            if (close > open && !m_source.code().mid(open + 1, close - open - 1).trimmed().isEmpty())
                mark(m.capturedStart());
        }
    }

    // Members that only the file-system classes have: a look whatever the receiver is.
    void anyReceiver()
    {
        static const QRegularExpression member(
            QStringLiteral("(?:\\.|->)\\s*(exists|isFile|isDir|isSymLink|isSymbolicLink|entryList|entryInfoList"
                           "|lastModified|lastRead|birthTime|metadataChangeTime|symLinkTarget|canonicalFilePath)"
                           "\\s*\\("));
        for (auto it = member.globalMatch(m_source.code()); it.hasNext();)
            mark(it.next().capturedStart(1));
    }

    void systemCalls()
    {
        static const QRegularExpression call(
            QStringLiteral("\\b(stat|lstat|fstat|fstatat|statx|access|faccessat|opendir|fdopendir|readdir|readlink"
                           "|readlinkat|realpath|scandir|nftw|glob|read|pread|readv)\\s*\\("));
        static const QSet<QString> reads = {QStringLiteral("read"), QStringLiteral("pread"), QStringLiteral("readv")};
        for (auto it = call.globalMatch(m_source.code()); it.hasNext();) {
            const QRegularExpressionMatch m = it.next();
            qsizetype start = m.capturedStart();
            // ::stat( is the system's; x.stat( and Class::stat( are not.
            const qsizetype before = m_source.skipSpaceBack(start - 1);
            if (m_source.at(before) == QLatin1Char(':') && m_source.at(before - 1) == QLatin1Char(':')) {
                const qsizetype scope = m_source.skipSpaceBack(before - 2);
                if (isIdentifierChar(m_source.at(scope)))
                    continue;
                start = before - 1;
            } else if (qualifiedOrMember(start)) {
                continue;
            } else if (isIdentifierChar(m_source.at(before)) && !kCallKeywords.contains(m_source.wordEndingAt(before))) {
                // After a type it is a declaration of a function of that name.
                continue;
            }
            // A read counts only where its answer goes unasked.
            if (reads.contains(m.captured(1)) && !m_source.startsStatement(start))
                continue;
            mark(m.capturedStart(1));
        }
        static const QRegularExpression filesystem(
            QStringLiteral("\\b(?:filesystem|fs)\\s*::\\s*(exists|is_\\w+|file_size|status|symlink_status"
                           "|last_write_time|directory_iterator|recursive_directory_iterator|hard_link_count"
                           "|equivalent|canonical|weakly_canonical|read_symlink|space)\\b"));
        for (auto it = filesystem.globalMatch(m_source.code()); it.hasNext();)
            mark(it.next().capturedStart(1));
    }

    // Whether the word at offset is a member (x.word, x->word) or qualified (Class::word).
    bool qualifiedOrMember(qsizetype offset) const
    {
        const qsizetype before = m_source.skipSpaceBack(offset - 1);
        const QChar c = m_source.at(before);
        return c == QLatin1Char('.') || (c == QLatin1Char('>') && m_source.at(before - 1) == QLatin1Char('-'))
               || (c == QLatin1Char(':') && m_source.at(before - 1) == QLatin1Char(':'));
    }

    const Source &m_source;
    QList<Variable> m_variables;
    QSet<int> m_lines;
};

// Reads a whole file; false with the reason when it does not read.
bool readWhole(const QString &path, QString *text, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = file.errorString();
        return false;
    }
    if (file.size() > kMaxSourceBytes) {
        *error = QStringLiteral("larger than %1 bytes").arg(kMaxSourceBytes);
        return false;
    }
    // The size was checked; a file that grew since fails below.
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError || bytes.size() > kMaxSourceBytes) {
        *error = file.errorString();
        return false;
    }
    *text = QString::fromUtf8(bytes);
    return true;
}

// The C and C++ sources below a folder, by path relative to root, never through a link.
// A folder that does not list fails: it would hide its looks.
bool sourcesBelow(const QString &root, const QString &relative, QStringList *paths, QString *error)
{
    static const QRegularExpression source(QStringLiteral("\\.(cpp|cc|cxx|c|h|hpp|hh|hxx|inc)$"));
    const QByteArray folder = QFile::encodeName(root + QLatin1Char('/') + relative);
    DIR *dir = ::opendir(folder.constData());
    if (!dir) {
        *error = QStringLiteral("%1: %2").arg(relative, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    QStringList names;
    for (;;) {
        errno = 0;
        const dirent *entry = ::readdir(dir);
        if (!entry) {
            const int failure = errno;
            ::closedir(dir);
            if (failure != 0) {
                *error = QStringLiteral("%1: %2").arg(relative, QString::fromLocal8Bit(std::strerror(failure)));
                return false;
            }
            break;
        }
        const QString name = QFile::decodeName(entry->d_name);
        if (name != QLatin1String(".") && name != QLatin1String(".."))
            names.append(name);
    }
    names.sort();
    for (const QString &name : names) {
        const QString path = relative + QLatin1Char('/') + name;
        struct stat st {};
        if (::lstat(QFile::encodeName(root + QLatin1Char('/') + path).constData(), &st) != 0) {
            *error = QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        }
        if (S_ISDIR(st.st_mode)) {
            if (!sourcesBelow(root, path, paths, error))
                return false;
        } else if (S_ISREG(st.st_mode) && source.match(name).hasMatch()) {
            paths->append(path);
        }
    }
    return true;
}

struct Entry {
    int listLine = 0;
    QString path;
    QString text;
    QString verdict;
};

struct List {
    QStringList folders;
    QList<Entry> entries;
};

// The list: '#' lines and blank lines are notes; "scan: FOLDER" names a folder to search;
// every other line is "PATH: LINE TEXT ==> VERDICT".
bool readList(const QString &path, List *list, QStringList *problems, QString *error)
{
    QString text;
    if (!readWhole(path, &text, error))
        return false;
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (int i = 0; i < lines.size(); ++i) {
        const QString line = lines[i].trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        if (line.startsWith(QLatin1String("scan:"))) {
            list->folders.append(line.mid(5).trimmed());
            continue;
        }
        const qsizetype colon = line.indexOf(QLatin1String(": "));
        const qsizetype arrow = line.indexOf(kArrow.trimmed());
        if (colon <= 0 || arrow < colon) {
            problems->append(QStringLiteral("%1:%2: not an entry (PATH: LINE TEXT ==> VERDICT): %3")
                                 .arg(path).arg(i + 1).arg(line));
            continue;
        }
        Entry entry{i + 1, line.left(colon), line.mid(colon + 2, arrow - colon - 2).simplified(),
                    line.mid(arrow + kArrow.trimmed().size()).trimmed()};
        if (entry.verdict.isEmpty())
            problems->append(QStringLiteral("%1:%2: the entry has no verdict: %3").arg(path).arg(i + 1).arg(line));
        list->entries.append(entry);
    }
    if (list->folders.isEmpty())
        problems->append(QStringLiteral("%1: names no folder to search (scan: FOLDER)").arg(path));
    return true;
}

QString entryLine(const QString &path, const QString &text, const QString &verdict)
{
    return path + QStringLiteral(": ") + text + kArrow + verdict;
}

}  // namespace

int main(int argc, char **argv)
{
    const QStringList arguments = [&] {
        QStringList all;
        for (int i = 1; i < argc; ++i)
            all.append(QString::fromLocal8Bit(argv[i]));
        return all;
    }();
    const bool missingMode = arguments.size() == 3 && arguments[2] == QLatin1String("--missing");
    if (arguments.size() != 2 && !missingMode) {
        printLine(stderr, QStringLiteral("usage: velmora-lookcheck ROOT LIST [--missing]"));
        return 2;
    }
    const QString root = arguments[0];
    const QString listPath = arguments[1];

    List list;
    QStringList problems;
    QString error;
    if (!readList(listPath, &list, &problems, &error)) {
        printLine(stderr, QStringLiteral("The list %1 did not read: %2").arg(listPath, error));
        return 2;
    }

    QStringList paths;
    for (const QString &folder : std::as_const(list.folders)) {
        if (!sourcesBelow(root, folder, &paths, &error)) {
            printLine(stderr, QStringLiteral("A folder to search did not list: %1").arg(error));
            return 2;
        }
    }
    const QSet<QString> sources(paths.cbegin(), paths.cend());

    // Each file's looks by line, then matched with the entries of the same file and text in
    // the order both stand: a file with identical look lines has an entry for each.
    QList<Look> looks;
    for (const QString &path : std::as_const(paths)) {
        QString text;
        if (!readWhole(root + QLatin1Char('/') + path, &text, &error)) {
            printLine(stderr, QStringLiteral("A source did not read: %1: %2").arg(path, error));
            return 2;
        }
        // A class's members are declared in its header and used throughout its source.
        QList<Variable> members;
        static const QRegularExpression sourceSuffix(QStringLiteral("\\.(cpp|cc|cxx)$"));
        if (sourceSuffix.match(path).hasMatch()) {
            const QString header = QString(path).replace(sourceSuffix, QStringLiteral(".h"));
            QString headerText;
            if (sources.contains(header)) {
                if (!readWhole(root + QLatin1Char('/') + header, &headerText, &error)) {
                    printLine(stderr, QStringLiteral("A source did not read: %1: %2").arg(header, error));
                    return 2;
                }
                members = variablesOf(Source(header, headerText), true);
                for (Variable &member : members) {
                    member.from = 0;
                    member.to = std::numeric_limits<qsizetype>::max();
                }
            }
        }
        const Source source(path, text);
        for (int line : Scanner(source, members).lines())
            looks.append({path, line, source.lineText(line)});
    }

    QMap<QPair<QString, QString>, QList<const Entry *>> entries;
    for (const Entry &entry : std::as_const(list.entries))
        entries[{entry.path, entry.text}].append(&entry);
    QList<const Look *> unlisted;
    for (const Look &look : std::as_const(looks)) {
        QList<const Entry *> &same = entries[{look.path, look.text}];
        if (same.isEmpty())
            unlisted.append(&look);
        else
            same.removeFirst();
    }
    QList<const Entry *> stale;
    for (const QList<const Entry *> &left : std::as_const(entries))
        stale.append(left);
    std::sort(stale.begin(), stale.end(), [](const Entry *a, const Entry *b) { return a->listLine < b->listLine; });

    if (missingMode) {
        printLine(stdout, QStringLiteral("# Looks not on the list: add each with its verdict"));
        for (const Look *look : std::as_const(unlisted))
            printLine(stdout, entryLine(look->path, look->text, QString()).trimmed());
        printLine(stdout, QStringLiteral("# Entries whose look is gone: remove them"));
        for (const Entry *entry : std::as_const(stale))
            printLine(stdout, entryLine(entry->path, entry->text, entry->verdict));
    } else {
        for (const QString &problem : std::as_const(problems))
            printLine(stdout, problem);
        for (const Look *look : std::as_const(unlisted))
            printLine(stdout, QStringLiteral("%1:%2: a look that is not on the list (%3): %4")
                                  .arg(look->path).arg(look->line).arg(listPath, look->text));
        for (const Entry *entry : std::as_const(stale))
            printLine(stdout, QStringLiteral("%1:%2: the entry's look is no longer in %3: %4")
                                  .arg(listPath).arg(entry->listLine).arg(entry->path, entry->text));
    }
    const bool agree = problems.isEmpty() && unlisted.isEmpty() && stale.isEmpty();
    if (agree && !missingMode)
        printLine(stdout, QStringLiteral("%1 looks in %2 files, each on the list").arg(looks.size()).arg(paths.size()));
    return agree ? 0 : 1;
}
