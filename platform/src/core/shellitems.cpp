/*
 * Shows the entries of a folder as shell items, with .desktop files in the part of shortcuts.
 * commonStartMenu finds the folder and enumerate lists it; linkTarget and installerShortcutTarget
 * each read the link's file again through readDesktopEntry, so nothing is kept between calls. For
 * an installer shortcut the product and component codes found there lead through
 * installerComponentPath to a path in the host's state. Several steps first ask the injected
 * faults, whose code then replaces the real result.
 */
#include "vplat/shellitems.h"

#include "vplat/errors.h"
#include "vplat/host.h"
#include "vplat/codes.h"
#include "vplat/faults.h"
#include "vplat/hostconfig.h"
#include "vplat/statefiles.h"
#include "vplat/wmi.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <QStandardPaths>

namespace vplat {

namespace {

const QString kDesktopSuffix = QStringLiteral(".desktop");

// The [Desktop Entry] group of a .desktop file: key → value with the string escapes
// (\s \n \t \r \\) resolved; localised keys ("Name[de]") are kept under their full name.
bool readDesktopEntry(const QString &path, QHash<QString, QString> *entry)
{
    // Only a file that does not open gives false. One without the group gives true and leaves the
    // map as it was, so callers must expect missing keys.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    bool inGroup = false;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        if (line.startsWith(QLatin1Char('['))) {
            // Each header decides anew, so keys of other groups, such as a second "Name" under an
            // action, do not mix with the main entry.
            inGroup = line == QLatin1String("[Desktop Entry]");
            continue;
        }
        const int eq = line.indexOf(QLatin1Char('='));
        // Drops lines without "=" as well as those with nothing before it.
        if (!inGroup || eq <= 0)
            continue;
        const QString key = line.left(eq).trimmed();
        const QString raw = line.mid(eq + 1).trimmed();
        QString value;
        for (int i = 0; i < raw.size(); ++i) {
            const QChar c = raw.at(i);
            // A backslash at the very end has nothing to escape and is kept as it is.
            if (c != QLatin1Char('\\') || i + 1 == raw.size()) {
                value += c;
                continue;
            }
            const QChar e = raw.at(++i);
            switch (e.unicode()) {
            case 's': value += QLatin1Char(' '); break;
            case 'n': value += QLatin1Char('\n'); break;
            case 't': value += QLatin1Char('\t'); break;
            case 'r': value += QLatin1Char('\r'); break;
            default: value += QLatin1Char('\\'); value += e; break;
            }
        }
        // The first line of a key counts; later ones are ignored.
        if (!entry->contains(key))
            entry->insert(key, value);
    }
    return true;
}

// Splits an Exec value into its arguments: blanks separate, double quotes group (a
// backslash inside them takes the next character), field codes are dropped and "%%"
// is a "%".
QStringList splitExec(const QString &exec)
{
    QStringList words;
    QString word;
    // Tells an empty argument from none: in app "" x the quotes set it although word stays empty,
    // which gives three arguments.
    bool inWord = false;
    bool quoted = false;
    for (int i = 0; i < exec.size(); ++i) {
        const QChar c = exec.at(i);
        // Inside quotes blanks are ordinary characters and field codes are not dropped; only "%%"
        // is shortened.
        if (quoted) {
            if (c == QLatin1Char('"'))
                quoted = false;
            else if (c == QLatin1Char('\\') && i + 1 < exec.size())
                word += exec.at(++i);
            else if (c == QLatin1Char('%') && i + 1 < exec.size() && exec.at(i + 1) == QLatin1Char('%'))
                word += exec.at(++i);
            else
                word += c;
            continue;
        }
        if (c.isSpace()) {
            if (inWord)
                words << word;
            word.clear();
            inWord = false;
            continue;
        }
        inWord = true;
        if (c == QLatin1Char('"')) {
            quoted = true;
        } else if (c == QLatin1Char('%') && i + 1 < exec.size()) {
            // The character after "%" is consumed in either case, so a code inside a word just
            // vanishes: "--file=%f" becomes "--file=", while "app %U" gives "app" alone.
            const QChar code = exec.at(++i);
            if (code == QLatin1Char('%'))
                word += code;
            else if (word.isEmpty() && (i + 1 == exec.size() || exec.at(i + 1).isSpace()))
                inWord = false;   // a field code standing alone leaves no argument
        } else {
            word += c;
        }
    }
    // The last word has no blank after it to end it. An unclosed quote ends here too, with the
    // text so far as its argument.
    if (inWord)
        words << word;
    return words;
}

