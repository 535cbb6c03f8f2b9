/*
 * Once a day, at a random moment of a night window, a timer starts the maintenance check, which
 * restarts the agent or first asks for an upgrade. An upgrade address leads to a download on a
 * separate thread, then to a check of the installer and its start; these steps also run for
 * addresses that arrive outside the window. isItMaintenanceTime() tells the two cases apart:
 * within maintenance a failed or missing upgrade ends in a restart, outside it in a signal to the
 * owner. A restart timer covers answers and installers that lead to nothing, and
 * startMaintenanceTimer() closes the cycle by arming the next check.
 */
#include "maintenancemgr/o1maintenancemanager.h"

#include "baseagentmodule/agentmodule.h"
#include "common/commonfuncs.h"
#include "o1filedownloader.h"
#include "o1filesignature.h"
#include "o1log.h"
#include "o1loggableurl.h"
#include "o1settingsstore.h"
#include "util/o1path.h"

#include "vplat/childprograms.h"
#include "vplat/errors.h"
#include "vplat/files.h"
#include "vplat/host.h"
#include "vplat/threadjoin.h"
#include "vplat/timescale.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QThread>
#include <QTime>
#include <QtDebug>

#include <climits>
#include <exception>

namespace {

// These times and the overrides are parsed with the same format, so an override needs the form
// "01:00 AM" too. The default window is 10800 seconds long.
const QString kMaintenanceWindowStart = QStringLiteral("01:00 AM");
const QString kMaintenanceWindowEnd = QStringLiteral("04:00 AM");
const QString kMaintenanceTimeFormat = QStringLiteral("hh:mm AP");
const QString kMaintenanceMsi = QStringLiteral("msi");
const QString kMaintenanceExe = QStringLiteral("exe");

// Compared with the count of installer starts, not of downloads.
constexpr int MaxUpgradeAttemptsOutsideWindow = 4;
// Ten minutes for an answer with the upgrade address, and below four minutes for a started
// installer, both before scaling.
constexpr int UpgradeUrlAnswerWaitMs = 600000;
constexpr int InstallerRestartFallbackMs = 240000;
// 64 MiB; the log is removed only when it is larger than that.
constexpr qint64 UpgradeLogLimit = 67108864;
// Where a check held off for a test lies: unscaled, and short of the timers' own limit,
// which a coarse timer's rounding to whole seconds would pass.
constexpr int HeldOffCheckMs = 7 * 24 * 3600 * 1000;
// Set in the module's machine-action flags while the maintenance restart is under way.
constexpr int MaintenanceRestartActionBit = 0x08;

// QTimer takes an int: a negative time becomes 0, and one beyond INT_MAX, about 24.8 days, is cut
// to it instead of wrapping round.
int maintenanceTimerMs(qint64 ms)
{
    return int(qBound<qint64>(0, vplat::scaledMs(ms), qint64(INT_MAX)));
}

}  // namespace

O1MaintenanceManager::O1MaintenanceManager(QObject *parent)
    : QObject(parent)
{
    // A held restart must not come a little early, as a coarse timer may.
    m_restartTimer.setTimerType(Qt::PreciseTimer);
}

O1MaintenanceManager::~O1MaintenanceManager()
{
    // A download thread still running would be destroyed under its own feet.
    if (m_downloadThread) {
        m_downloadThread->quit();
        vplat::joinThread(m_downloadThread);
        delete m_downloadThread;
    }
}

// Null when the parent is missing or of another class, which is why the callers test the result.
AgentModule *O1MaintenanceManager::module() const
{
    return qobject_cast<AgentModule *>(parent());
}

// Without a clock set this is local time, so the window is a local one.
QDateTime O1MaintenanceManager::now() const
{
    return m_clock ? m_clock() : QDateTime::currentDateTime();
}

QString O1MaintenanceManager::programFolder() const
{
    const QString folder = m_programFolder.isEmpty() ? O1Path::instance()->getCommonDataPath() : m_programFolder;
    return QDir::cleanPath(folder);
}

// Any type but "exe" gives the msi path. The name is fixed, so each download of a type lands where
// the previous one lay.
QString O1MaintenanceManager::installerPath(const QString &type) const
{
    return programFolder() + (type == kMaintenanceExe ? QStringLiteral("/setup.exe") : QStringLiteral("/setup.msi"));
}

