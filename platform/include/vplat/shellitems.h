#pragma once

#include "vplat/codes.h"

#include <QList>
#include <QString>

namespace vplat {

struct ShellItemInfo {
    QString displayName;
    QString fileSystemPath;
    bool isFolder = false;
    bool isLink = false;
    // The outcome of asking for the item's attributes; isFolder and isLink mean nothing
    // when it failed.
    HResult attributes = HrOk;
};

// Shell items of the Start menu. A shortcut (.lnk) is a freedesktop ".desktop" file: its
// [Desktop Entry] "Name" is the display name and "Exec" (or "URL" for a link to a web
// address) the target.
//
// Fault points: shell/commonStartMenu, shell/enumerate (match "folder"), shell/attributes
// (match "item": an item's path), shell/linkArguments (match "link").
class ShellItems {
public:
    // The all-users Start menu. Linux mode: the first "applications" folder of the XDG
    // data folders ($XDG_DATA_DIRS, else /usr/local/share and /usr/share); simulated:
    // <hostRoot>/StartMenu. HRESULT of error 2 when that folder does not exist.
    HResult commonStartMenu(QString *folder) const;

    // The items of a folder, sorted by file name without case: sub-folders (isFolder),
    // ".desktop" files (isLink) and other files (neither); hidden files are left out.
    // HrFail when the folder cannot be read.
    HResult enumerate(const QString &folder, QList<ShellItemInfo> *items) const;

    // A shortcut's target and arguments, as the link's properties give them. "Exec" is
    // split as the desktop entry rules quote it, its field codes (%f, %U, ...) dropped; a
    // target without a folder is looked up on PATH (left as it is when not found); the
    // arguments are joined by blanks, those with blanks quoted. Results: HrOk with
    // arguments; HRESULT of error 1168 (ErrorNotFound) when the shortcut has none (also
    // when it has no target); HRESULT of error 2 when the file cannot be read (outputs
    // untouched); an injected failure of the arguments' read comes with the target.
    HResult linkTarget(const QString &linkPath, QString *target, QString *arguments) const;

    // The installer's ShortcutTarget: an advertised installer shortcut is a .desktop file
    // with "X-Velmora-MsiProduct" and "X-Velmora-MsiComponent"; true with both codes, false
    // for an ordinary shortcut.
    bool installerShortcutTarget(const QString &linkPath, QString *product, QString *component) const;
    // The installer's ComponentPath: the path of the component that the host's installer
    // table knows for the product, codes compared without case:
    //   wmi.json: { "installer": { "components": [
    //       { "product": "{…}", "component": "{…}", "path": "/opt/app/bin/app" } ] } }
    // false when the table does not know it.
    bool installerComponentPath(const QString &product, const QString &component, QString *path) const;
};

}  // namespace vplat
