// velmora-lookcheck: finds every look at the file system in the product's sources whose
// failure Qt or the system folds into "not there" or "empty", holds them against the
// reviewed list (tests/looks/looks.txt), and fails on the calls that hide a look or write
// over a file in the product's code (README.md beside it describes the patterns and the list).
//
//   velmora-lookcheck ROOT LIST --product DIR... [--platform DIR...] [--tool DIR...]
//                     [--ini-parser FILE:FUNCTION...] [--missing]
//
// The folders to search are the command's, never the list's: a C or C++ file of the tree
// outside them (and outside tests/, bench/, fuzz/, cmake/ and the build folders) fails; one
// there that a product target compiles, as the build's files name it, is the product's.
// --product folders hold the agent's code, where the banned calls fail; --platform folders
// the platform layer's own, where the system's renames are looks; --tool folders hold the
// test host and tools, whose looks are listed as well. The innermost folder named decides.
// --missing prints what differs in the list's own format, with where each stands.
//
// Exit status: 0 when the list and the tree agree, 1 when they do not, 2 when the list, a
// source or a build file does not read or a folder does not list (a failed listing proves
// no absence).
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QList>
#include <QMap>
#include <QRegularExpression>
#include <QSet>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <initializer_list>
#include <limits>
#include <sys/stat.h>
#include <utility>

namespace {

constexpr qint64 kMaxSourceBytes = 16 * 1024 * 1024;
const QString kArrow = QStringLiteral("==>");
const QString kCannotReplace = QStringLiteral("cannot replace:");
// The key of a look outside every function and class.
const QString kFileScope = QStringLiteral("-");
// The top folders whose files the check need not search: the tests and their tools.
const QStringList kExemptTops = {QStringLiteral("tests"), QStringLiteral("bench"), QStringLiteral("fuzz"),
                                 QStringLiteral("cmake")};
// The build folders at the top (a folder holding a CMakeCache.txt is one wherever it is).
const QStringList kBuildTops = {QStringLiteral("build"), QStringLiteral("out")};
// The words after which a name followed by '(' is called, not declared.
const QSet<QString> kCallKeywords = {QStringLiteral("return"), QStringLiteral("else"), QStringLiteral("do"),
                                     QStringLiteral("case"), QStringLiteral("co_return"), QStringLiteral("throw"),
                                     QStringLiteral("co_await"), QStringLiteral("not")};

// Words that stand before an expression, never qualify a name: "and ::stat(p)".
const QSet<QString> kOperatorWords = {QStringLiteral("and"),    QStringLiteral("or"),     QStringLiteral("xor"),
                                      QStringLiteral("bitand"), QStringLiteral("bitor"),  QStringLiteral("new"),
                                      QStringLiteral("delete"), QStringLiteral("sizeof"), QStringLiteral("co_yield")};

bool isIdentifierChar(QChar c)
{
    return c.isLetterOrNumber() || c == QLatin1Char('_');
}

void printLine(FILE *stream, const QString &text)
{
    std::fputs(text.toLocal8Bit().constData(), stream);
    std::fputc('\n', stream);
}

// The source with comments blanked, and the insides of string and character literals too
// unless they are kept; every line break kept, so that offsets and lines stay those of the
// source and no pattern meets a comment or a text.
QString blanked(const QString &source, bool keepLiterals)
{
    QString code = source;
    const qsizetype n = code.size();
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
            if (!keepLiterals)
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
            if (!keepLiterals)
                blank(i + 1, k);
            i = k + 1;
        } else {
            ++i;
        }
    }
    if (!keepLiterals) {
        // An include names a header, no call: <QDirIterator> is no look.
        static const QRegularExpression include(QStringLiteral("^[ \\t]*#[ \\t]*include\\b[^\\n]*"),
                                                QRegularExpression::MultilineOption);
        for (auto it = include.globalMatch(code); it.hasNext();) {
            const QRegularExpressionMatch m = it.next();
            code.replace(m.capturedStart(), m.capturedLength(), QString(m.capturedLength(), QLatin1Char(' ')));
        }
    }
    return code;
}

// What an entry's text is matched by: white space only where it parts two words, so that
// no change of white space alone stales an entry.
QString keyOf(const QString &text)
{
    QString key;
    key.reserve(text.size());
    bool space = false;
    for (const QChar c : text) {
        if (c.isSpace()) {
            space = true;
            continue;
        }
        if (space && !key.isEmpty() && isIdentifierChar(key.back()) && isIdentifierChar(c))
            key += QLatin1Char(' ');
        key += c;
        space = false;
    }
    return key;
}

// The types whose calls are followed from a variable, a temporary or an element.
enum class Type {
    None,
    FileInfo,
    FileInfoList,
    File,
    TemporaryFile,
    Dir,
    DirIterator,
    Settings,
    TextStream,
    StorageInfo,
    Stream
};

// The names the text gives the followed types: Qt's and the standard library's own, and the
// classes of the tree derived from one or named for one (class LogFile : public QFile;
// using File = QFile;), which are followed as the type they stand for: a rename is the
// same by any name.
class TypeNames {
public:
    TypeNames() { rebuild(); }

    Type named(QString name) const
    {
        static const QRegularExpression space(QStringLiteral("\\s"));
        name.remove(space);
        if (name.startsWith(QLatin1String("::")))
            name = name.mid(2);
        if (name.startsWith(QLatin1String("std::")))
            name = name.mid(5);
        for (const Builtin &builtin : builtins()) {
            if (name == QLatin1String(builtin.name))
                return builtin.type;
        }
        return m_extra.value(name, Type::None);
    }

    // Every name of a followed type, as a pattern's alternatives.
    const QString &pattern() const { return m_pattern; }

    // The names of the given types, as a pattern's alternatives, longest first.
    QString of(std::initializer_list<Type> types) const
    {
        QStringList names;
        for (auto it = m_patterns.cbegin(); it != m_patterns.cend(); ++it) {
            if (std::find(types.begin(), types.end(), it.value()) != types.end())
                names.append(it.key());
        }
        return joined(names);
    }

    // Takes a name of the tree's own for a followed type; false where it is known.
    bool add(const QString &name, Type type)
    {
        if (type == Type::None || named(name) != Type::None)
            return false;
        m_extra.insert(name, type);
        rebuild();
        return true;
    }

private:
    // Qt's and the standard library's names (the latter without std::), each with the
    // pattern that finds it in the text.
    struct Builtin {
        const char *name;
        const char *pattern;
        Type type;
    };
    static const QList<Builtin> &builtins()
    {
        static const QList<Builtin> list = {{"QFileInfoList", "QFileInfoList", Type::FileInfoList},
                                            {"QFileInfo", "QFileInfo", Type::FileInfo},
                                            {"QFile", "QFile", Type::File},
                                            {"QTemporaryFile", "QTemporaryFile", Type::TemporaryFile},
                                            {"QDirIterator", "QDirIterator", Type::DirIterator},
                                            {"QDir", "QDir", Type::Dir},
                                            {"QSettings", "QSettings", Type::Settings},
                                            {"QTextStream", "QTextStream", Type::TextStream},
                                            {"QStorageInfo", "QStorageInfo", Type::StorageInfo},
                                            {"ifstream", "std\\s*::\\s*ifstream", Type::Stream},
                                            {"fstream", "std\\s*::\\s*fstream", Type::Stream}};
        return list;
    }

    static QString joined(QStringList names)
    {
        // The longest first, so that no name stops at another that begins it (QFile, QFileInfo).
        std::sort(names.begin(), names.end(), [](const QString &a, const QString &b) {
            return a.size() != b.size() ? a.size() > b.size() : a < b;
        });
        return names.join(QLatin1Char('|'));
    }

    void rebuild()
    {
        m_patterns.clear();
        for (const Builtin &builtin : builtins())
            m_patterns.insert(QLatin1String(builtin.pattern), builtin.type);
        for (auto it = m_extra.cbegin(); it != m_extra.cend(); ++it)
            m_patterns.insert(it.key(), it.value());
        m_pattern = joined(m_patterns.keys());
    }

    QHash<QString, Type> m_extra;
    QMap<QString, Type> m_patterns;
    QString m_pattern;
};

// The classes the tree derives from a followed type, and the names it gives one by an alias,
// from the code of every source (comments and texts blanked): a class whose base is one is
// followed as that base, whichever file declares it, and so is one derived from it.
TypeNames typeNamesOf(const QList<QString> &codes)
{
    static const QRegularExpression derived(QStringLiteral(
        "\\b(?:class|struct)\\s+(?:[A-Za-z_]\\w*\\s+)*?([A-Za-z_]\\w*)\\s*(?:final\\s*)?:(?!:)([^{};]*)\\{"));
    static const QRegularExpression usingAlias(QStringLiteral("\\busing\\s+([A-Za-z_]\\w*)\\s*=\\s*([^;{}()]+);"));
    static const QRegularExpression typedefAlias(
        QStringLiteral("\\btypedef\\s+([^;{}()]+?)\\s*\\b([A-Za-z_]\\w*)\\s*;"));
    static const QRegularExpression words(
        QStringLiteral("\\b(?:public|protected|private|virtual|const|typename|volatile)\\b|[*&]"));
    // Each name with what it stands for: the bases of a class, the type of an alias.
    QList<std::pair<QString, QStringList>> candidates;
    for (const QString &code : codes) {
        for (auto it = derived.globalMatch(code); it.hasNext();) {
            const QRegularExpressionMatch m = it.next();
            candidates.append({m.captured(1), m.captured(2).split(QLatin1Char(','))});
        }
        for (auto it = usingAlias.globalMatch(code); it.hasNext();) {
            const QRegularExpressionMatch m = it.next();
            candidates.append({m.captured(1), {m.captured(2)}});
        }
        for (auto it = typedefAlias.globalMatch(code); it.hasNext();) {
            const QRegularExpressionMatch m = it.next();
            candidates.append({m.captured(2), {m.captured(1)}});
        }
    }
    TypeNames names;
    // A class derived from a derived one is known once its base is: rounds until none is added.
    for (bool added = true; added;) {
        added = false;
        for (const auto &[name, bases] : std::as_const(candidates)) {
            for (QString base : bases) {
                base.remove(words);
                if (names.add(name, names.named(base))) {
                    added = true;
                    break;
                }
            }
        }
    }
    return names;
}

// What a finding is: a look, or one of the calls that hide a look or write over a file,
// banned in the product's code (a copy is allowed where its entry says why it cannot
// replace a file). Replace is the system's and the standard library's renames, copies
// and tree removals, and the platform's own replacing move: the platform's code may make
// them, as looks with their verdicts. SettingsName is a QSettings whose making the text
// does not show (a format or scope named, one held in a template), none in the INI parse
// helper. A splice is a line that goes on in the next.
enum class Kind { Look, Copy, Rename, RemoveTree, Settings, SettingsName, Replace, HelperCall, Splice };