// With a program folder set, asking for the path also creates the log folder; a failure is only
// logged and the path is returned all the same.
QString O1MaintenanceManager::upgradeLogPath() const
{
    QString folder;
    if (m_programFolder.isEmpty()) {
        folder = O1Path::instance()->getO1InstallLogPath();
    } else {
        folder = programFolder() + QStringLiteral("/InstallLog");
        if (!QDir().mkpath(folder))
            qWarning() << "Creation of directory failed  " << folder;
    }
    return QDir::cleanPath(folder) + QStringLiteral("/upgrade.log");
}

void O1MaintenanceManager::initialize(const QString &lastMaintenanceTime)
{
    m_lastMaintenanceTime = lastMaintenanceTime;
    startMaintenanceTimer(kMaintenanceWindowStart, kMaintenanceWindowEnd);
    // Queued, so the handler runs after the slot that emitted the signal has returned; unique, so
    // a second initialize() does not make it run twice.
    connect(this, &O1MaintenanceManager::upgradeFailedCheck, this, &O1MaintenanceManager::onUpgradeFailedCheck,
            Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection));
    m_restartTimer.setSingleShot(true);
    connect(&m_restartTimer, &QTimer::timeout, this, &O1MaintenanceManager::onRestartServiceForMaintenance,
            Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection));
}

// Picks the moment of the next check and arms the timer for it. With the default window and a
// drawn 25000, the offset is 25000 % 10800 = 3400 seconds and the check falls at 01:56:40. The
// remainder stays below the window's length, so the end itself is not reached.
void O1MaintenanceManager::startMaintenanceTimer(const QString &startTime, const QString &endTime)
{
    const QString startText = m_overrides.startTime.isEmpty() ? startTime : m_overrides.startTime;
    const QString endText = m_overrides.endTime.isEmpty() ? endTime : m_overrides.endTime;
    const QTime start = QTime::fromString(startText, kMaintenanceTimeFormat);
    const QTime end = QTime::fromString(endText, kMaintenanceTimeFormat);

    // A time that does not parse gives a length of 0, hence no draw. From 11:00 PM to 02:00 AM the
    // length is -75600, as secsTo() stays within one day.
    const int windowSeconds = (start.isValid() && end.isValid()) ? start.secsTo(end) : 0;
    logDebug(0) << "Max seconds " << windowSeconds;

    const QDateTime first = now();
    qint64 offset = 0;
    try {
        const QTime timeOfDay = first.time();
        // The seed is the millisecond of the day: the same moment repeats the draw, different
        // moments spread it.
        const quint32 seed = timeOfDay.isValid() ? quint32(timeOfDay.msecsSinceStartOfDay()) : 0;
        if (windowSeconds >= 1) {
            const quint32 drawn = m_random ? m_random(seed) : QRandomGenerator(seed).generate();
            offset = qint64(drawn % quint32(windowSeconds));
        }
    } catch (const std::exception &) {
        qWarning() << "Caught exception while getting Random time for maintenance";
        offset = 0;
    } catch (...) {
        qWarning() << "Caught exception while getting Random time for maintenance";
        offset = 0;
    }
    logDebug(0) << "Random seconds to add " << offset;
    // A window whose end lies before its start (across midnight) gets here with a negative
    // length: its check falls on the start itself.
    if (offset < 0 || offset > windowSeconds) {
        qWarning() << "Invalid random time returned, will default to zero : " << offset;
        offset = 0;
    }

    QDateTime target = first;
    const QTime targetTime = start.addSecs(int(offset));
    // A start that did not parse leaves targetTime invalid; midnight stands in for it, and as that
    // has passed today, the check moves to tomorrow.
    target.setTime(targetTime.isValid() ? targetTime : QTime(0, 0));
    const QDateTime current = now();
    logDebug(0) << "Maintenance Details:" << m_lastMaintenanceTime << startText << endText << start << end << target
                << current;

    // A target later today stands unless a check has already run today; one that has passed moves
    // to tomorrow.
    if (current.msecsTo(target) > 0) {
        if (!m_lastMaintenanceTime.isEmpty()) {
            const QDateTime last = QDateTime::fromString(m_lastMaintenanceTime, Qt::TextDate);
            const QDateTime utcNow = current.toUTC();
            // daysTo() counts changes of date, here in UTC, not spans of 24 hours. After a check
            // at 01:30 UTC, a new target at 02:15 drawn at 01:31 sees 0 days and moves to the next
            // day. A stored text that does not parse also gives 0.
            const qint64 days = last.daysTo(utcNow);
            logDebug(0) << "Last maintenance cycle run at " << m_lastMaintenanceTime << "Days since last cycle"
                        << days;
            // A check that has just restarted the agent does not run a second time that day.
            if (days < 1) {
                target = target.addDays(1);
                logDebug(0) << "Upgrade/Restart Time just happened, event will occur on " << target;
            }
        }
    } else {
        target = target.addDays(1);
        logDebug(0) << "Upgrade/Restart Time already passed today, event will occur on " << target;
    }

    logDebug(0) << "Time till routine Upgrade/Restart will be checked in seconds " << current.secsTo(target);
    // A new cycle begins: maintenance is over and a hold on its restart lapses, since a default
    // QDeadlineTimer has already expired.
    m_checkInProgress = false;
    m_restartHeldUntil = QDeadlineTimer();
    // The check and stop() drop this connection, so it is made again here; unique covers the case
    // that it still stands.
    connect(&m_maintenanceTimer, &QTimer::timeout, this, &O1MaintenanceManager::onMaintenanceCheck,
            Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection));
    // To the millisecond: whole seconds would let the check fire before the window opens.
    m_maintenanceTimer.start(m_timersHeldOff ? HeldOffCheckMs : maintenanceTimerMs(current.msecsTo(target)));
    if (!m_maintenanceTimer.isActive())
        qWarning() << "Failed to start upgrade timer";
}

