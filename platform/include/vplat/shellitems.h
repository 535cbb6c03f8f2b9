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
};

// Shell items of the Start menu. A shortcut (.lnk) is a freedesktop ".desktop" file: its
// [Desktop Entry] "Name" is the display name and "Exec" (or "URL" for a link to a web
// address) the target.
//
// Fault points: shell/commonStartMenu, shell/enumerate (match "folder").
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
    // untouched).
    HResult linkTarget(const QString &linkPath, QString *target, QString *arguments) const;

    // An advertised installer shortcut: a .desktop file with "X-Velmora-MsiProduct" and
    // "X-Velmora-MsiComponent" whose component the host's installer table knows:
    //   wmi.json: { "installer": { "components": [
    //       { "product": "{…}", "component": "{…}", "path": "/opt/app/bin/app" } ] } }
    // true with the component's installed path; false for an ordinary shortcut.
    bool resolveInstallerShortcut(const QString &linkPath, QString *target) const;
};

}  // namespace vplat