// Quotes keep arguments with blanks and empty ones recognisable in the joined text: the two
// arguments a b and c become "a b" c.
QString joinArguments(const QStringList &arguments)
{
    QStringList parts;
    for (const QString &argument : arguments) {
        if (argument.isEmpty() || argument.contains(QLatin1Char(' ')) || argument.contains(QLatin1Char('\t')))
            parts << QLatin1Char('"') + argument + QLatin1Char('"');
        else
            parts << argument;
    }
    return parts.join(QLatin1Char(' '));
}

// No value means that no fault is due and the real step runs.
std::optional<qint64> injected(const char *operation, const QVariantMap &arguments = {})
{
    return Host::instance().faults().take(QStringLiteral("shell"), QLatin1String(operation), arguments);
}

// The first listed directory that has an applications folder wins, and the rest are not merged in.
// With "/opt/x:/usr/share" and no /opt/x/applications, the result is /usr/share/applications; with
// none at all it is empty.
QString xdgApplicationsFolder()
{
    QString dirs = QProcessEnvironment::systemEnvironment().value(QStringLiteral("XDG_DATA_DIRS"));
    if (dirs.trimmed().isEmpty())
        dirs = QStringLiteral("/usr/local/share:/usr/share");
    const QStringList list = dirs.split(QLatin1Char(':'), Qt::SkipEmptyParts);
    for (const QString &dir : list) {
        const QString folder = QDir::cleanPath(dir + QStringLiteral("/applications"));
        if (QFileInfo(folder).isDir())
            return folder;
    }
    return {};
}

}  // namespace

HResult ShellItems::commonStartMenu(QString *folder) const
{
    // Asked before the argument is checked, so an injected code also comes back for a null folder.
    if (const auto code = injected("commonStartMenu"))
        return HResult(*code);
    if (!folder)
        return HrPointer;
    Host &host = Host::instance();
    QString path;
    // A simulated host uses only the folder under its own root and does not fall back to the
    // desktop's directories.
    if (host.mode() == HostMode::Simulated) {
        if (host.hostRoot().isEmpty())
            return HrFail;
        path = host.path(QStringLiteral("StartMenu"));
    } else {
        path = xdgApplicationsFolder();
    }
    if (path.isEmpty() || !QFileInfo(path).isDir())
        return hresultFromWin32(ErrorFileNotFound);
    *folder = path;
    return HrOk;
}

HResult ShellItems::enumerate(const QString &folder, QList<ShellItemInfo> *items) const
{
    if (const auto code = injected("enumerate", {{QStringLiteral("folder"), folder}}))
        return HResult(*code);
    if (!items)
        return HrPointer;
    const QDir dir(folder);
    if (folder.isEmpty() || !dir.exists() || !QFileInfo(folder).isReadable())
        return HrFail;
    // Hidden entries are left out, as the filter does not ask for them. Folders and files come
    // mixed, in name order without case.
    const QFileInfoList entries =
        dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name | QDir::IgnoreCase);
    QList<ShellItemInfo> result;
    for (const QFileInfo &entry : entries) {
        ShellItemInfo item;
        item.fileSystemPath = entry.absoluteFilePath();
        item.displayName = entry.fileName();
        // A fault here marks this one item: it keeps its file name, is neither folder nor link,
        // and the listing goes on.
        if (const auto code = injected("attributes", {{QStringLiteral("item"), item.fileSystemPath}})) {
            item.attributes = HResult(*code);
        } else if (entry.isDir()) {
            item.isFolder = true;
        } else if (entry.fileName().endsWith(kDesktopSuffix, Qt::CaseInsensitive)) {
            item.isLink = true;
            QHash<QString, QString> desktopEntry;
            // The result can be ignored: an unreadable file leaves the map empty and the name
            // falls back to the file's own, "org.app" for "org.app.desktop".
            readDesktopEntry(entry.absoluteFilePath(), &desktopEntry);
            const QString name = desktopEntry.value(QStringLiteral("Name"));
            item.displayName = name.isEmpty() ? entry.completeBaseName() : name;
        }
        result << item;
    }
    *items = result;
    return HrOk;
}