// Maintenance lasts from the check until startMaintenanceTimer() arms the next one. An inactive
// timer counts as well, so the answer is also true before the first arming and after stop().
bool O1MaintenanceManager::isItMaintenanceTime()
{
    logDebug(0) << "Maintenance timer remaining time:" << m_maintenanceTimer.remainingTime();
    return m_checkInProgress || !m_maintenanceTimer.isActive();
}

// Keeps the check, or the restart of a running one, away for at least the given time, which is
// scaled first. True means that it was held or moved. Unscaled, a limit of 600000 moves a check
// due in 300000 ms to 600000 ms from now, while one due in an hour stays and gives false.
bool O1MaintenanceManager::postponeMaintenance(int limitMs)
{
    const int limit = maintenanceTimerMs(limitMs);
    if (m_checkInProgress) {
        // The check goes on as maintenance; only its restart waits for the work's end.
        if (m_restartHeldUntil.remainingTime() < limit)
            m_restartHeldUntil.setRemainingTime(limit, Qt::PreciseTimer);
        if (m_restartTimer.isActive() && m_restartTimer.remainingTime() < limit)
            m_restartTimer.start(limit);
        logDebug(0) << "Maintenance check in progress, its restart is held for" << limit << "ms";
        return true;
    }
    // An inactive timer reports -1 and so goes on to be started.
    if (m_maintenanceTimer.remainingTime() > limit)
        return false;
    // The check may have fired and dropped its connection: whoever starts the timer again
    // makes sure the check still follows.
    connect(&m_maintenanceTimer, &QTimer::timeout, this, &O1MaintenanceManager::onMaintenanceCheck,
            Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection));
    m_maintenanceTimer.start(limit);
    return true;
}

// Resets the count within maintenance and adds one outside it, and stores it only when it changed.
// It has to run before startMaintenanceTimer(), which ends the maintenance state it asks for.
void O1MaintenanceManager::checkAndSetUpgradeAttemptCount()
{
    const int previous = m_upgradeAttemptCount;
    m_upgradeAttemptCount = isItMaintenanceTime() ? 0 : m_upgradeAttemptCount + 1;
    if (m_upgradeAttemptCount == previous)
        return;
    logDebug(0) << "Updated upgrade attempt count to: " << m_upgradeAttemptCount;
    O1SettingsStore store;
    if (!store.setFile(O1Path::instance()->getUserClientSettingsStorePath())) {
        qWarning() << "Failed to open secured settings file";
        return;
    }
    store.setIntValue(QStringLiteral("upgradeAttemptCount"), m_upgradeAttemptCount);
    // The count in memory still bounds this run's attempts; only a restart starts from the
    // stored one.
    if (!store.writeToFile())
        qWarning() << "The upgrade attempt count could not be stored";
}

