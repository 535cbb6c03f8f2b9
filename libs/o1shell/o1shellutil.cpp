/*
 * Collects the programs that the common Start menu offers, and answers two further questions:
 * where an installer shortcut leads, and where a user's local application data lives.
 * getStartMenuApps prepares COM on the calling thread and hands the root folder to
 * enumerateShellItems, which calls itself for sub-folders and passes the same map down, so the
 * finds gather in one place. Links go through getLinkDetails, which asks the installer first and
 * the link's own properties second. No state is kept between calls.
 */
#include "o1shellutil.h"

#include "o1log.h"
#include "vplat/com.h"
#include "vplat/errors.h"
#include "vplat/files.h"
#include "vplat/host.h"
#include "vplat/codes.h"
#include "vplat/shellitems.h"

#include <QDebug>
#include <QFileInfo>

namespace {

// A shortcut's target and arguments: advertised installer shortcuts through the
// installer, the others through the link's own properties.
vplat::HResult getLinkDetails(const QString &linkPath, QString &targetPath, QString &targetParams)
{
    if (linkPath.isEmpty())
        return vplat::HrInvalidArg;
    // An advertised shortcut ends here with targetPath set and targetParams as the caller passed
    // it; arguments come only from the link's own properties further down.
    if (O1ShellUtil::TryToResolveAsMSIShortcut(linkPath, targetPath))
        return vplat::HrOk;

    // Locals take the answer, so a link that is not found returns with both outputs untouched.
    QString target;
    QString arguments;
    const vplat::HResult hr = vplat::Host::instance().shell().linkTarget(linkPath, &target, &arguments);
    if (hr == vplat::hresultFromWin32(vplat::ErrorFileNotFound)) {
        qWarning() << "SHCreateItemFromParsingName failed " << hr;
        return hr;
    }
    // Any other code still hands over what was read: a link with a target but no arguments may end
    // in ErrorNotFound, and its target must reach the caller all the same.
    targetPath = target;
    targetParams = arguments;
    if (target.isEmpty())
        qWarning() << "Operation " << "Getting PKEY_Link_TargetParsingPath failed" << " Failed hr " << hr << "]";
    // A shortcut without arguments is the common case, not a failure worth a warning.
    if (vplat::failed(hr) && hr != vplat::hresultFromWin32(vplat::ErrorNotFound))
        qWarning() << "Operation " << "Getting PKEY_Link_Arguments failed" << " Failed hr " << hr << "]";
    return hr;
}

}  // namespace

bool O1ShellUtil::getStartMenuApps(QMap<QString, ShortcutInfo> &apps)
{
    const vplat::HResult com = vplat::comInitialize(vplat::ComModel::ApartmentThreaded);
    // HrFalse is COM's way of saying that this thread was already initialised in the same mode,
    // which serves as well as a first initialisation.
    if (com != vplat::HrOk && com != vplat::HrFalse) {
        qWarning() << "Failed to initialize COM. Error: " << com;
        return false;
    }
    logDebug(0) << "About to get start menu items";

    // No listing yields the root itself, so its item is built by hand; the walk reads only its
    // path and, for the log, its display name.
    vplat::ShellItemInfo startMenu;
    const vplat::HResult hr = vplat::Host::instance().shell().commonStartMenu(&startMenu.fileSystemPath);
    if (vplat::failed(hr)) {
        qWarning() << "Failed to get start menu path. Error code: " << hr;
    } else {
        startMenu.displayName = QFileInfo(startMenu.fileSystemPath).fileName();
        startMenu.isFolder = true;
        logDebug(0) << "Start menu ShellItem obtained, it'll be enumerated now";
        enumerateShellItems(startMenu, apps);
    }
    logDebug(0) << "Done getting start menu items";
    // true means that COM was ready, not that anything was found: a missing or unreadable Start
    // menu is logged and also ends here.
    return true;
}