HResult ShellItems::linkTarget(const QString &linkPath, QString *target, QString *arguments) const
{
    QHash<QString, QString> entry;
    if (linkPath.isEmpty() || !readDesktopEntry(linkPath, &entry))
        return hresultFromWin32(ErrorFileNotFound);
    // The first word of Exec is the program and the rest are its arguments. URL is used only when
    // Exec yields no words.
    QStringList words = splitExec(entry.value(QStringLiteral("Exec")));
    QString program;
    if (!words.isEmpty()) {
        program = words.takeFirst();
        if (!program.contains(QLatin1Char('/'))) {
            // A bare name is looked up in the search path; one that is not found stays as written
            // instead of failing the call.
            const QString found = QStandardPaths::findExecutable(program);
            if (!found.isEmpty())
                program = found;
        }
    } else {
        program = entry.value(QStringLiteral("URL"));
    }
    if (target)
        *target = program;
    // Comes after the target is stored, so a failure to get the arguments still leaves the caller
    // with the target.
    if (const auto code = injected("linkArguments", {{QStringLiteral("link"), linkPath}}))
        return HResult(*code);
    const QString joined = joinArguments(words);
    if (arguments)
        *arguments = joined;
    // A link without arguments returns ErrorNotFound although target and arguments have been
    // written. Callers must not take that code for a missing link, which gives ErrorFileNotFound.
    return joined.isEmpty() ? hresultFromWin32(ErrorNotFound) : HrOk;
}

bool ShellItems::installerShortcutTarget(const QString &linkPath, QString *product, QString *component) const
{
    QHash<QString, QString> entry;
    if (linkPath.isEmpty() || !readDesktopEntry(linkPath, &entry))
        return false;
    const QString productCode = entry.value(QStringLiteral("X-Velmora-MsiProduct"));
    const QString componentCode = entry.value(QStringLiteral("X-Velmora-MsiComponent"));
    // Half a pair cannot be resolved, so both codes are required, and neither output is touched
    // otherwise.
    if (productCode.isEmpty() || componentCode.isEmpty())
        return false;
    if (product)
        *product = productCode;
    if (component)
        *component = componentCode;
    return true;
}

bool ShellItems::installerComponentPath(const QString &product, const QString &component, QString *path) const
{
    // Each missing level reads as empty, so a host without the file or its installer section ends
    // in an empty list and false.
    const QJsonArray components = Host::instance()
                                      .state()
                                      .read(WmiLocator::fileName())
                                      .value(QLatin1String("installer"))
                                      .toObject()
                                      .value(QLatin1String("components"))
                                      .toArray();
    for (const QJsonValue &value : components) {
        const QJsonObject row = value.toObject();
        // Codes match without regard to case and the first matching row counts. A row without a
        // path still returns true, with an empty path.
        if (row.value(QLatin1String("product")).toString().compare(product, Qt::CaseInsensitive) == 0
            && row.value(QLatin1String("component")).toString().compare(component, Qt::CaseInsensitive) == 0) {
            if (path)
                *path = row.value(QLatin1String("path")).toString();
            return true;
        }
    }
    return false;
}

}  // namespace vplat