// An exe installer gets no arguments. For msiexec, /qn shows no window, /norestart keeps the
// machine from rebooting and the plus in /l*v+ appends to the log, which therefore grows from one
// upgrade to the next.
void O1MaintenanceManager::getInstallerParam(const QString &installerPath, QList<QString> &arguments)
{
    logDebug(0) << "Installer type: " << m_installerType;
    if (m_installerType == kMaintenanceMsi) {
        arguments << QStringLiteral("/i") << installerPath << QStringLiteral("/qn") << QStringLiteral("/norestart")
                  << QStringLiteral("/l*v+") << upgradeLogPath();
    }
}

// Cuts both timers from their slots and waits for a running download to end. The restart timer is
// linked only in initialize(), so that has to run again before a fallback can work.
void O1MaintenanceManager::stop()
{
    m_maintenanceTimer.stop();
    disconnect(&m_maintenanceTimer, nullptr, nullptr, nullptr);
    disconnect(&m_restartTimer, nullptr, nullptr, nullptr);
    if (m_downloadThread) {
        logDebug(0) << "File download thread is running will be stopped";
        m_downloadThread->quit();
        vplat::joinThread(m_downloadThread);
        logDebug(0) << "File download thread is stopped";
        // Its finished() reaches onDoneDownloadThread() only through the event loop, which
        // may not run again.
        disconnect(m_downloadThread, nullptr, this, nullptr);
        // The thread has ended by now, so it can be deleted at once instead of through the event
        // loop.
        delete m_downloadThread;
        m_downloadThread = nullptr;
    }
}

// The later of the fallback and the hold wins: with 600000 ms of hold left, the installer's 240000
// becomes 600000. Starting the timer replaces a countdown already running, so one restart at most
// is waiting.
void O1MaintenanceManager::armRestartFallback(int unscaledMs)
{
    // An expired deadline, no hold, has no time left.
    const qint64 held = m_restartHeldUntil.remainingTime();
    m_restartTimer.start(int(qMax<qint64>(maintenanceTimerMs(unscaledMs), held)));
}

// For the paths on which maintenance has nothing left to wait for: restarts at once, or when the
// hold ends.
void O1MaintenanceManager::restartUnlessHeld()
{
    if (!m_restartHeldUntil.hasExpired()) {
        logDebug(0) << "Maintenance restart held for a running work, it comes in"
                    << m_restartHeldUntil.remainingTime() << "ms";
        m_restartTimer.start(int(m_restartHeldUntil.remainingTime()));
        return;
    }
    onRestartServiceForMaintenance();
}

// Runs once per cycle. Unless it ends in a restart or arms a new cycle itself, it leaves
// m_checkInProgress set, and the answer to the upgrade question or the fallback carries on.
void O1MaintenanceManager::onMaintenanceCheck()
{
    qWarning() << "Time for general maintenance procedure.";
    // Stopped and disconnected before anything else, so the timer cannot start a second check
    // while this one waits for its answer.
    m_maintenanceTimer.stop();
    disconnect(&m_maintenanceTimer, nullptr, nullptr, nullptr);
    m_checkInProgress = true;

    // UTC in the text form that startMaintenanceTimer() parses. Set before the branches below, so
    // that arming again after a skipped check cannot choose a later moment of the same day.
    m_lastMaintenanceTime = now().toUTC().toString(Qt::TextDate);
    Q_EMIT maintenanceCheck(m_lastMaintenanceTime);

    AgentModule *agent = module();
    const int actions = agent ? agent->m_pendingMachineActions.load() : 0;
    if (actions & MachineActionDrain) {
        qWarning() << "Server is in drain mode, it'll not be checked for regular maintenance cycle";
        // Arming the next check also ends the maintenance state; the agent keeps running.
        startMaintenanceTimer(kMaintenanceWindowStart, kMaintenanceWindowEnd);
        return;
    }
    if (actions & MachineActionMarkForDelete) {
        qWarning() << "Server is in delete cleanup mode, it'll not be checked for regular maintenance cycle";
        startMaintenanceTimer(kMaintenanceWindowStart, kMaintenanceWindowEnd);
        return;
    }
    if (agent && agent->isPersistentVM()) {
        if (agent->m_serviceEndpointsReceived && !agent->m_customStartupScriptPreviouslyFailed) {
            logDebug(0) << "This is Persistent VM so maintenance will check for upgrade first";
            // Returns with the check still in progress: the restart now depends on
            // onStartAgentUpgrade() or on the fallback armed in onWebsocketMessageSent().
            Q_EMIT agent->checkForUpgradeAvailability();
            return;
        }
        logDebug(0) << "Service endpoints not handled or custom startup script failed, so maintenance will only "
                       "restart service";
    } else {
        logDebug(0) << "This is VM where upgrade is not allowed so maintenance will only restart service, not check "
                       "for upgrade";
    }
    onRestartServiceForMaintenance();
}

