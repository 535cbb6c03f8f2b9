#pragma once

#include "vplat/codes.h"
#include "vplat/shellitems.h"
#include "vplat/usertoken.h"

#include <QMap>
#include <QString>

// The shell's view of the machine: the applications of the all-users Start menu.
class O1ShellUtil {
public:
    O1ShellUtil() = delete;

    struct ShortcutInfo {
        QString name;           // display name, the key of the map
        QString targetPath;     // the program the shortcut starts
        QString targetParams;   // its command-line arguments; empty when it has none
    };

    // Adds the shortcuts of the common Start menu and its sub-folders whose target is an
    // executable file, keyed by display name (a later one of the same name replaces an
    // earlier one). false, with the map untouched, only when COM cannot be initialised on
    // the calling thread.
    static bool getStartMenuApps(QMap<QString, ShortcutInfo> &apps);

    // Walks one folder depth first; HrFail when it has no path or cannot be enumerated.
    static vplat::HResult enumerateShellItems(const vplat::ShellItemInfo &folder, QMap<QString, ShortcutInfo> &apps);

    // An advertised installer shortcut resolved to its component's installed path.
    static bool TryToResolveAsMSIShortcut(const QString &linkPath, QString &targetPath);

    // The local application-data folder of the token's user; empty after a warning when
    // the token's user has none (an invalid token, a user without a profile).
    static QString getLocalAppDataFolder(const vplat::UserToken &token);
};