// A member call on a type: what it is, and the type it answers.
struct Member {
    bool look = false;
    Kind kind = Kind::Look;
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
            return {false, Kind::Look, Type::Dir};
        return {!text.contains(name), Kind::Look, Type::None};
    }
    case Type::Dir: {
        static const QSet<QString> looks = {
            QStringLiteral("exists"),  QStringLiteral("entryList"),  QStringLiteral("entryInfoList"),
            QStringLiteral("count"),   QStringLiteral("isEmpty"),    QStringLiteral("isReadable"),
            QStringLiteral("canonicalPath"), QStringLiteral("cd"),   QStringLiteral("cdUp")};
        if (name == QLatin1String("rename"))
            return {true, Kind::Rename, Type::None};
        if (name == QLatin1String("removeRecursively"))
            return {true, Kind::RemoveTree, Type::None};
        return {looks.contains(name), Kind::Look,
                name == QLatin1String("entryInfoList") ? Type::FileInfoList : Type::None};
    }
    case Type::File:
    case Type::TemporaryFile: {
        static const QSet<QString> looks = {
            QStringLiteral("exists"),   QStringLiteral("size"),     QStringLiteral("permissions"),
            QStringLiteral("symLinkTarget"), QStringLiteral("readAll"), QStringLiteral("readLine"),
            QStringLiteral("readLineInto"),  QStringLiteral("read"),    QStringLiteral("peek"),
            QStringLiteral("getChar")};
        if (name == QLatin1String("rename"))
            return {true, Kind::Rename, Type::None};
        if (name == QLatin1String("copy"))
            return {true, Kind::Copy, Type::None};
        return {looks.contains(name), Kind::Look, Type::None};
    }
    case Type::FileInfoList: {
        static const QSet<QString> elements = {
            QStringLiteral("at"),    QStringLiteral("first"),      QStringLiteral("last"),
            QStringLiteral("value"), QStringLiteral("constFirst"), QStringLiteral("constLast"),
            QStringLiteral("front"), QStringLiteral("back")};
        return {false, Kind::Look, elements.contains(name) ? Type::FileInfo : Type::None};
    }
    case Type::DirIterator:
        return {false, Kind::Look, name == QLatin1String("fileInfo") ? Type::FileInfo : Type::None};
    case Type::TextStream: {
        static const QSet<QString> reads = {QStringLiteral("readAll"), QStringLiteral("readLine"),
                                            QStringLiteral("readLineInto"), QStringLiteral("read")};
        return {reads.contains(name), Kind::Look, Type::None};
    }
    case Type::StorageInfo:
        return {name == QLatin1String("setPath") || name == QLatin1String("refresh"), Kind::Look, Type::None};
    case Type::Stream: {
        static const QSet<QString> looks = {QStringLiteral("open"), QStringLiteral("read"), QStringLiteral("get"),
                                            QStringLiteral("getline"), QStringLiteral("readsome"),
                                            QStringLiteral("peek")};
        return {looks.contains(name), Kind::Look, Type::None};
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
        : m_path(path), m_text(text), m_code(blanked(text, false)),
          m_display(blanked(text, true).split(QLatin1Char('\n')))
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
        for (const QString &line : m_display) {
            m_lineStarts.append(start);
            start += line.size() + 1;
        }
    }

    const QString &path() const { return m_path; }
    const QString &text() const { return m_text; }
    const QString &code() const { return m_code; }
    qsizetype size() const { return m_code.size(); }
    QChar at(qsizetype i) const { return i >= 0 && i < m_code.size() ? m_code[i] : QChar(); }
    qsizetype matching(qsizetype i) const { return i >= 0 && i < m_match.size() ? m_match[i] : -1; }
    QString between(qsizetype open) const
    {
        const qsizetype close = matching(open);
        return close > open ? m_code.mid(open + 1, close - open - 1) : QString();
    }

    int lineOf(qsizetype offset) const
    {
        return int(std::upper_bound(m_lineStarts.cbegin(), m_lineStarts.cend(), offset) - m_lineStarts.cbegin());
    }
    // A line as an entry shows it: comments out, white space collapsed.
    QString lineText(int line) const { return m_display.value(line - 1).simplified(); }

    qsizetype skipSpace(qsizetype i) const
    {
        while (i < m_code.size() && m_code[i].isSpace())
            ++i;
        return i;
    }
    qsizetype skipSpaceBack(qsizetype i) const
    {
        while (i >= 0 && i < m_code.size() && m_code[i].isSpace())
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

    // How the name at offset is qualified, and where the name with its qualification starts:
    // ::name and std::name are the system's (the C++ library declares the C functions in
    // std as well), x.name, x->name and Class::name another's; a plain name is the system's
    // unless the file declares it.
    enum class Scope { Global, Plain, Other };
    std::pair<Scope, qsizetype> scopeOf(qsizetype offset) const
    {
        const qsizetype before = skipSpaceBack(offset - 1);
        if (at(before) == QLatin1Char(':') && at(before - 1) == QLatin1Char(':')) {
            const qsizetype scope = skipSpaceBack(before - 2);
            // return ::rename(a, b): a word that qualifies nothing.
            if (!isIdentifierChar(at(scope)) || kCallKeywords.contains(wordEndingAt(scope))
                || kOperatorWords.contains(wordEndingAt(scope)))
                return {Scope::Global, before - 1};
            if (wordEndingAt(scope) != QLatin1String("std"))
                return {Scope::Other, offset};
            // std::name or ::std::name, never Class::std::name.
            const qsizetype outer = skipSpaceBack(scope - 3);
            if (at(outer) == QLatin1Char(':') && at(outer - 1) == QLatin1Char(':')
                && isIdentifierChar(at(skipSpaceBack(outer - 2))))
                return {Scope::Other, offset};
            return {Scope::Global, scope - 2};
        }
        return {qualifiedOrMember(offset) ? Scope::Other : Scope::Plain, offset};
    }

    // Whether the word at offset is a member (x.word, x->word) or qualified (Class::word).
    bool qualifiedOrMember(qsizetype offset) const
    {
        const qsizetype before = skipSpaceBack(offset - 1);
        const QChar c = at(before);
        return c == QLatin1Char('.') || (c == QLatin1Char('>') && at(before - 1) == QLatin1Char('-'))
               || (c == QLatin1Char(':') && at(before - 1) == QLatin1Char(':'));
    }

    // Whether a name at offset, followed by '(', is declared there rather than called: it
    // follows a type (its qualification skipped), as in "bool Class::name(", "int name(" or
    // "QString &name(" (the sign against the name; "a & name(" is an operation).
    bool declaredAt(qsizetype offset) const
    {
        qsizetype start = offset;
        qsizetype before = skipSpaceBack(start - 1);
        // Over the qualification: A::B::name.
        while (at(before) == QLatin1Char(':') && at(before - 1) == QLatin1Char(':')) {
            qsizetype b = skipSpaceBack(before - 2);
            if (at(b) == QLatin1Char('>'))
                b = skipSpaceBack(angleOpening(b) - 1);
            while (isIdentifierChar(at(b)))
                --b;
            start = b + 1;
            before = skipSpaceBack(b);
        }
        const QChar c = at(before);
        if (definesMacro(before))
            return false;  // #define MOVE QFile::rename names it
        if (c == QLatin1Char('&') || c == QLatin1Char('*')) {
            if (before != start - 1)
                return false;
            qsizetype sign = before;
            while (at(sign) == QLatin1Char('&') || at(sign) == QLatin1Char('*'))
                --sign;
            const qsizetype type = skipSpaceBack(sign);
            return type < sign && (isIdentifierChar(at(type)) || at(type) == QLatin1Char('>'))
                   && !kCallKeywords.contains(wordEndingAt(type));
        }
        if (c == QLatin1Char('>') && at(before - 1) != QLatin1Char('-')) {
            // A template's arguments close the type ("QList<int> name("); "x > name(" compares.
            const qsizetype opening = angleOpening(before);
            return opening < before && isIdentifierChar(at(opening - 1));
        }
        return isIdentifierChar(c) && !kCallKeywords.contains(wordEndingAt(before));
    }

    // Whether the word ending at offset is the name a #define gives its macro.
    bool definesMacro(qsizetype offset) const
    {
        if (!isIdentifierChar(at(offset)))
            return false;
        qsizetype start = offset;
        while (start > 0 && isIdentifierChar(m_code[start - 1]))
            --start;
        const qsizetype lineStart = m_code.lastIndexOf(QLatin1Char('\n'), start - 1) + 1;
        static const QRegularExpression define(QStringLiteral("^\\s*#\\s*define\\s+$"));
        return define.match(m_code.mid(lineStart, start - lineStart)).hasMatch();
    }

    // Where a look at offset stands in a function whose body is nothing but one return
    // statement (a wrapper: it answers the look to its callers), that function as an entry
    // names it; empty otherwise. A lambda's body is its function's part, never a wrapper.
    QString wrapperAt(qsizetype offset) const
    {
        qsizetype brace = enclosing(offset);
        while (brace >= 0 && m_code[brace] != QLatin1Char('{'))
            brace = enclosing(brace);
        const qsizetype close = matching(brace);
        if (brace < 0 || close < 0 || functionOpenedBy(brace).isEmpty())
            return {};
        const qsizetype first = skipSpace(brace + 1);
        if (m_code.mid(first, 6) != QLatin1String("return") || isIdentifierChar(at(first + 6)))
            return {};
        for (qsizetype i = first; i < close; ++i) {
            const QChar c = m_code[i];
            if ((c == QLatin1Char('(') || c == QLatin1Char('{') || c == QLatin1Char('[')) && m_match[i] > i)
                i = m_match[i];
            else if (c == QLatin1Char(';'))
                return skipSpace(i + 1) == close ? functionAt(offset) : QString();
        }
        return {};
    }

    // The '<' of the template arguments that hold offset; -1 where none is seen.
    qsizetype angleOpeningBefore(qsizetype offset) const
    {
        int depth = 0;
        for (qsizetype i = offset - 1; i >= 0; --i) {
            const QChar c = m_code[i];
            if ((c == QLatin1Char(')') || c == QLatin1Char(']')) && m_match[i] >= 0)
                i = m_match[i];
            else if (c == QLatin1Char('>') && at(i - 1) != QLatin1Char('-'))
                ++depth;
            else if (c == QLatin1Char('<') && depth-- == 0)
                return i;
            else if (c == QLatin1Char(';') || c == QLatin1Char('{') || c == QLatin1Char('}') || c == QLatin1Char('('))
                break;
        }
        return -1;
    }

    // The '<' that opens the template arguments whose '>' stands at offset.
    qsizetype angleOpening(qsizetype offset) const
    {
        int depth = 0;
        for (qsizetype i = offset; i >= 0; --i) {
            const QChar c = m_code[i];
            if (c == QLatin1Char('>'))
                ++depth;
            else if (c == QLatin1Char('<') && --depth == 0)
                return i;
            else if (c == QLatin1Char(';') || c == QLatin1Char('{') || c == QLatin1Char('}'))
                break;
        }
        return offset;
    }

    // The function an offset stands in, as an entry names it: its name as written,
    // qualified by the classes it is defined in ("Files::creationTime", "LogHandler::~LogHandler",
    // "A::operator()"); a lambda is part of the function it stands in; a class's own body
    // outside its functions is the class; outside every function and class, "-".
    QString functionAt(qsizetype offset) const
    {
        QString function;
        QStringList classes;
        for (qsizetype i = enclosing(offset); i >= 0; i = enclosing(i)) {
            if (m_code[i] != QLatin1Char('{'))
                continue;
            if (function.isEmpty()) {
                const QString name = functionOpenedBy(i);
                if (!name.isEmpty()) {
                    function = name;
                    continue;
                }
            }
            const QString type = classOpenedBy(i);
            if (!type.isEmpty())
                classes.prepend(type);
            else if (!function.isEmpty() && !functionOpenedBy(i).isEmpty())
                break;  // a class of a function's own: its functions are named within it
        }
        if (function.isEmpty())
            return classes.isEmpty() ? kFileScope : classes.join(QStringLiteral("::"));
        classes.append(function);
        return classes.join(QStringLiteral("::"));
    }

private:
    // The name of the function whose body the brace at offset opens, empty where it opens
    // none (a block, a lambda, a class, a namespace, an initialiser).
    QString functionOpenedBy(qsizetype brace) const
    {
        static const QSet<QString> notFunctions = {
            QStringLiteral("if"),       QStringLiteral("for"),          QStringLiteral("while"),
            QStringLiteral("switch"),   QStringLiteral("catch"),        QStringLiteral("return"),
            QStringLiteral("sizeof"),   QStringLiteral("alignof"),      QStringLiteral("static_assert"),
            QStringLiteral("foreach"),  QStringLiteral("Q_FOREACH"),    QStringLiteral("forever"),
            QStringLiteral("new"),      QStringLiteral("delete"),       QStringLiteral("constexpr"),
            QStringLiteral("requires"), QStringLiteral("co_return"),    QStringLiteral("throw")};
        static const QSet<QString> specifiers = {QStringLiteral("noexcept"), QStringLiteral("decltype"),
                                                 QStringLiteral("alignas"), QStringLiteral("__attribute__")};
        qsizetype p = skipSpaceBack(brace - 1);
        int angles = 0;
        for (int steps = 0; steps < 256 && p >= 0; ++steps) {
            const QChar c = m_code[p];
            if (c == QLatin1Char(')')) {
                const qsizetype open = matching(p);
                if (open < 0)
                    return {};
                const qsizetype q = skipSpaceBack(open - 1);
                if (at(q) == QLatin1Char(']'))
                    return {};  // a lambda
                qsizetype start = q;
                const QString name = nameEndingAt(q, &start);
                if (name.isEmpty() || notFunctions.contains(name))
                    return {};
                if (specifiers.contains(name)) {
                    p = skipSpaceBack(start - 1);
                    continue;
                }
                const qsizetype before = skipSpaceBack(start - 1);
                if (isInitialiserStep(before)) {
                    p = skipSpaceBack(before - 1);
                    continue;
                }
                return name;
            }
            if (c == QLatin1Char('}')) {
                // A member's braced initialiser in a constructor's list: m_x{1}.
                const qsizetype open = matching(p);
                const qsizetype q = skipSpaceBack(open - 1);
                qsizetype start = q;
                if (open < 0 || !isIdentifierChar(at(q)) || nameEndingAt(q, &start).isEmpty())
                    return {};
                const qsizetype before = skipSpaceBack(start - 1);
                if (!isInitialiserStep(before))
                    return {};
                p = skipSpaceBack(before - 1);
                continue;
            }
            if (isIdentifierChar(c)) {
                // Specifiers and a trailing return type between the parameters and the body.
                while (p >= 0 && isIdentifierChar(m_code[p]))
                    --p;
                p = skipSpaceBack(p);
                continue;
            }
            if (c == QLatin1Char('>') && at(p - 1) == QLatin1Char('-')) {
                p = skipSpaceBack(p - 2);
                continue;
            }
            if (c == QLatin1Char('>') || c == QLatin1Char('<')) {
                angles += c == QLatin1Char('>') ? 1 : -1;
                if (angles < 0)
                    return {};
                p = skipSpaceBack(p - 1);
                continue;
            }
            if (c == QLatin1Char(':') && at(p - 1) == QLatin1Char(':')) {
                p = skipSpaceBack(p - 2);
                continue;
            }
            if (c == QLatin1Char('&') || c == QLatin1Char('*') || (c == QLatin1Char(',') && angles > 0)) {
                p = skipSpaceBack(p - 1);
                continue;
            }
            return {};
        }
        return {};
    }

    // Whether the character at offset parts a constructor's initialisers: the ',' between
    // two, or the single ':' that opens the list.
    bool isInitialiserStep(qsizetype offset) const
    {
        const QChar c = at(offset);
        static const QSet<QString> labels = {QStringLiteral("public"),  QStringLiteral("private"),
                                             QStringLiteral("protected"), QStringLiteral("signals"),
                                             QStringLiteral("slots"),   QStringLiteral("Q_SLOTS"),
                                             QStringLiteral("Q_SIGNALS")};
        if (c == QLatin1Char(','))
            return true;
        // "public:" before an inline constructor is a label, no initialiser list.
        return c == QLatin1Char(':') && at(offset - 1) != QLatin1Char(':') && at(offset + 1) != QLatin1Char(':')
               && !labels.contains(wordEndingAt(skipSpaceBack(offset - 1)));
    }

    // The name that ends at offset, as a function is named: qualified (A::B::f), a
    // destructor (~A), an operator (operator(), operator==); start is where it begins.
    QString nameEndingAt(qsizetype q, qsizetype *start) const
    {
        static const QString operatorSigns = QStringLiteral("=!<>+-*/%^&|~[],");
        QString name;
        qsizetype s = q;
        if (at(q) == QLatin1Char(')') && matching(q) >= 0) {
            const qsizetype o = matching(q);
            const qsizetype w = skipSpaceBack(o - 1);
            if (wordEndingAt(w) != QLatin1String("operator"))
                return {};
            s = w - 7;
            name = QStringLiteral("operator()");
        } else if (operatorSigns.contains(at(q))) {
            qsizetype k = q;
            while (k >= 0 && operatorSigns.contains(at(k)))
                --k;
            const qsizetype w = skipSpaceBack(k);
            if (wordEndingAt(w) == QLatin1String("operator")) {
                s = w - 7;
                name = QStringLiteral("operator") + m_code.mid(k + 1, q - k);
            } else if (at(q) == QLatin1Char('>')) {
                // A template's arguments: f<T>(...).
                const qsizetype opening = angleOpening(q);
                const qsizetype e = skipSpaceBack(opening - 1);
                if (opening == q || !isIdentifierChar(at(e)))
                    return {};
                return nameEndingAt(e, start);
            } else {
                return {};
            }
        } else {
            if (!isIdentifierChar(at(q)))
                return {};
            while (s > 0 && isIdentifierChar(at(s - 1)))
                --s;
            name = m_code.mid(s, q + 1 - s);
            if (name.front().isDigit())
                return {};
            if (at(s - 1) == QLatin1Char('~')) {
                --s;
                name.prepend(QLatin1Char('~'));
            }
        }
        for (;;) {
            qsizetype b = skipSpaceBack(s - 1);
            if (!(at(b) == QLatin1Char(':') && at(b - 1) == QLatin1Char(':')))
                break;
            b = skipSpaceBack(b - 2);
            if (at(b) == QLatin1Char('>'))
                b = skipSpaceBack(angleOpening(b) - 1);
            qsizetype w = b;
            while (w >= 0 && isIdentifierChar(at(w)))
                --w;
            const QString scope = m_code.mid(w + 1, b - w);
            name.prepend(scope + QStringLiteral("::"));
            s = w + 1;
            if (scope.isEmpty())
                break;
        }
        *start = s;
        return name;
    }

    // The name of the class, struct or union whose body the brace at offset opens.
    QString classOpenedBy(qsizetype brace) const
    {
        qsizetype k = brace - 1;
        while (k >= 0) {
            const QChar c = m_code[k];
            if (c == QLatin1Char(';') || c == QLatin1Char('{') || c == QLatin1Char('}'))
                break;
            if ((c == QLatin1Char(')') || c == QLatin1Char(']')) && m_match[k] >= 0)
                k = m_match[k];
            --k;
        }
        static const QRegularExpression head(
            QStringLiteral("(?<!\\benum\\s)\\b(?:class|struct|union)\\s+([\\w\\s]*?)\\s*(?::(?!:)[^=]*)?$"));
        const QRegularExpressionMatch m = head.match(m_code.mid(k + 1, brace - k - 1).simplified());
        if (!m.hasMatch())
            return {};
        QStringList words = m.captured(1).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        words.removeAll(QStringLiteral("final"));
        return words.isEmpty() ? QString() : words.last();
    }

    QString m_path;
    QString m_text;
    QString m_code;
    QStringList m_display;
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

// Where a declaration at offset is seen: its block; for a parameter or a range-for's
// variable, the body that follows.
qsizetype scopeEnd(const Source &source, qsizetype at)
{
    const qsizetype open = source.enclosing(at);
    qsizetype to = source.size();
    if (open >= 0 && source.at(open) == QLatin1Char('(')) {
        qsizetype k = source.matching(open) + 1;
        while (k < source.size() && source.at(k) != QLatin1Char('{') && source.at(k) != QLatin1Char(';'))
            ++k;
        to = source.at(k) == QLatin1Char('{') ? source.matching(k) : k;
    } else if (open >= 0) {
        to = source.matching(open);
    }
    return to < 0 ? source.size() : to;
}

QList<Variable> variablesOf(const Source &source, bool wholeFile, const TypeNames &types)
{
    const QRegularExpression declaration(
        QStringLiteral("\\b(%1)\\b\\s*>?\\s*(?:const\\b\\s*)?[*&]*\\s*([A-Za-z_]\\w*)\\s*(?=[({=;:,)\\[])")
            .arg(types.pattern()));
    static const QSet<QString> notNames = {QStringLiteral("const"), QStringLiteral("operator"),
                                           QStringLiteral("override"), QStringLiteral("final")};
    QList<Variable> variables;
    for (auto it = declaration.globalMatch(source.code()); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        const QString name = m.captured(2);
        const qsizetype at = m.capturedStart(2);
        const qsizetype after = source.skipSpace(at + name.size());
        if (notNames.contains(name) || (source.at(after) == QLatin1Char(':') && source.at(after + 1) == QLatin1Char(':')))
            continue;
        variables.append({name, types.named(m.captured(1)), at, wholeFile ? source.size() : scopeEnd(source, at)});
    }
    return variables;
}

// The names a file gives std::filesystem: an alias (namespace fs = std::filesystem), and
// whether its names are used unqualified (using namespace std::filesystem; using
// std::filesystem::exists).
struct FilesystemNames {
    QStringList aliases;
    bool unqualified = false;
};

FilesystemNames filesystemNamesOf(const QString &code)
{
    static const QRegularExpression alias(QStringLiteral(
        "\\bnamespace\\s+([A-Za-z_]\\w*)\\s*=\\s*(?:::\\s*)?std\\s*::\\s*(?:experimental\\s*::\\s*)?filesystem\\s*;"));
    FilesystemNames names;
    for (auto it = alias.globalMatch(code); it.hasNext();)
        names.aliases.append(it.next().captured(1));
    const QString spaces = QStringLiteral("(?:std\\s*::\\s*(?:experimental\\s*::\\s*)?filesystem")
                           + (names.aliases.isEmpty() ? QString() : QLatin1Char('|') + names.aliases.join(QLatin1Char('|')))
                           + QLatin1Char(')');
    const QRegularExpression used(QStringLiteral("\\busing\\s+(?:namespace\\s+)?(?:::\\s*)?%1\\b").arg(spaces));
    names.unqualified = used.match(code).hasMatch();
    return names;
}

// What the scan of a file found: each finding by its offset.
struct Finding {
    Kind kind = Kind::Look;
    QString helper;
    QString call;  // a call of the system or the standard library as the ban names it
};

class Scanner {
public:
    Scanner(const Source &source, const QList<Variable> &members, const FilesystemNames &headerNames,
            const QStringList &helpers, const TypeNames &types)
        : m_source(source), m_types(types), m_variables(members + variablesOf(source, false, types)),
          m_helpers(helpers),
          m_made(QStringLiteral("^\\s*(?:new\\s+|std\\s*::\\s*make_(?:unique|shared)\\s*<\\s*)?(%1)\\b\\s*>?\\s*[({]")
                     .arg(types.pattern())),
          m_folderStatic(
              QStringLiteral("^\\s*(?:%1)\\s*::\\s*(?:current|home|root|temp)\\s*\\(").arg(types.of({Type::Dir})))
    {
        m_filesystem = filesystemNamesOf(source.code());
        m_filesystem.aliases += headerNames.aliases;
        m_filesystem.unqualified = m_filesystem.unqualified || headerNames.unqualified;
        m_filesystemSpaces = (QStringList{QStringLiteral("filesystem"), QStringLiteral("fs")} + m_filesystem.aliases)
                                 .join(QLatin1Char('|'));
        deduceVariables();
        // A text stream reads a file only where it is made on one: QTextStream s(&file).
        static const QRegularExpression onFile(QStringLiteral("^\\s*[({]\\s*&\\s*([A-Za-z_]\\w*)\\s*[)}]"));
        m_variables.removeIf([this](const Variable &variable) {
            if (variable.type != Type::TextStream)
                return false;
            const qsizetype after = variable.from + variable.name.size();
            const QRegularExpressionMatch m = onFile.match(m_source.code().mid(after, 200));
            const Type target = m.hasMatch() ? typeAt(m.captured(1), after) : Type::None;
            return target != Type::File && target != Type::TemporaryFile;
        });
    }

    const QMap<qsizetype, Finding> &findings()
    {
        followVariables();
        temporariesAndStatics();
        hashedFiles();
        constructions();
        settingsNames();
        anyReceiver();
        systemCalls();
        replacingCalls();
        helperCalls();
        return m_findings;
    }

    // The helpers of the list whose name the file declares or calls.
    const QSet<QString> &helpersSeen() const { return m_helpersSeen; }

private:
    void mark(qsizetype offset, Kind kind = Kind::Look, const QString &helper = QString(),
              const QString &call = QString())
    {
        auto found = m_findings.find(offset);
        // A banned call at an offset is what it is reported as, whatever else marks it.
        if (found == m_findings.end() || found->kind == Kind::Look)
            m_findings.insert(offset, {kind, helper, call});
    }

    // Follows member calls from the end of an expression of the given type: a.b().c()[i].d().
    // Answers the type of the whole chain and where it ends; records nothing unless asked.
    std::pair<Type, qsizetype> follow(qsizetype end, Type type, bool statement, bool record)
    {
        qsizetype i = end;
        while (type != Type::None) {
            const qsizetype chainEnd = i;
            i = m_source.skipSpace(i);
            if (m_source.at(i) == QLatin1Char('[') && type == Type::FileInfoList) {
                i = m_source.matching(i) + 1;
                if (i <= 0)
                    return {Type::None, chainEnd};
                type = Type::FileInfo;
                continue;
            }
            if (m_source.at(i) == QLatin1Char('.'))
                i += 1;
            else if (m_source.at(i) == QLatin1Char('-') && m_source.at(i + 1) == QLatin1Char('>'))
                i += 2;
            else
                return {type, chainEnd};
            i = m_source.skipSpace(i);
            const qsizetype nameStart = i;
            while (isIdentifierChar(m_source.at(i)))
                ++i;
            const QString name = m_source.code().mid(nameStart, i - nameStart);
            i = m_source.skipSpace(i);
            if (name.isEmpty() || m_source.at(i) != QLatin1Char('('))
                return {Type::None, i};
            const qsizetype close = m_source.matching(i);
            if (close < 0)
                return {Type::None, i};
            Member member = memberOf(type, name);
            if ((type == Type::File || type == Type::TemporaryFile) && name == QLatin1String("open")) {
                const bool unheeded = statement && m_source.at(m_source.skipSpace(close + 1)) == QLatin1Char(';');
                member.look = unheeded || opensToRead(type, m_source.between(i));
            }
            if (record && member.look)
                mark(nameStart, member.kind);
            type = member.result;
            i = close + 1;
        }
        return {Type::None, i};
    }

    // Whether a QFile's open with the mode written in its arguments reads a file that is
    // there: a mode that names a read or an existing file only, or one the text does not
    // show (a variable, a constant). An open to write alone makes the file, or fails.
    static bool opensToRead(Type type, const QString &arguments)
    {
        static const QRegularExpression reads(QStringLiteral("\\b(?:ReadOnly|ExistingOnly)\\b"));
        static const QRegularExpression writes(QStringLiteral("\\b(?:WriteOnly|ReadWrite|Append|NewOnly|Truncate)\\b"));
        if (type == Type::TemporaryFile && arguments.trimmed().isEmpty())
            return false;  // QTemporaryFile::open() makes a new file
        return reads.match(arguments).hasMatch() || !writes.match(arguments).hasMatch();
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

    // The type of the expression that starts at offset, where the text shows it: a
    // followed variable, a temporary, new T(...), std::make_unique<T>(...), each with the
    // member calls that follow; and where it ends.
    std::pair<Type, qsizetype> expressionAt(qsizetype offset)
    {
        const QString ahead = m_source.code().mid(offset, 300);
        const QRegularExpressionMatch m = m_made.match(ahead);
        const QRegularExpressionMatch folder = m_folderStatic.match(ahead);
        if (m.hasMatch() || folder.hasMatch()) {
            const qsizetype open = offset + (m.hasMatch() ? m : folder).capturedEnd() - 1;
            const qsizetype close = m_source.matching(open);
            if (close < 0)
                return {Type::None, offset};
            return follow(close + 1, m.hasMatch() ? m_types.named(m.captured(1)) : Type::Dir, false, false);
        }
        qsizetype i = m_source.skipSpace(offset);
        const qsizetype start = i;
        while (isIdentifierChar(m_source.at(i)))
            ++i;
        if (i == start)
            return {Type::None, offset};
        const Type type = typeAt(m_source.code().mid(start, i - start), start);
        return type == Type::None ? std::pair<Type, qsizetype>{Type::None, offset} : follow(i, type, false, false);
    }

    // Variables whose type the text gives only through their initialiser: auto x = expr;
    // and a range-for's auto element of a followed list.
    void deduceVariables()
    {
        static const QRegularExpression deduced(
            QStringLiteral("\\bauto\\s*[*&]*\\s*([A-Za-z_]\\w*)\\s*=(?!=)"));
        static const QRegularExpression rangeFor(
            QStringLiteral("\\bfor\\s*\\(\\s*(?:const\\s+)?auto\\s*(?:const\\s*)?[*&]*\\s*([A-Za-z_]\\w*)\\s*:(?!:)"));
        QSet<qsizetype> known;
        for (const Variable &variable : std::as_const(m_variables))
            known.insert(variable.from);
        // A deduction may rest on another's: a few rounds settle every chain of them.
        for (int round = 0; round < 4; ++round) {
            bool added = false;
            for (auto it = deduced.globalMatch(m_source.code()); it.hasNext();) {
                const QRegularExpressionMatch m = it.next();
                const qsizetype at = m.capturedStart(1);
                if (known.contains(at))
                    continue;
                const auto [type, end] = expressionAt(m.capturedEnd());
                const QChar after = m_source.at(m_source.skipSpace(end));
                if (type == Type::None || (after != QLatin1Char(';') && after != QLatin1Char(',')))
                    continue;
                m_variables.append({m.captured(1), type, at, scopeEnd(m_source, at)});
                known.insert(at);
                added = true;
            }
            for (auto it = rangeFor.globalMatch(m_source.code()); it.hasNext();) {
                const QRegularExpressionMatch m = it.next();
                const qsizetype at = m.capturedStart(1);
                const qsizetype open = m_source.code().indexOf(QLatin1Char('('), m.capturedStart());
                if (known.contains(at))
                    continue;
                const auto [type, end] = expressionAt(m.capturedEnd());
                if (type != Type::FileInfoList || m_source.skipSpace(end) != m_source.matching(open))
                    continue;
                m_variables.append({m.captured(1), Type::FileInfo, at, scopeEnd(m_source, at)});
                known.insert(at);
                added = true;
            }
            if (!added)
                break;
        }
    }

    void followVariables()
    {
        QSet<QString> names;
        for (const Variable &variable : std::as_const(m_variables))
            names.insert(variable.name);
        const QString &code = m_source.code();
        for (const QString &name : std::as_const(names)) {
            for (qsizetype start = code.indexOf(name); start >= 0; start = code.indexOf(name, start + 1)) {
                const qsizetype end = start + name.size();
                if (isIdentifierChar(m_source.at(start - 1)) || isIdentifierChar(m_source.at(end))
                    || m_source.qualifiedOrMember(start))
                    continue;
                const Type type = typeAt(name, start);
                if (type == Type::None)
                    continue;
                follow(end, type, m_source.startsStatement(start), true);
                // A listing, a parse or a stream made on a path in a constructor's
                // initialisers: : m_settings(path, QSettings::IniFormat).
                const qsizetype open = m_source.skipSpace(end);
                const qsizetype before = m_source.skipSpaceBack(start - 1);
                if ((m_source.at(open) == QLatin1Char('(') || m_source.at(open) == QLatin1Char('{'))
                    && (m_source.at(before) == QLatin1Char(',')
                        || (m_source.at(before) == QLatin1Char(':') && m_source.at(before - 1) != QLatin1Char(':')))
                    && !m_source.between(open).trimmed().isEmpty())
                    markMade(type, start);
            }
        }
    }

    // A listing, a parse, a volume's look or a stream made on a path, where it is made.
    void markMade(Type type, qsizetype offset)
    {
        if (type == Type::Settings)
            mark(offset, Kind::Settings);
        else if (type == Type::DirIterator || type == Type::StorageInfo || type == Type::Stream)
            mark(offset);
    }

    void temporariesAndStatics()
    {
        const QString &code = m_source.code();
        const QRegularExpression temporary(
            QStringLiteral("\\b(%1)\\s*\\(").arg(m_types.of({Type::FileInfo, Type::File, Type::Dir})));
        for (auto it = temporary.globalMatch(code); it.hasNext();) {
            const QRegularExpressionMatch m = it.next();
            if (m_source.qualifiedOrMember(m.capturedStart()))
                continue;
            const qsizetype close = m_source.matching(m.capturedEnd() - 1);
            if (close > 0)
                follow(close + 1, m_types.named(m.captured(1)), false, true);
        }
        // A QDir a static answers: QDir::current().rename(a, b).
        const QRegularExpression folder(
            QStringLiteral("\\b(?:%1)\\s*::\\s*(?:current|home|root|temp)\\s*\\(").arg(m_types.of({Type::Dir})));
        for (auto it = folder.globalMatch(code); it.hasNext();) {
            const QRegularExpressionMatch m = it.next();
            const qsizetype close = m_source.matching(m.capturedEnd() - 1);
            if (!m_source.qualifiedOrMember(m.capturedStart()) && close > 0)
                follow(close + 1, Type::Dir, false, true);
        }
        // A static is named wherever it stands, a call or not: &QFile::rename, a macro's
        // body, qOverload<...>(&QFile::rename) all make the same call.
        const QRegularExpression statics(
            QStringLiteral("\\b(?:(%1)\\s*::\\s*(exists|permissions|symLinkTarget|rename|copy|removeRecursively)"
                           "|QStandardPaths\\s*::\\s*(?:findExecutable|locate|locateAll)"
                           "|QStorageInfo\\s*::\\s*(?:root|mountedVolumes))\\b")
                .arg(m_types.of({Type::File, Type::TemporaryFile, Type::FileInfo, Type::Dir})));
        for (auto it = statics.globalMatch(code); it.hasNext();) {
            const QRegularExpressionMatch m = it.next();
            // A class's own definition of the name (bool LogFile::rename(...)), or using QFile::rename.
            if (m_source.qualifiedOrMember(m.capturedStart()) || m_source.declaredAt(m.capturedStart()))
                continue;
            const Type type = m.capturedLength(1) > 0 ? m_types.named(m.captured(1)) : Type::None;
            const QString name = m.captured(2);
            const bool file = type == Type::File || type == Type::TemporaryFile;
            if (name == QLatin1String("rename")) {
                if (file || type == Type::Dir)
                    mark(m.capturedStart(), Kind::Rename);
            } else if (name == QLatin1String("copy")) {
                if (file)
                    mark(m.capturedStart(), Kind::Copy);
            } else if (name == QLatin1String("removeRecursively")) {
                if (type == Type::Dir)
                    mark(m.capturedStart(), Kind::RemoveTree);
            } else if (type != Type::Dir || name == QLatin1String("exists")) {
                mark(m.capturedStart());
            }
        }
    }

    // A hash fed from a file reads it: a look where the answer of the feed goes unasked.
    void hashedFiles()
    {
        static const QRegularExpression feed(
            QStringLiteral("\\b([A-Za-z_]\\w*)\\s*(?:\\.|->)\\s*addData\\s*\\(\\s*&?\\s*([A-Za-z_]\\w*)\\s*\\)"));
        for (auto it = feed.globalMatch(m_source.code()); it.hasNext();) {
            const QRegularExpressionMatch m = it.next();
            const Type type = typeAt(m.captured(2), m.capturedStart(2));
            if ((type == Type::File || type == Type::TemporaryFile) && m_source.startsStatement(m.capturedStart(1)))
                mark(m.capturedStart(1));
        }
    }

    // A listing, a parse, a volume's look or a stream of a path is a look where it is made.
    void constructions()
    {
        const QString types = m_types.of({Type::DirIterator, Type::Settings, Type::StorageInfo, Type::Stream});
        const QRegularExpression made(
            QStringLiteral("\\b(?:(%1)\\s*(?:[A-Za-z_]\\w*\\s*)?(?:=\\s*)?[({]"
                           "|(?:std\\s*::\\s*make_unique|std\\s*::\\s*make_shared)\\s*<\\s*(%1)\\s*>\\s*\\("
                           "|new\\s+(%1)\\s*[({])")
                .arg(types));
        for (auto it = made.globalMatch(m_source.code()); it.hasNext();) {
            const QRegularExpressionMatch m = it.next();
            if (m_source.qualifiedOrMember(m.capturedStart()))
                continue;
            const qsizetype open = m.capturedEnd() - 1;
            // QSettings' own scope (no path, no argument) reads nothing of ours.
            if (m_source.matching(open) > open && !m_source.between(open).trimmed().isEmpty()) {
                const QString type = m.captured(1) + m.captured(2) + m.captured(3);
                markMade(m_types.named(type), m.capturedStart());
            }
        }
        static const QRegularExpression getline(QStringLiteral("\\bstd\\s*::\\s*getline\\s*\\(\\s*([A-Za-z_]\\w*)\\b"));
        for (auto it = getline.globalMatch(m_source.code()); it.hasNext();) {
            const QRegularExpressionMatch m = it.next();
            if (typeAt(m.captured(1), m.capturedStart(1)) == Type::Stream)
                mark(m.capturedStart());
        }
    }

    // A QSettings made where the text does not show its making: a format or a scope named
    // (only a QSettings on a path or in a scope takes one: s.emplace(p, QSettings::IniFormat),
    // read({p, QSettings::IniFormat})), or one held by value in a template
    // (std::optional<QSettings>), which an emplace makes on any arguments.
    void settingsNames()
    {
        const QString settings = m_types.of({Type::Settings});
        const QRegularExpression named(QStringLiteral("\\b(?:%1)\\s*::\\s*(?:IniFormat|NativeFormat|InvalidFormat"
                                                      "|CustomFormat\\d+|UserScope|SystemScope|registerFormat|setPath"
                                                      "|setDefaultFormat)\\b")
                                           .arg(settings));
        for (auto it = named.globalMatch(m_source.code()); it.hasNext();) {
            const qsizetype at = it.next().capturedStart();
            if (!m_source.qualifiedOrMember(at))
                mark(at, Kind::SettingsName);
        }
        // Holders of a pointer: its object is made by a new or a make the text shows.
        static const QSet<QString> pointers = {QStringLiteral("unique_ptr"), QStringLiteral("shared_ptr"),
                                               QStringLiteral("weak_ptr"),   QStringLiteral("QScopedPointer"),
                                               QStringLiteral("QPointer"),   QStringLiteral("make_unique"),
                                               QStringLiteral("make_shared")};
        const QRegularExpression held(QStringLiteral("[<,]\\s*(?:const\\s+)?\\b(%1)\\s*(?=[,>])").arg(settings));
        for (auto it = held.globalMatch(m_source.code()); it.hasNext();) {
            const qsizetype at = it.next().capturedStart(1);
            const qsizetype opening = m_source.angleOpeningBefore(at);
            if (opening < 0 || !pointers.contains(m_source.wordEndingAt(m_source.skipSpaceBack(opening - 1))))
                mark(at, Kind::SettingsName);
        }
    }

    // Members that only the file-system classes have: a look whatever the receiver is.
    void anyReceiver()
    {
        static const QRegularExpression member(
            QStringLiteral("(?:\\.|->)\\s*(exists|isFile|isDir|isSymLink|isSymbolicLink|entryList|entryInfoList"
                           "|lastModified|lastRead|birthTime|metadataChangeTime|symLinkTarget|canonicalFilePath"
                           "|removeRecursively)\\s*\\("));
        for (auto it = member.globalMatch(m_source.code()); it.hasNext();) {
            const QRegularExpressionMatch m = it.next();
            mark(m.capturedStart(1), m.captured(1) == QLatin1String("removeRecursively") ? Kind::RemoveTree : Kind::Look);
        }
    }

    void systemCalls()
    {
        static const QRegularExpression call(QStringLiteral(
            "\\b(stat|lstat|fstat|fstatat|statx|stat64|lstat64|fstat64|fstatat64|statfs|fstatfs|statvfs|fstatvfs"
            "|statfs64|fstatfs64|statvfs64|fstatvfs64|access|faccessat|euidaccess|eaccess|opendir|fdopendir"
            "|readdir|readdir64|readlink|readlinkat|realpath|scandir|scandir64|scandirat|nftw|nftw64|ftw|glob|glob64"
            "|getxattr|lgetxattr|fgetxattr|listxattr|llistxattr|flistxattr|fopen|fopen64|freopen"
            "|open|open64|openat|openat64|read|pread|pread64|readv)\\s*\\("));
        static const QSet<QString> reads = {QStringLiteral("read"), QStringLiteral("pread"),
                                            QStringLiteral("pread64"), QStringLiteral("readv")};
        static const QSet<QString> opens = {QStringLiteral("open"), QStringLiteral("open64"), QStringLiteral("openat"),
                                            QStringLiteral("openat64")};
        static const QSet<QString> streams = {QStringLiteral("fopen"), QStringLiteral("fopen64"),
                                              QStringLiteral("freopen")};
        static const QRegularExpression flags(QStringLiteral("\\bO_[A-Z]+\\b"));
        static const QRegularExpression makes(QStringLiteral("\\bO_(?:WRONLY|CREAT)\\b"));
        for (auto it = call.globalMatch(m_source.code()); it.hasNext();) {
            const QRegularExpressionMatch m = it.next();
            const QString name = m.captured(1);
            const auto [scope, start] = m_source.scopeOf(m.capturedStart());
            if (scope == Source::Scope::Other || (scope == Source::Scope::Plain && m_source.declaredAt(start)))
                continue;
            const bool global = scope == Source::Scope::Global;
            const qsizetype open = m_source.skipSpace(m.capturedEnd() - 1);
            const QString arguments = m_source.between(open);
            // The system's open is known by its flags where it is not written ::open; one
            // that writes or makes the file is no look.
            if (opens.contains(name)
                && ((!global && !flags.match(arguments).hasMatch()) || makes.match(arguments).hasMatch()))
                continue;
            // A stream opened to write alone makes the file: "w", "a", "wx", without '+'.
            if (streams.contains(name) && !streamReads(open))
                continue;
            // A read counts only where its answer goes unasked.
            if (reads.contains(name) && !m_source.startsStatement(start))
                continue;
            mark(m.capturedStart(1));
        }
        const QString names = QStringLiteral(
            "exists|is_block_file|is_character_file|is_directory|is_empty|is_fifo|is_other|is_regular_file|is_socket"
            "|is_symlink|file_size|status|symlink_status|last_write_time|directory_iterator"
            "|recursive_directory_iterator|hard_link_count|equivalent|canonical|weakly_canonical|read_symlink|space");
        const QRegularExpression filesystem(
            QStringLiteral("\\b(?:%1)\\s*::\\s*(%2)\\b").arg(m_filesystemSpaces, names));
        for (auto it = filesystem.globalMatch(m_source.code()); it.hasNext();)
            mark(it.next().capturedStart(1));
        if (m_filesystem.unqualified) {
            // Unqualified, a function is known by its call and an iterator by its name.
            const QRegularExpression bare(
                QStringLiteral("\\b(?:(directory_iterator|recursive_directory_iterator)\\b|(%1)\\s*\\()").arg(names));
            for (auto it = bare.globalMatch(m_source.code()); it.hasNext();) {
                const QRegularExpressionMatch m = it.next();
                const qsizetype at = m.capturedStart();
                if (!m_source.qualifiedOrMember(at) && (m.capturedLength(1) > 0 || !m_source.declaredAt(at)))
                    mark(at);
            }
        }
    }

    // The calls that write over what has a name, or remove a tree, by the platform's rules
    // or none: the system's rename (::rename, std::rename, renameat, renameat2), the
    // standard library's filesystem rename, copy, replacing copy options and remove_all, and
    // the platform's replacing move. Each is named wherever it stands, a call or not (a
    // pointer, a macro's body); a copy_file is a copy, whose entry says why it cannot
    // replace.
    void replacingCalls()
    {
        const QString &code = m_source.code();
        static const QRegularExpression system(QStringLiteral("\\b(rename|renameat|renameat2)\\b"));
        for (auto it = system.globalMatch(code); it.hasNext();) {
            const QRegularExpressionMatch m = it.next();
            const auto [scope, start] = m_source.scopeOf(m.capturedStart());
            if (scope == Source::Scope::Other
                || (scope == Source::Scope::Plain
                    && (m_source.declaredAt(start) || shadowed(m.captured(1), m.capturedStart()))))
                continue;
            QString call = code.mid(start, m.capturedEnd() - start);
            call.remove(QRegularExpression(QStringLiteral("\\s")));
            mark(m.capturedStart(), Kind::Replace, QString(), call);
        }
        const QRegularExpression filesystem(
            QStringLiteral("\\b(?:%1)\\s*::\\s*(rename|copy|copy_file|remove_all)\\b").arg(m_filesystemSpaces));
        for (auto it = filesystem.globalMatch(code); it.hasNext();) {
            const QRegularExpressionMatch m = it.next();
            mark(m.capturedStart(1), m.captured(1) == QLatin1String("copy_file") ? Kind::Copy : Kind::Replace,
                 QString(), QStringLiteral("std::filesystem::") + m.captured(1));
        }
        static const QRegularExpression options(QStringLiteral("\\b(overwrite_existing|update_existing)\\b"));
        for (auto it = options.globalMatch(code); it.hasNext();) {
            const QRegularExpressionMatch m = it.next();
            const QChar before = m_source.at(m_source.skipSpaceBack(m.capturedStart() - 1));
            if (before != QLatin1Char('.') && before != QLatin1Char('>'))
                mark(m.capturedStart(), Kind::Replace, QString(),
                     QStringLiteral("std::filesystem::copy_options::") + m.captured(1));
        }
        if (m_filesystem.unqualified) {
            static const QRegularExpression bare(QStringLiteral("\\b(copy|copy_file|remove_all)\\s*\\("));
            for (auto it = bare.globalMatch(code); it.hasNext();) {
                const QRegularExpressionMatch m = it.next();
                const qsizetype at = m.capturedStart();
                if (m_source.scopeOf(at).first == Source::Scope::Plain && !m_source.declaredAt(at)
                    && !shadowed(m.captured(1), at))
                    mark(at, m.captured(1) == QLatin1String("copy_file") ? Kind::Copy : Kind::Replace, QString(),
                         QStringLiteral("std::filesystem::") + m.captured(1));
            }
        }
        static const QRegularExpression move(QStringLiteral("\\bmoveFileReplacing\\b"));
        for (auto it = move.globalMatch(code); it.hasNext();) {
            const qsizetype at = it.next().capturedStart();
            if (!m_source.declaredAt(at))
                mark(at, Kind::Replace, QString(), QStringLiteral("vplat::Files::moveFileReplacing"));
        }
    }

    // Whether a plain name at offset is a variable or parameter of that name (a function
    // passed in as rename), declared in a scope that holds offset.
    bool shadowed(const QString &name, qsizetype offset)
    {
        auto found = m_shadows.find(name);
        if (found == m_shadows.end()) {
            QList<std::pair<qsizetype, qsizetype>> scopes;
            const QRegularExpression word(QStringLiteral("\\b%1\\b").arg(name));
            for (auto it = word.globalMatch(m_source.code()); it.hasNext();) {
                const qsizetype at = it.next().capturedStart();
                const QChar after = m_source.at(m_source.skipSpace(at + name.size()));
                if (after != QLatin1Char('(') && m_source.scopeOf(at).first == Source::Scope::Plain
                    && m_source.declaredAt(at))
                    scopes.append({at, scopeEnd(m_source, at)});
            }
            found = m_shadows.insert(name, scopes);
        }
        return std::any_of(found->cbegin(), found->cend(),
                           [offset](const auto &scope) { return scope.first <= offset && offset <= scope.second; });
    }

    // Whether an fopen whose arguments open at offset may read a file that is there: its
    // mode, a literal, names a read or an update; a mode the text does not show may.
    bool streamReads(qsizetype open) const
    {
        static const QRegularExpression mode(QStringLiteral(",\\s*\"([^\"]*)\"\\s*(?:,[^,]*)?$"));
        const qsizetype close = m_source.matching(open);
        if (close < 0)
            return true;
        const QRegularExpressionMatch m = mode.match(m_source.text().mid(open + 1, close - open - 1));
        if (!m.hasMatch())
            return true;
        const QString text = m.captured(1);
        return text.startsWith(QLatin1Char('r')) || text.contains(QLatin1Char('+'));
    }

    // Every call of a helper the list names as a look: by its last name, as a member, a
    // qualified or a plain call; its declarations and its definition are none.
    void helperCalls()
    {
        for (const QString &helper : m_helpers) {
            const QString name = helper.section(QStringLiteral("::"), -1);
            const QRegularExpression call(QStringLiteral("\\b%1\\s*\\(").arg(QRegularExpression::escape(name)));
            for (auto it = call.globalMatch(m_source.code()); it.hasNext();) {
                const qsizetype start = it.next().capturedStart();
                m_helpersSeen.insert(helper);
                if (m_source.declaredAt(start))
                    continue;
                mark(start, Kind::HelperCall, helper);
            }
        }
    }

    const Source &m_source;
    const TypeNames &m_types;
    QList<Variable> m_variables;
    QStringList m_helpers;
    // An expression that makes a followed object, and a QDir's static that answers one.
    QRegularExpression m_made;
    QRegularExpression m_folderStatic;
    // The names std::filesystem goes by in the file, as a pattern's alternatives.
    QString m_filesystemSpaces;
    QHash<QString, QList<std::pair<qsizetype, qsizetype>>> m_shadows;
    FilesystemNames m_filesystem;
    QMap<qsizetype, Finding> m_findings;
    QSet<QString> m_helpersSeen;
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

// What the code of a folder is: a tool's (the simulated host and the tools: its looks are
// listed, no call is banned), the product's (the agent's: the calls that hide a look or
// write over a file are banned), or the platform layer's own, product code whose system
// and standard library renames, copies and tree removals are the platform's calls that
// never replace at work, listed as looks with their verdicts.
enum class Role { Tool, Product, Platform };

// The folders the command names, each with its role.
struct Folders {
    QMap<QString, Role> roles;

    // The innermost folder named that holds path; empty where none does.
    QString folderOf(const QString &path) const
    {
        QString best;
        for (auto it = roles.cbegin(); it != roles.cend(); ++it) {
            if ((path == it.key() || path.startsWith(it.key() + QLatin1Char('/'))) && it.key().size() > best.size())
                best = it.key();
        }
        return best;
    }
    bool holdsFolderBelow(const QString &folder) const
    {
        for (auto it = roles.cbegin(); it != roles.cend(); ++it) {
            if (it.key().startsWith(folder + QLatin1Char('/')))
                return true;
        }
        return false;
    }
};

struct Tree {
    QStringList sources;  // searched, by path relative to the root
    QStringList outside;  // C and C++ files outside every folder searched
    QStringList cmake;    // the build's files: CMakeLists.txt and *.cmake, wherever they are
};

// Any C or C++ suffix, and a configure_file template of such a file (config.h.in).
bool isSourceName(const QString &name)
{
    static const QRegularExpression source(
        QStringLiteral("\\.(c|cc|cp|cpp|cxx|c\\+\\+|h|hh|hp|hpp|hxx|h\\+\\+|inc|inl|ipp|tpp|tcc|txx|ixx|cppm|ccm|cxxm"
                       "|c\\+\\+m|mpp)(\\.in)?$"),
        QRegularExpression::CaseInsensitiveOption);
    return source.match(name).hasMatch();
}

bool isCMakeName(const QString &name)
{
    return name == QLatin1String("CMakeLists.txt") || name.endsWith(QLatin1String(".cmake"));
}

// Walks the tree below relative, never through a link, sorting its C and C++ files into
// those searched and those outside, and gathering the build's files everywhere (a product
// target may compile a file of an exempt folder). A folder that does not list fails: it
// would hide its files.
bool walk(const QString &root, const QString &relative, const Folders &folders, bool exempt, Tree *tree, QString *error)
{
    const QString folderPath = relative.isEmpty() ? root : root + QLatin1Char('/') + relative;
    DIR *dir = ::opendir(QFile::encodeName(folderPath).constData());
    if (!dir) {
        *error = QStringLiteral("%1: %2").arg(relative.isEmpty() ? QStringLiteral(".") : relative,
                                              QString::fromLocal8Bit(std::strerror(errno)));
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
    const bool searched = !folders.folderOf(relative).isEmpty();
    // A build folder, wherever it was configured, holds the build's own files.
    if (!searched && names.contains(QStringLiteral("CMakeCache.txt")) && !folders.holdsFolderBelow(relative))
        return true;
    names.sort();
    for (const QString &name : std::as_const(names)) {
        const QString path = relative.isEmpty() ? name : relative + QLatin1Char('/') + name;
        struct stat st {};
        if (::lstat(QFile::encodeName(root + QLatin1Char('/') + path).constData(), &st) != 0) {
            *error = QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        }
        if (S_ISDIR(st.st_mode)) {
            if (name == QLatin1String(".git") || (relative.isEmpty() && kBuildTops.contains(name)))
                continue;
            // The tests and their tools are walked for their build's files only.
            const bool exemptBelow =
                exempt || (relative.isEmpty() && kExemptTops.contains(name) && !folders.holdsFolderBelow(path));
            if (!walk(root, path, folders, exemptBelow, tree, error))
                return false;
        } else if (S_ISREG(st.st_mode) && isCMakeName(name)) {
            tree->cmake.append(path);
        } else if (S_ISREG(st.st_mode) && isSourceName(name) && !exempt) {
            (folders.folderOf(path).isEmpty() ? tree->outside : tree->sources).append(path);
        }
    }
    return true;
}

// The arguments of one command of a CMake file: its name, lower case, and its arguments
// (quotes taken off, comments out).
struct CMakeCommand {
    QString name;
    QStringList arguments;
};

QList<CMakeCommand> cmakeCommands(const QString &text)
{
    QList<CMakeCommand> commands;
    const qsizetype n = text.size();
    qsizetype i = 0;
    // A bracket argument or comment: [[...]] or [=[...]=].
    auto bracketEnd = [&text](qsizetype open) -> qsizetype {
        qsizetype k = open + 1;
        while (k < text.size() && text[k] == QLatin1Char('='))
            ++k;
        if (k >= text.size() || text[k] != QLatin1Char('['))
            return -1;
        const QString closing = QLatin1Char(']') + QString(k - open - 1, QLatin1Char('=')) + QLatin1Char(']');
        const qsizetype end = text.indexOf(closing, k + 1);
        return end < 0 ? text.size() : end + closing.size();
    };
    auto skipComment = [&](qsizetype at) {
        if (at + 1 < n && text[at + 1] == QLatin1Char('[')) {
            const qsizetype end = bracketEnd(at + 1);
            if (end >= 0)
                return end;
        }
        const qsizetype end = text.indexOf(QLatin1Char('\n'), at);
        return end < 0 ? n : end;
    };
    while (i < n) {
        const QChar c = text[i];
        if (c == QLatin1Char('#')) {
            i = skipComment(i);
            continue;
        }
        if (!(c.isLetter() || c == QLatin1Char('_'))) {
            ++i;
            continue;
        }
        qsizetype k = i;
        while (k < n && isIdentifierChar(text[k]))
            ++k;
        CMakeCommand command{text.mid(i, k - i).toLower(), {}};
        while (k < n && (text[k] == QLatin1Char(' ') || text[k] == QLatin1Char('\t')))
            ++k;
        if (k >= n || text[k] != QLatin1Char('(')) {
            i = k;
            continue;
        }
        ++k;
        int depth = 1;
        QString argument;
        bool inArgument = false;
        auto finish = [&]() {
            if (inArgument)
                command.arguments.append(argument);
            argument.clear();
            inArgument = false;
        };
        while (k < n && depth > 0) {
            const QChar a = text[k];
            if (a == QLatin1Char('#') && !inArgument) {
                k = skipComment(k);
            } else if (a == QLatin1Char('"')) {
                qsizetype e = k + 1;
                while (e < n && text[e] != QLatin1Char('"'))
                    e += text[e] == QLatin1Char('\\') ? 2 : 1;
                argument += text.mid(k + 1, std::min(e, n) - k - 1);
                inArgument = true;
                k = e + 1;
            } else if (a == QLatin1Char('[') && !inArgument && bracketEnd(k) >= 0) {
                const qsizetype e = bracketEnd(k);
                argument += text.mid(k, e - k);
                inArgument = true;
                k = e;
            } else if (a == QLatin1Char('(')) {
                ++depth;
                finish();
                ++k;
            } else if (a == QLatin1Char(')')) {
                --depth;
                finish();
                ++k;
            } else if (a.isSpace()) {
                finish();
                ++k;
            } else {
                argument += a;
                inArgument = true;
                ++k;
            }
        }
        commands.append(command);
        i = k;
    }
    return commands;
}

// The files of the tree that a product target compiles, wherever they lie: each C or C++
// file (or template of one) that a build file of the product, of the tools' and tests'
// common build (the top CMakeLists.txt, cmake/) names, and each a test's build file adds to
// a target the product's build files define. cmake/Sanitizers.cmake links an object of
// cmake/sanitizer into every program, the agent's included. The names are read as the text
// gives them, with the folders' variables of CMake; one built from another variable, or a
// glob, is not seen.
bool productCompiled(const QString &root, const Folders &folders, const QStringList &cmakeFiles, QSet<QString> *files,
                     QString *error)
{
    struct Named {
        QString base;         // its folder
        bool module = false;  // a *.cmake, whose relative names are its includer's
        bool product = false;
        QList<CMakeCommand> commands;
    };
    QList<Named> named;
    QSet<QString> productTargets;
    for (const QString &path : cmakeFiles) {
        QString text;
        if (!readWhole(root + QLatin1Char('/') + path, &text, error)) {
            *error = QStringLiteral("%1: %2").arg(path, *error);
            return false;
        }
        const QString folder = path.contains(QLatin1Char('/')) ? path.section(QLatin1Char('/'), 0, -2) : QString();
        const QString top = path.section(QLatin1Char('/'), 0, 0);
        const QString owner = folders.folderOf(path);
        const bool exempt = owner.isEmpty() && path.contains(QLatin1Char('/')) && kExemptTops.contains(top)
                            && top != QLatin1String("cmake");
        const bool tool = !owner.isEmpty() && folders.roles.value(owner) == Role::Tool;
        Named file{folder, path.endsWith(QLatin1String(".cmake")), !exempt && !tool, cmakeCommands(text)};
        if (file.product) {
            for (const CMakeCommand &command : std::as_const(file.commands)) {
                if ((command.name == QLatin1String("add_library") || command.name == QLatin1String("add_executable"))
                    && !command.arguments.isEmpty())
                    productTargets.insert(command.arguments.first());
            }
        }
        named.append(file);
    }
    static const QRegularExpression listDir(QStringLiteral("\\$\\{CMAKE_CURRENT_LIST_DIR\\}"));
    static const QRegularExpression sourceDir(QStringLiteral("\\$\\{CMAKE_CURRENT_SOURCE_DIR\\}"));
    static const QRegularExpression rootDir(QStringLiteral("\\$\\{\\w*SOURCE_DIR\\}"));
    static const QRegularExpression parts(QStringLiteral("[;<>]"));
    // The files of the tree an argument names: its path relative to the root, the
    // CMake file's folders given as listBase (its own) and sourceBase (the folder its
    // relative names start from).
    auto resolve = [&](const QString &argument, const QString &listBase, const QString &sourceBase) {
        QStringList found;
        QString value = argument;
        value.replace(listDir, QLatin1Char('/') + listBase);
        value.replace(sourceDir, QLatin1Char('/') + sourceBase);
        value.replace(rootDir, QStringLiteral("/"));
        // A generator expression's value: $<$<CONFIG:Debug>:a.cpp>.
        for (QString piece : value.split(parts, Qt::SkipEmptyParts)) {
            piece = piece.section(QLatin1Char(':'), -1).trimmed();
            if (piece.isEmpty() || piece.contains(QLatin1Char('$')))
                continue;
            const QString joined = piece.startsWith(QLatin1Char('/')) ? piece : sourceBase + QLatin1Char('/') + piece;
            const QString clean = QDir::cleanPath(QLatin1Char('/') + joined).mid(1);
            if (clean.isEmpty() || clean.startsWith(QLatin1String("..")))
                continue;
            struct stat st {};
            if (::lstat(QFile::encodeName(root + QLatin1Char('/') + clean).constData(), &st) == 0
                && S_ISREG(st.st_mode))
                found.append(clean);
        }
        return found;
    };
    for (const Named &file : std::as_const(named)) {
        for (const CMakeCommand &command : file.commands) {
            const bool addsToProduct = command.name == QLatin1String("target_sources") && !command.arguments.isEmpty()
                                       && productTargets.contains(command.arguments.first());
            if (!file.product && !addsToProduct)
                continue;
            // A configure_file whose output is a C or C++ file makes its input one.
            const bool configures = command.name == QLatin1String("configure_file") && command.arguments.size() >= 2
                                    && isSourceName(command.arguments.at(1));
            for (qsizetype i = 0; i < command.arguments.size(); ++i) {
                const QString &argument = command.arguments.at(i);
                // A module's relative names are its includer's: the top folder's, or its own.
                QStringList paths = resolve(argument, file.base, file.base);
                if (file.module)
                    paths += resolve(argument, file.base, QString());
                for (const QString &path : std::as_const(paths)) {
                    if ((configures && i == 0) || isSourceName(path))
                        files->insert(path);
                }
            }
        }
    }
    return true;
}

struct Entry {
    int listLine = 0;
    QString path;
    QString function;
    QString text;
    QString verdict;
};

struct Helper {
    int listLine = 0;
    QString name;
    QString why;
};

struct List {
    QList<Entry> entries;
    QList<Helper> helpers;
};

QString entryLine(const QString &path, const QString &function, const QString &text, const QString &verdict)
{
    return QStringLiteral("%1: %2: %3 %4%5").arg(path, function, text, kArrow,
                                                 verdict.isEmpty() ? QString() : QLatin1Char(' ') + verdict);
}

// The list: '#' lines and blank lines are notes; "helper: NAME ==> WHY" names a helper
// whose every call is a look; every other line is "PATH: FUNCTION: LINE TEXT ==> VERDICT".
bool readList(const QString &path, List *list, QStringList *problems, QString *error)
{
    QString text;
    if (!readWhole(path, &text, error))
        return false;
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (int i = 0; i < lines.size(); ++i) {
        const QString line = lines[i].trimmed();
        const QString where = QStringLiteral("%1:%2").arg(path).arg(i + 1);
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        if (line.startsWith(QLatin1String("scan:"))) {
            problems->append(QStringLiteral("%1: the folders to search are the check's command's "
                                            "(tests/looks/CMakeLists.txt), never the list's: %2")
                                 .arg(where, line));
            continue;
        }
        const qsizetype arrow = line.indexOf(kArrow);
        if (line.startsWith(QLatin1String("helper:"))) {
            const Helper helper{i + 1, line.mid(7, arrow - 7).trimmed(),
                                arrow < 0 ? QString() : line.mid(arrow + kArrow.size()).trimmed()};
            static const QRegularExpression name(QStringLiteral("^(?:[A-Za-z_]\\w*::)*[A-Za-z_]\\w*$"));
            if (arrow < 0 || !name.match(helper.name).hasMatch())
                problems->append(QStringLiteral("%1: not a helper (helper: NAME ==> WHY): %2").arg(where, line));
            else if (helper.why.isEmpty())
                problems->append(QStringLiteral("%1: the helper has no reason: %2").arg(where, line));
            else
                list->helpers.append(helper);
            continue;
        }
        const qsizetype first = line.indexOf(QLatin1String(": "));
        const qsizetype second = first < 0 ? -1 : line.indexOf(QLatin1String(": "), first + 2);
        if (first <= 0 || second <= first + 2 || arrow < second) {
            problems->append(
                QStringLiteral("%1: not an entry (PATH: FUNCTION: LINE TEXT ==> VERDICT): %2").arg(where, line));
            continue;
        }
        Entry entry{i + 1, line.left(first), line.mid(first + 2, second - first - 2).trimmed(),
                    line.mid(second + 2, arrow - second - 2).simplified(),
                    line.mid(arrow + kArrow.size()).trimmed()};
        if (entry.verdict.isEmpty())
            problems->append(QStringLiteral("%1: the entry has no verdict: %2").arg(where, line));
        list->entries.append(entry);
    }
    return true;
}

// What the bans say: the call, why it hides a look, and the call to use.
struct Ban {
    QString call;
    QString why;
    QString instead;
};

Ban banOf(Kind kind, const QString &iniParser, const QString &call = QString())
{
    switch (kind) {
    case Kind::Rename:
        return {QStringLiteral("QFile::rename"),
                QStringLiteral("where its rename fails it copies over a file at the target"),
                QStringLiteral("vplat::Files move without replace (no QFile::rename)")};
    case Kind::RemoveTree:
        return {QStringLiteral("QDir::removeRecursively"),
                QStringLiteral("it answers removed when its look at the folder fails"),
                QStringLiteral("vplat::Files tree removal (no QDir::removeRecursively)")};
    case Kind::Settings:
    case Kind::SettingsName:
        return {QStringLiteral("QSettings on a path"),
                QStringLiteral("a file whose look or read fails parses as empty"),
                QStringLiteral("the INI parse helper")
                    + (iniParser.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(iniParser))};
    case Kind::Copy:
        return {call.isEmpty() ? QStringLiteral("QFile::copy") : call,
                QStringLiteral("it looks at the target, and where the file system takes neither "
                               "renameat2(RENAME_NOREPLACE) nor a link its last step replaces what is there"),
                QStringLiteral("an entry whose verdict says why it cannot replace a file (%1 ...), or a copy written "
                               "beside and moved with vplat::Files move without replace")
                    .arg(kCannotReplace)};
    case Kind::Replace:
        if (call.endsWith(QLatin1String("remove_all")))
            return {call,
                    QStringLiteral("it removes a tree by rules of its own, not the platform's removal's, which "
                                   "never enters a link and names what it left"),
                    QStringLiteral("vplat::Files tree removal (removeFolderTree)")};
        if (call.contains(QLatin1String("copy")))
            return {call, QStringLiteral("it writes over a file at the target"),
                    QStringLiteral("a copy written beside and moved with vplat::Files move without replace, or a "
                                   "QFile::copy whose entry says why it cannot replace a file")};
        return {call, QStringLiteral("it writes over what has the new name"),
                QStringLiteral("vplat::Files move without replace (moveWithoutReplacing)")};
    case Kind::Splice:
        return {QStringLiteral("a line splice"),
                QStringLiteral("a name it splits, or a look it carries on to the next line, is read by no check"),
                QStringLiteral("the line joined")};
    case Kind::Look:
    case Kind::HelperCall:
        break;
    }
    return {};
}

// One line of a source that holds a look, and what marks it.
struct Look {
    QString path;
    int line = 0;
    QString function;
    QString text;
    QString copy;          // a copy in product code (QFile::copy, ...): its entry must say why it cannot replace
    QString helper;        // the listed helper it calls, if that is what makes it a look
};

// A banned call where it stands.
struct Banned {
    QString path;
    int line = 0;
    Kind kind = Kind::Look;
    QString text;
    QString call;
};

using Key = std::pair<QString, std::pair<QString, QString>>;  // path, function, text key

Key keyOf(const QString &path, const QString &function, const QString &text)
{
    return {path, {keyOf(function), keyOf(text)}};
}

struct Options {
    QString root;
    QString list;
    Folders folders;
    // The INI parse helper's functions, the only ones that may make a QSettings on a path:
    // FILE:FUNCTION each.
    QStringList iniParsers;
    bool missing = false;
};

bool parseArguments(const QStringList &arguments, Options *options)
{
    QStringList positional;
    for (int i = 0; i < arguments.size(); ++i) {
        const QString &argument = arguments[i];
        const bool hasValue = i + 1 < arguments.size();
        if (argument == QLatin1String("--missing")) {
            options->missing = true;
        } else if ((argument == QLatin1String("--product") || argument == QLatin1String("--tool")
                    || argument == QLatin1String("--platform"))
                   && hasValue) {
            QString folder = arguments[++i];
            while (folder.endsWith(QLatin1Char('/')))
                folder.chop(1);
            if (folder.isEmpty() || folder.startsWith(QLatin1Char('/')) || folder.contains(QLatin1String("..")))
                return false;
            options->folders.roles.insert(folder, argument == QLatin1String("--tool")      ? Role::Tool
                                                  : argument == QLatin1String("--product") ? Role::Product
                                                                                           : Role::Platform);
        } else if (argument == QLatin1String("--ini-parser") && hasValue) {
            const QString value = arguments[++i];
            const qsizetype colon = value.indexOf(QLatin1Char(':'));
            if (colon <= 0 || colon + 1 >= value.size())
                return false;
            options->iniParsers.append(value);
        } else if (argument.startsWith(QLatin1String("--"))) {
            return false;
        } else {
            positional.append(argument);
        }
    }
    if (positional.size() != 2 || options->folders.roles.isEmpty())
        return false;
    options->root = positional[0];
    options->list = positional[1];
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    Options options;
    if (!parseArguments(arguments, &options)) {
        printLine(stderr, QStringLiteral("usage: velmora-lookcheck ROOT LIST --product DIR... [--platform DIR...] "
                                         "[--tool DIR...] [--ini-parser FILE:FUNCTION...] [--missing]"));
        return 2;
    }
    const QString &listPath = options.list;
    const QString iniParser = options.iniParsers.join(QStringLiteral(", "));

    List list;
    QStringList problems;
    QString error;
    if (!readList(listPath, &list, &problems, &error)) {
        printLine(stderr, QStringLiteral("The list %1 did not read: %2").arg(listPath, error));
        return 2;
    }
    QStringList helperNames;
    for (const Helper &helper : std::as_const(list.helpers))
        helperNames.append(helper.name);

    // Every folder named is there and lists: one that does not would hide its files.
    for (auto it = options.folders.roles.cbegin(); it != options.folders.roles.cend(); ++it) {
        struct stat st {};
        const QByteArray native = QFile::encodeName(options.root + QLatin1Char('/') + it.key());
        QString reason;
        if (::lstat(native.constData(), &st) != 0)
            reason = QString::fromLocal8Bit(std::strerror(errno));
        else if (!S_ISDIR(st.st_mode))
            reason = QStringLiteral("not a folder");
        if (!reason.isEmpty()) {
            printLine(stderr, QStringLiteral("A folder to search did not list: %1: %2").arg(it.key(), reason));
            return 2;
        }
    }
    Tree tree;
    if (!walk(options.root, QString(), options.folders, false, &tree, &error)) {
        printLine(stderr, QStringLiteral("A folder did not list: %1").arg(error));
        return 2;
    }
    // A file a product target compiles is the product's, wherever it lies.
    QSet<QString> compiled;
    if (!productCompiled(options.root, options.folders, tree.cmake, &compiled, &error)) {
        printLine(stderr, QStringLiteral("A build file did not read: %1").arg(error));
        return 2;
    }
    QHash<QString, Role> roles;
    for (const QString &path : std::as_const(tree.sources))
        roles.insert(path, options.folders.roles.value(options.folders.folderOf(path)));
    QStringList compiledPaths(compiled.cbegin(), compiled.cend());
    compiledPaths.sort();
    for (const QString &path : std::as_const(compiledPaths)) {
        // One outside every folder fails as such: its folder is to be named.
        if (tree.outside.contains(path))
            continue;
        auto role = roles.find(path);
        if (role == roles.end()) {
            tree.sources.append(path);
            roles.insert(path, Role::Product);
        } else if (*role == Role::Tool) {
            *role = Role::Product;
        }
    }
    const QSet<QString> sources(tree.sources.cbegin(), tree.sources.cend());

    QHash<QString, QString> texts;
    QList<QString> codes;
    for (const QString &path : std::as_const(tree.sources)) {
        QString text;
        if (!readWhole(options.root + QLatin1Char('/') + path, &text, &error)) {
            printLine(stderr, QStringLiteral("A source did not read: %1: %2").arg(path, error));
            return 2;
        }
        codes.append(blanked(text, false));
        texts.insert(path, text);
    }
    const TypeNames types = typeNamesOf(codes);
    codes.clear();

    // What a header gives the sources that include it: the members it declares, the names
    // it gives std::filesystem, and the headers it includes from its own folder.
    struct HeaderFacts {
        QList<Variable> members;
        FilesystemNames filesystem;
        QStringList includes;
    };
    static const QRegularExpression include(QStringLiteral("^[ \\t]*#[ \\t]*include[ \\t]*\"([^\"]+)\""),
                                            QRegularExpression::MultilineOption);
    auto includesOf = [&sources](const QString &path, const QString &text) {
        const QString folder = path.contains(QLatin1Char('/')) ? path.section(QLatin1Char('/'), 0, -2) : QString();
        QStringList found;
        for (auto it = include.globalMatch(text); it.hasNext();) {
            const QString named = QDir::cleanPath(folder + QLatin1Char('/') + it.next().captured(1));
            const QString resolved = folder.isEmpty() ? named.mid(1) : named;
            if ((folder.isEmpty() ? !resolved.startsWith(QLatin1String(".."))
                                  : resolved.startsWith(folder + QLatin1Char('/')))
                && sources.contains(resolved))
                found.append(resolved);
        }
        return found;
    };
    QHash<QString, HeaderFacts> headers;
    auto factsOf = [&](const QString &header) -> const HeaderFacts & {
        auto found = headers.find(header);
        if (found == headers.end()) {
            const QString &text = texts[header];
            const Source headerSource(header, text);
            HeaderFacts facts{variablesOf(headerSource, true, types), filesystemNamesOf(headerSource.code()),
                              includesOf(header, text)};
            for (Variable &member : facts.members) {
                member.from = 0;
                member.to = std::numeric_limits<qsizetype>::max();
            }
            found = headers.insert(header, facts);
        }
        return *found;
    };
    QSet<QString> helperLastNames;
    for (const QString &name : std::as_const(helperNames))
        helperLastNames.insert(name.section(QStringLiteral("::"), -1));

    QList<Look> looks;
    QList<Banned> banned;
    QMap<std::pair<QString, QString>, QString> wrappers;  // by path and function: the failure
    QSet<QString> helpersSeen;
    static const QRegularExpression splice(QStringLiteral("\\\\[ \\t]*\\r?\\n"));
    for (const QString &path : std::as_const(tree.sources)) {
        const QString &text = texts[path];
        // A class's members are declared in its headers and used throughout its sources: the
        // header of the same name and every header included from the source's own folder.
        QList<Variable> members;
        FilesystemNames headerNames;
        QStringList pending = includesOf(path, text);
        static const QRegularExpression sourceSuffix(QStringLiteral("\\.(cpp|cc|cxx)$"));
        if (sourceSuffix.match(path).hasMatch()) {
            const QString header = QString(path).replace(sourceSuffix, QStringLiteral(".h"));
            if (sources.contains(header))
                pending.prepend(header);
        }
        QSet<QString> read{path};
        while (!pending.isEmpty()) {
            const QString header = pending.takeFirst();
            if (read.contains(header))
                continue;
            read.insert(header);
            const HeaderFacts &facts = factsOf(header);
            members += facts.members;
            headerNames.aliases += facts.filesystem.aliases;
            headerNames.unqualified = headerNames.unqualified || facts.filesystem.unqualified;
            pending += facts.includes;
        }
        const Role role = roles.value(path);
        const bool product = role != Role::Tool;
        const Source source(path, text);
        Scanner scanner(source, members, headerNames, helperNames, types);
        const QMap<qsizetype, Finding> findings = scanner.findings();
        helpersSeen.unite(scanner.helpersSeen());
        if (product) {
            for (auto it = splice.globalMatch(text); it.hasNext();) {
                const int line = source.lineOf(it.next().capturedStart());
                banned.append({path, line, Kind::Splice, source.lineText(line), QString()});
            }
        }
        // The findings by line: a line holds one look however many calls mark it.
        QMap<int, Look> lineLooks;
        for (auto it = findings.cbegin(); it != findings.cend(); ++it) {
            const int line = source.lineOf(it.key());
            Kind kind = it->kind;
            const QString function = source.functionAt(it.key());
            const bool parser =
                std::any_of(options.iniParsers.cbegin(), options.iniParsers.cend(), [&](const QString &named) {
                    const qsizetype colon = named.indexOf(QLatin1Char(':'));
                    return path == named.left(colon) && keyOf(function) == keyOf(named.mid(colon + 1));
                });
            // A QSettings whose making the text does not show is banned in the product's code;
            // elsewhere only its making is a look.
            if (kind == Kind::SettingsName && (parser || !product))
                continue;
            if (kind == Kind::Settings && parser)
                kind = Kind::Look;
            if (product
                && (kind == Kind::Rename || kind == Kind::RemoveTree || kind == Kind::Settings
                    || kind == Kind::SettingsName || (kind == Kind::Replace && role != Role::Platform))) {
                banned.append({path, line, kind, source.lineText(line), it->call});
                continue;
            }
            auto look = lineLooks.find(line);
            if (look == lineLooks.end())
                look = lineLooks.insert(line, {path, line, function, source.lineText(line), QString(), QString()});
            if (product && kind == Kind::Copy && look->copy.isEmpty())
                look->copy = it->call.isEmpty() ? QStringLiteral("QFile::copy") : it->call;
            if (kind == Kind::HelperCall && look->helper.isEmpty())
                look->helper = it->helper;
            // A function that is nothing but the look's answer hands it to its callers unseen.
            const QString wrapper = source.wrapperAt(it.key());
            if (!wrapper.isEmpty() && !helperLastNames.contains(wrapper.section(QStringLiteral("::"), -1))
                && !wrappers.contains({path, wrapper}))
                wrappers.insert({path, wrapper},
                                QStringLiteral("%1:%2: %3 answers a look to its callers, its body one return: name it "
                                               "in the list as a helper (helper: %3 ==> WHY), so that each of its "
                                               "calls is a look: %4")
                                    .arg(path)
                                    .arg(line)
                                    .arg(wrapper, source.lineText(line)));
        }
        looks.append(lineLooks.values());
    }
    problems += wrappers.values();

    // Entries by key: the looks of one function with one text share one verdict.
    QMap<Key, const Entry *> entries;
    for (const Entry &entry : std::as_const(list.entries)) {
        const Key key = keyOf(entry.path, entry.function, entry.text);
        if (const Entry *first = entries.value(key)) {
            problems.append(QStringLiteral("%1:%2: the entry is listed twice (first at %1:%3): %4")
                                .arg(listPath)
                                .arg(entry.listLine)
                                .arg(first->listLine)
                                .arg(entryLine(entry.path, entry.function, entry.text, entry.verdict)));
            continue;
        }
        entries.insert(key, &entry);
    }
    QSet<const Entry *> used;
    QList<const Look *> unlisted;
    QMap<Key, QList<const Look *>> unlistedByKey;
    for (const Look &look : std::as_const(looks)) {
        const Key key = keyOf(look.path, look.function, look.text);
        const Entry *entry = entries.value(key);
        if (!entry) {
            unlisted.append(&look);
            unlistedByKey[key].append(&look);
            continue;
        }
        used.insert(entry);
        if (!look.copy.isEmpty()
            && (!entry->verdict.startsWith(kCannotReplace)
                || entry->verdict.mid(kCannotReplace.size()).trimmed().isEmpty()))
            problems.append(QStringLiteral("%1:%2: the entry of a %3 at %4:%5 does not say why it cannot "
                                           "replace a file (%6 ...): %7")
                                .arg(listPath)
                                .arg(entry->listLine)
                                .arg(look.copy)
                                .arg(look.path)
                                .arg(look.line)
                                .arg(kCannotReplace, entry->verdict));
    }
    QList<const Entry *> stale;
    for (const Entry *entry : std::as_const(entries)) {
        if (!used.contains(entry))
            stale.append(entry);
    }
    std::sort(stale.begin(), stale.end(), [](const Entry *a, const Entry *b) { return a->listLine < b->listLine; });
    QList<const Helper *> staleHelpers;
    for (const Helper &helper : std::as_const(list.helpers)) {
        if (!helpersSeen.contains(helper.name))
            staleHelpers.append(&helper);
    }

    // Where a stale entry's text stands now, in its file: a look moved to another function.
    auto standsNow = [&](const Entry *entry) {
        QStringList places;
        for (const Look *look : std::as_const(unlisted)) {
            if (look->path == entry->path && keyOf(look->text) == keyOf(entry->text))
                places.append(QStringLiteral("%1:%2 in %3").arg(look->path).arg(look->line).arg(look->function));
        }
        return places.isEmpty() ? QString() : QStringLiteral(" (the same text stands at %1)").arg(places.join(QStringLiteral(", ")));
    };
    QStringList banMessages;
    for (const Banned &call : std::as_const(banned)) {
        const Ban ban = banOf(call.kind, iniParser, call.call);
        banMessages.append(QStringLiteral("%1:%2: %3 is banned in the product's code (%4); use %5: %6")
                               .arg(call.path)
                               .arg(call.line)
                               .arg(ban.call, ban.why, ban.instead, call.text));
    }
    QStringList outsideMessages;
    QStringList named = options.folders.roles.keys();
    for (const QString &path : std::as_const(tree.outside))
        outsideMessages.append(QStringLiteral("%1:1: a C or C++ file outside the folders the check searches (%2) and "
                                              "outside %3: name its folder on the check's command "
                                              "(tests/looks/CMakeLists.txt)")
                                   .arg(path, named.join(QStringLiteral(", ")),
                                        kExemptTops.join(QStringLiteral("/, ")) + QLatin1Char('/')));
    auto unlistedMessage = [&](const Look *look) {
        QString message = QStringLiteral("%1:%2: a look that is not on the list %3: %4: %5")
                              .arg(look->path)
                              .arg(look->line)
                              .arg(listPath, look->function, look->text);
        if (!look->helper.isEmpty())
            message += QStringLiteral(" (a call of the listed helper %1)").arg(look->helper);
        if (!look->copy.isEmpty())
            message += QStringLiteral(" (a %1: %2)").arg(look->copy, banOf(Kind::Copy, iniParser).instead);
        return message;
    };

    const bool agree = problems.isEmpty() && unlisted.isEmpty() && stale.isEmpty() && staleHelpers.isEmpty()
                       && banned.isEmpty() && tree.outside.isEmpty();
    if (options.missing) {
        if (!unlisted.isEmpty()) {
            printLine(stdout, QStringLiteral("# Looks not on the list: add each with its verdict"));
            QSet<Key> printed;
            for (const Look *look : std::as_const(unlisted)) {
                const Key key = keyOf(look->path, look->function, look->text);
                if (printed.contains(key))
                    continue;
                printed.insert(key);
                QStringList places;
                for (const Look *same : unlistedByKey.value(key))
                    places.append(QStringLiteral("%1:%2").arg(same->path).arg(same->line));
                QString note = QStringLiteral("# ") + places.join(QLatin1Char(' '));
                if (!look->helper.isEmpty())
                    note += QStringLiteral(" (a call of the listed helper %1)").arg(look->helper);
                if (!look->copy.isEmpty())
                    note += QStringLiteral(" (a %1: the verdict begins \"%2\")").arg(look->copy, kCannotReplace);
                printLine(stdout, note);
                printLine(stdout, entryLine(look->path, look->function, look->text, QString()));
            }
        }
        if (!stale.isEmpty() || !staleHelpers.isEmpty()) {
            printLine(stdout, QStringLiteral("# Entries whose look is gone: remove them, or carry the verdict over"));
            for (const Entry *entry : std::as_const(stale)) {
                printLine(stdout, QStringLiteral("# %1:%2%3").arg(listPath).arg(entry->listLine).arg(standsNow(entry)));
                printLine(stdout, entryLine(entry->path, entry->function, entry->text, entry->verdict));
            }
            for (const Helper *helper : std::as_const(staleHelpers)) {
                printLine(stdout, QStringLiteral("# %1:%2").arg(listPath).arg(helper->listLine));
                printLine(stdout, QStringLiteral("helper: %1 %2 %3").arg(helper->name, kArrow, helper->why));
            }
        }
        const QStringList others = problems + banMessages + outsideMessages;
        if (!others.isEmpty()) {
            printLine(stdout, QStringLiteral("# Failures no entry mends"));
            for (const QString &other : others)
                printLine(stdout, QStringLiteral("# ") + other);
        }
    } else {
        for (const QString &problem : std::as_const(problems))
            printLine(stdout, problem);
        for (const QString &message : std::as_const(banMessages))
            printLine(stdout, message);
        for (const QString &message : std::as_const(outsideMessages))
            printLine(stdout, message);
        for (const Look *look : std::as_const(unlisted))
            printLine(stdout, unlistedMessage(look));
        for (const Entry *entry : std::as_const(stale))
            printLine(stdout, QStringLiteral("%1:%2: the entry's look is no longer in %3: %4: %5%6")
                                  .arg(listPath)
                                  .arg(entry->listLine)
                                  .arg(entry->path, entry->function, entry->text, standsNow(entry)));
        for (const Helper *helper : std::as_const(staleHelpers))
            printLine(stdout, QStringLiteral("%1:%2: the helper %3 is no longer in the searched sources")
                                  .arg(listPath)
                                  .arg(helper->listLine)
                                  .arg(helper->name));
        if (agree)
            printLine(stdout, QStringLiteral("%1 looks in %2 files, each on the list; no banned call")
                                  .arg(looks.size())
                                  .arg(tree.sources.size()));
    }
    return agree ? 0 : 1;
}