// Outside maintenance a sent message changes nothing. Within it the ten minutes start, and a
// further message starts them anew.
void O1MaintenanceManager::onWebsocketMessageSent()
{
    if (!isItMaintenanceTime())
        return;
    qWarning() << "This is maintenance time, and if message failed to reach control over websocket, it will perform "
                  "only restart after: "
               << UpgradeUrlAnswerWaitMs << " milliseconds";
    armRestartFallback(UpgradeUrlAnswerWaitMs);
}

// An empty address means that there is no upgrade; any other one leads to a download unless the
// attempts are used up or a download is running.
void O1MaintenanceManager::onStartAgentUpgrade(const QString &upgradeUrl)
{
    // A download address may carry its signature in the query.
    qWarning() << "Agent received upgrade URL " << o1LoggableUrl(upgradeUrl);
    if (upgradeUrl.isEmpty()) {
        if (isItMaintenanceTime()) {
            logDebug(0) << "This was regular maintenance upgrade check, so restart service now";
            restartUnlessHeld();
        }
        Q_EMIT upgradeNotAvailable();
        return;
    }
    // Counts 0 to 3 go on and 4 is refused. A download that fails does not count, as the count
    // rises only just before an installer is started. Maintenance has no such limit.
    if (!isItMaintenanceTime() && m_upgradeAttemptCount >= MaxUpgradeAttemptsOutsideWindow) {
        qCWarning(o1TraceLoggingCategory()) << "[" << "UPGRADE_INSTALL" << "]"
                                            << "Max Agent upgrade count reached for the day:" << m_upgradeAttemptCount
                                            << " , It will be reset on Agent nightly restart";
        Q_EMIT upgradeNotAvailable();
        return;
    }
    // Before anything of the running download is touched: its installer file and its type
    // belong to it until it ends.
    if (m_downloadThread) {
        qCWarning(o1TraceLoggingCategory())
            << "[" << "UPGRADE_INSTALL" << "]" << "Already another upgrade download going on for Agent upgrade?";
        return;
    }

    QString type = kMaintenanceMsi;
    // Only the path is looked at, so "agent.exe?v=1" still counts as exe. An address with neither
    // ending is taken as msi.
    const QString urlPath = QUrl(upgradeUrl, QUrl::TolerantMode).path();
    if (urlPath.endsWith(QLatin1String(".exe"), Qt::CaseInsensitive)) {
        logDebug(0) << "upgrade url contains exe path";
        type = kMaintenanceExe;
    } else if (urlPath.endsWith(QLatin1String(".msi"), Qt::CaseInsensitive)) {
        logDebug(0) << "upgrade url contains msi path";
    }
    m_installerType = type;
    const QString path = installerPath(type);
    // The download truncates and writes what stands at the path, a link's target included:
    // it begins only once nothing is there.
    if (!deleteInstaller(path)) {
        // Treated like a failed download: a restart within maintenance, the failure signals
        // outside it.
        onInstallerDownloadFailed(QUrl(upgradeUrl, QUrl::TolerantMode), path,
                                  QStringLiteral("The previous installer could not be deleted"));
        return;
    }

    // The downloader has no parent, since an object with one cannot move to another thread. Its
    // results reach this object through the event loop of the manager's own thread. taskFinished
    // ends the thread, and finished() then frees the downloader and lets onDoneDownloadThread()
    // release the thread object.
    auto *thread = new QThread;
    vplat::traceThreadEnd(thread);
    auto *downloader = new O1FileDownloader(upgradeUrl, path, nullptr);
    downloader->moveToThread(thread);
    // The downloader's start slot is private to it: reached by its signature.
    connect(thread, SIGNAL(started()), downloader, SLOT(onStartDownload()));
    connect(thread, &QThread::finished, downloader, &QObject::deleteLater);
    connect(thread, &QThread::finished, this, &O1MaintenanceManager::onDoneDownloadThread);
    connect(downloader, &O1FileDownloader::taskFinished, thread, &QThread::quit);
    connect(downloader, &O1FileDownloader::downloadFailed, this, &O1MaintenanceManager::onInstallerDownloadFailed);
    connect(downloader, &O1FileDownloader::fileDownloaded, this, &O1MaintenanceManager::onInstallerDownloaded);
    // Set before the start: from here on a further address is turned away until
    // onDoneDownloadThread() or stop() clears it.
    m_downloadThread = thread;
    thread->start(QThread::InheritPriority);
}

