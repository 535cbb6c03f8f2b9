/*
 * Waits on a directory watch and turns each wake-up into at most one signal with the audit files
 * modified since. A change record has to pass three tests: its action, the audit folder in its
 * relative name, and the filter in its full path. The watch is requested again at the start of
 * each round. The thread leaves the loop when one of the module's events is set or the wait fails,
 * and then closes the directory.
 */
#include "filemonitor/filemonitor.h"

#include "vmagentmodule.h"

#include "o1log.h"

#include "vplat/directorywatch.h"
#include "vplat/threadjoin.h"
#include "vplat/wait.h"

#include <QtDebug>

namespace {

constexpr int kChangeBufferBytes = 4096;
constexpr quint32 kAuditNotifyFilter = vplat::FileNotifyChangeFileName | vplat::FileNotifyChangeDirName
                                       | vplat::FileNotifyChangeSize | vplat::FileNotifyChangeLastWrite
                                       | vplat::FileNotifyChangeCreation;
const QString kAuditFolder = QStringLiteral("Velmora\\fileaudit");

}  // namespace

FileMonitor::FileMonitor(QObject *parent, QString folderPath, QString filter, int sessionID)
    : QThread(parent)
    , m_sessionID(sessionID)
    , m_folderPath(std::move(folderPath))
    , m_filter(std::move(filter))
{
    logDebug(0).noquote() << "Created File monitor for session: " << m_sessionID << " Directory path:"
                          << m_folderPath;
}

FileMonitor::~FileMonitor()
{
    logDebug(0) << "Destroying FileMonitor for session: " << m_sessionID;
}

bool FileMonitor::stop()
{
    logDebug(0) << "FileMonitor will be stopped";
    // Joined even when the thread ended by itself: the join orders its last work before
    // whatever the owner does next.
    vplat::joinThread(this);
    logDebug(0) << "FileMonitor stopped";
    return true;
}

void FileMonitor::run()
{
    const vplat::ThreadEndTrace endTrace(this);
    // Caught here because an exception must not leave a QThread's run().
    try {
        watch();
    } catch (...) {
        qWarning() << "Caught exception in file monitor";
    }
}

void FileMonitor::watch()
{
    logDebug(0) << "FileMonitor::run";
    vplat::DirectoryWatch directory = vplat::DirectoryWatch::open(m_folderPath);
    // A folder that cannot be opened ends the thread at once; there is no second try.
    if (!directory.isValid())
        return;
    const vplat::Event changed = vplat::Event::create(true, false);
    // Both stay invalid when the parent is no VMAgentModule.
    vplat::Event goingDown;
    vplat::Event stopEvent;
    if (auto *module = qobject_cast<VMAgentModule *>(parent())) {
        goingDown = module->getAgentGoingDownEvent();
        stopEvent = module->fileMonitorDownEvent();
    }
    if (!goingDown.isValid())
        qWarning() << "Could not get Agent close event";
    // The order matters: the change event is first, so WaitObject0 means a change and every other
    // result ends the watch.
    const QList<vplat::WaitHandle> handles{changed, goingDown, stopEvent};
    // One trailing slash is cut so that the join below does not double it: "D:/data/" becomes
    // "D:/data".
    const QString folder = m_folderPath.endsWith(QLatin1Char('/')) ? m_folderPath.chopped(1) : m_folderPath;

    bool accepted = true;
    while (accepted) {
        accepted = directory.request(true, kAuditNotifyFilter, changed, kChangeBufferBytes);
        logDebug(0) << "Waiting for Audit file to be detected";
        const quint32 result = vplat::waitForAny(handles, vplat::Infinite);
        if (result != vplat::WaitObject0) {
            qWarning() << "Got close event or wait failed, going to stop FileMonitor: " << result;
            break;
        }
        AuditList batch;
        for (const vplat::DirChangeRecord &record : directory.takeRecords()) {
            // The folder text is written with backslashes, so it has to be compared before the
            // separators are converted. New, removed and renamed files are skipped; they count
            // once they are reported as modified.
            if (record.action != vplat::FileActionModified || !record.relativeName.contains(kAuditFolder))
                continue;
            const QString fullPath =
                folder + QLatin1Char('/') + QString(record.relativeName).replace(QLatin1Char('\\'), QLatin1Char('/'));
            // The path has forward slashes by now, so a filter containing a backslash matches
            // nothing.
            if (!fullPath.contains(m_filter))
                continue;
            logDebug(0).noquote() << "File action modified" << fullPath;
            // Paths are not checked for duplicates, so a file with two records in one batch
            // appears twice.
            batch.append(fullPath);
        }
        if (batch.isEmpty())
            continue;
        logDebug(0) << "Emitted file detected";
        Q_EMIT velmoraAuditFileDetected(batch, m_sessionID);
    }
    directory.close();
}