vplat::HResult O1ShellUtil::enumerateShellItems(const vplat::ShellItemInfo &folder, QMap<QString, ShortcutInfo> &apps)
{
    if (folder.fileSystemPath.isEmpty())
        return vplat::HrFail;
    logDebug(0) << "==================== Shell Folder will be enumerated: " << folder.displayName;

    QList<vplat::ShellItemInfo> items;
    const vplat::HResult hr = vplat::Host::instance().shell().enumerate(folder.fileSystemPath, &items);
    if (vplat::failed(hr)) {
        qWarning() << "BindToHandler Failed  " << hr;
        return vplat::HrFail;
    }

    for (const vplat::ShellItemInfo &item : items) {
        // attributes carries a result code here, not flag bits. One unreadable item is passed over
        // and its siblings are still looked at.
        if (vplat::failed(item.attributes)) {
            qWarning() << "Failed to get attributes";
            continue;
        }
        // Links are tested before folders, so an item marked as both is resolved and not descended
        // into.
        if (item.isLink) {
            logDebug(0) << "Obtained Start menu Link Item: " << item.displayName << " and its file path ["
                        << item.fileSystemPath << "]" << " going to find Link details";
            QString target;
            QString params;
            // The result code is not needed: both texts start empty for each item, and a link that
            // could not be resolved leaves target empty, which the test below rejects.
            getLinkDetails(item.fileSystemPath, target, params);
            logDebug(0) << "Obtained Start menu Link Item: " << item.displayName << " and its Target  path [" << target
                        << "] Target params: [" << params << "]";
            // A folder is no program, though its search permission reads as executable here.
            const QFileInfo targetInfo(target);
            if (!item.displayName.isEmpty() && !target.isEmpty() && targetInfo.isFile() && targetInfo.isExecutable()) {
                logDebug(0) << "Executable path added to list of shortcuts" << target;
                // The key holds no folder, so equally named shortcuts from two sub-folders share
                // one entry.
                apps.insert(item.displayName, ShortcutInfo{item.displayName, target, params});
            } else {
                logDebug(0) << "Path NOT added to list of shortcuts" << target;
            }
        } else if (item.isFolder) {
            // The result is dropped so that one unreadable sub-folder does not end the walk of its
            // siblings.
            enumerateShellItems(item, apps);
        } else {
            qWarning() << "Invalid item in start menu folder ignored";
        }
    }
    logDebug(0) << "==================== Done enumerating " << folder.displayName;
    return vplat::HrOk;
}

// Takes two lookups in a row: the link gives a product and a component, and these two give the
// installed path. false is also the ordinary answer for a link that is not advertised, and sends
// getLinkDetails on to the link's own properties.
bool O1ShellUtil::TryToResolveAsMSIShortcut(const QString &linkPath, QString &targetPath)
{
    if (linkPath.isEmpty())
        return false;
    // The installer's tables are always at hand here, as its automation object is on a
    // machine with Windows Installer.
    logDebug(0) << "Windows installer creation succeeded";
    vplat::ShellItems &shell = vplat::Host::instance().shell();
    QString product;
    QString component;
    if (!shell.installerShortcutTarget(linkPath, &product, &component))
        return false;
    logDebug(0) << "Input for component path : Product : " << product << " Component: " << component;
    QString target;
    if (!shell.installerComponentPath(product, component, &target))
        return false;
    // Written only after both lookups succeeded, so after a false the caller's text is as it was.
    targetPath = target;
    logDebug(0) << "Found MSI link target path : " << targetPath;
    return true;
}

QString O1ShellUtil::getLocalAppDataFolder(const vplat::UserToken &token)
{
    logDebug(0) << "Getting user AppData folder path";
    QString path;
    // An invalid token never reaches the folder lookup; it becomes HrInvalidArg and shares the
    // warning and the empty return with a failed lookup.
    const vplat::HResult hr =
        token.isValid() ? vplat::Host::instance().files().knownFolderPath(vplat::KnownFolder::LocalAppData, token, &path)
                        : vplat::HrInvalidArg;
    if (vplat::failed(hr)) {
        qWarning() << "Failed to get User Documents path. Error code: " << hr;
        return QString();
    }
    logDebug(0) << "User AppData path obtained " << path;
    return path;
}