// True when nothing lies at the path any more, also when nothing did before. A failure is logged
// with the caller's text and left to the caller to act on.
bool O1MaintenanceManager::deleteInstaller(const QString &path, const char *failedText)
{
    // One deletion of the entry, a link included, answers whether anything lay there: only
    // "not found" means that nothing did. A look first could fail and leave a link in place.
    if (vplat::Host::instance().files().deleteFileEntry(path)) {
        logDebug(0) << "Deleted previous Installer file : " << path;
        return true;
    }
    const vplat::Win32Error error = vplat::lastError();
    if (vplat::isNotFoundError(error))
        return true;
    logDebug(0) << failedText << path;
    qWarning() << "The installer's place could not be cleared" << path << "Error:" << error
               << vplat::systemMessageText(error).trimmed();
    return false;
}

// The installer runs with the service's rights: it must come from the publisher, and only
// administrators may be able to change it or its folder, so that it cannot be swapped
// between the check and the start.
bool O1MaintenanceManager::installerMayRun(const QString &installerPath) const
{
    // Access comes before the signature: a signature says little about a file that another account
    // can still change afterwards.
    if (!vplat::Host::instance().files().writableOnlyByAdministrators(installerPath)) {
        qCWarning(o1TraceLoggingCategory()) << "[" << "SECURITY_POSTURE_CHECK" << "]" << "Installer "
                                            << installerPath << " or its folder is writable by other accounts.";
        return false;
    }
    if (!verifyFileSignature(installerPath, getAgentPublisherNames())) {
        qCWarning(o1TraceLoggingCategory())
            << "[" << "SECURITY_POSTURE_CHECK" << "]" << "Verification of " << installerPath << " failed.";
        return false;
    }
    return true;
}

// Checks the installer, counts the attempt, restarts the watchdog if one is used, checks again and
// starts the installer. A refused installer goes through upgradeFailedCheck, whose handler deletes
// the file.
void O1MaintenanceManager::onInstallerDownloaded(const QString &installerPath)
{
    qWarning() << "Installer downloaded, going to verify its authenticity " << installerPath;
    if (!installerMayRun(installerPath)) {
        qWarning() << "Installer will not be executed.";
        Q_EMIT upgradeFailedCheck();
        return;
    }
    if (!m_overrides.upgrade) {
        qWarning() << "Override perform Upgrade exists  upgrade will  NOT be performed, not restarting service either";
        // Outside the window the machine waits for an answer to go on with its start; in
        // the window the restart fallback armed for the URL's answer still comes.
        if (!isItMaintenanceTime())
            Q_EMIT upgradeNotAvailable();
        return;
    }
    // Counted before the start, so an installer that fails to start has used up an attempt too.
    checkAndSetUpgradeAttemptCount();
    AgentModule *agent = module();
    if (agent && agent->m_useWatchDog)
        agent->restartWatchDog();

    QList<QString> arguments;
    getInstallerParam(installerPath, arguments);
    qWarning() << "Agent downloaded installer will be launched : " << installerPath << "Arguments: " << arguments;
    // The watchdog's wait may have taken a minute: look again right before the start.
    if (!installerMayRun(installerPath)) {
        qWarning() << "Installer will not be executed.";
        Q_EMIT upgradeFailedCheck();
        return;
    }
    const vplat::ChildPrograms &programs = vplat::Host::instance().programs();
    bool started = false;
    if (m_installerType == kMaintenanceExe) {
        started = programs.startDetached(installerPath, arguments);
    } else if (m_installerType == kMaintenanceMsi) {
        const QString log = upgradeLogPath();
        // Done before the start, because msiexec appends to this log. A missing log has size 0 and
        // is left alone, and a failed removal does not stop the upgrade.
        if (QFileInfo(log).size() > UpgradeLogLimit && !QFile::remove(log))
            logDebug(0) << "Failed to delete file:" << log;
        started = programs.startDetached(systemProgramPath(QStringLiteral("msiexec.exe")), arguments);
    }
    // Either way the steps below follow: in the window the restart fallback comes, outside
    // it the upgrade is reported failed.
    if (started)
        qWarning() << "Upgrade Installer started";
    else
        qWarning() << "Upgrade Installer failed to start, error:" << vplat::lastError();

    if (isItMaintenanceTime()) {
        qWarning() << "This is maintenance time, and if installer failed to upgrade, it will perform only restart";
        Q_EMIT agentAutoUpgrade();
        // Replaces the longer wait for the address: if this process is still running after four
        // minutes, or after a longer hold, it restarts.
        armRestartFallback(InstallerRestartFallbackMs);
    } else {
        qWarning() << "Websocket triggered update, that failed to launch, check Installdir\\InstallLog.";
        Q_EMIT upgradeFailed();
    }
}

// Outside maintenance the queued check deletes what was downloaded and reports the failure. Within
// it the restart comes first, and a leftover file is removed before the next download.
void O1MaintenanceManager::onInstallerDownloadFailed(const QUrl &url, const QString &localPath,
                                                     const QString &errorText)
{
    qCWarning(o1TraceLoggingCategory()) << "[" << "UPGRADE_INSTALL" << "]"
                                        << "Failed to download Installer from " << o1LoggableUrl(url) << " at "
                                        << localPath << " ,ErrorText: " << o1LoggableText(errorText, url);
    if (!isItMaintenanceTime()) {
        Q_EMIT upgradeFailedCheck();
        return;
    }
    logDebug(0) << "This was regular maintenance upgrade check, so restart service now";
    restartUnlessHeld();
}

void O1MaintenanceManager::onDoneDownloadThread()
{
    logDebug(0) << "File download thread done, deleting it";
    // The pointer is already null when stop() has deleted the thread. Clearing it below allows the
    // next download.
    if (m_downloadThread)
        m_downloadThread->deleteLater();
    m_downloadThread = nullptr;
}

// Deletes the installer of the type chosen last, then ends the attempt with a restart or with
// upgradeFailed. If the file cannot be deleted, that is logged and the rest still follows.
void O1MaintenanceManager::onUpgradeFailedCheck()
{
    qWarning() << "Upgrade failed, will delete downloaded installer";
    deleteInstaller(installerPath(m_installerType), "Failed to delete Installer file :");
    if (isItMaintenanceTime()) {
        logDebug(0) << "This was regular maintenance upgrade check, so restart service now";
        restartUnlessHeld();
    } else {
        logDebug(0) << "This upgrade was started as regular upgrade check.  Since upgrade failed, pass this event on";
        Q_EMIT upgradeFailed();
    }
}

// Has a second process carry out the restart; this one goes on until it is ended from outside. The
// slot does not look at a hold, so callers that must respect one go through restartUnlessHeld().
void O1MaintenanceManager::onRestartServiceForMaintenance()
{
    qWarning() << "Service will be restarted as general maintenance procedure.";
    // The restart is under way: a fallback still counting down would only start a second one.
    m_restartTimer.stop();
    // Still within maintenance when the check led here, so the count goes back to 0 and the
    // restarted agent begins with all its attempts.
    checkAndSetUpgradeAttemptCount();
    AgentModule *agent = module();
    if (agent && agent->m_useWatchDog)
        agent->restartWatchDog();
    if (agent)
        agent->m_pendingMachineActions |= MaintenanceRestartActionBit;
    // Emitted before the new process is started, so directly connected receivers have finished
    // saving by then.
    Q_EMIT serviceMaintenanceRestart();

    const QString executable =
        m_executablePath.isEmpty() ? vplat::Host::instance().files().moduleFilePath() : m_executablePath;
    if (!vplat::Host::instance().programs().startDetached(executable, {QStringLiteral("--restart")}))
        qWarning() << "The restart failed to start, error:" << vplat::lastError();

    logDebug(0) << "Restarting maintenance timer, just in case restart failed";
    // Clears this one bit only; the drain and delete bits stay as they are.
    if (agent)
        agent->m_pendingMachineActions &= ~MaintenanceRestartActionBit;
    // Today's check is already recorded, so if the restart fails the next one comes tomorrow, not
    // later in the same window.
    startMaintenanceTimer(kMaintenanceWindowStart, kMaintenanceWindowEnd);
}
