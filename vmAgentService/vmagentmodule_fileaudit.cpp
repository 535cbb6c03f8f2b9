/*
 * Watches a logon session for audited files and redirected drives, removes the registry entries of
 * those drives, and registers or unregisters a shell extension DLL. Setup links the session
 * signals and then picks up a session that is already active; a logon starts the two monitors and
 * a disconnect ends them. The monitors run in their own threads and report back through queued
 * signals, so the handling stays in the module's thread. Both monitors and the shutdown event are
 * one set held by the module, and a new logon ends the old set before it builds the next.
 */
#include "vmagentmodule.h"

#include "o1filesignature.h"
#include "o1log.h"
#include "o1shellutil.h"

#include "common/commonfuncs.h"
#include "filemonitor/filemonitor.h"
#include "filemonitor/redirecteddrivemonitor.h"
#include "rdsessions/o1sessioninfo.h"
#include "rdsessions/rdsessionsmanager.h"
#include "rdsessions/wtsutils.h"
#include "timelimit/timelimitmanager.h"
#include "util/o1path.h"
#include "util/o1util.h"
#include "workflow/vmworkflowcontrol.h"

#include "vplat/childprograms.h"
#include "vplat/codes.h"
#include "vplat/errors.h"
#include "vplat/files.h"
#include "vplat/host.h"
#include "vplat/registry.h"
#include "vplat/usertoken.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QtDebug>

namespace {

const QLatin1String kNamespaceExtensionDll("TSRedirectFolder64.dll");

// Only a SID in its text form may name a hive: anything else could reach another key.
bool isSidText(const QString &sid)
{
    // Anchored at both ends, so S-1-5-21-7 passes while an empty text or S-1-5-21-7\Software
    // fails. Being static, the expression is built once.
    static const QRegularExpression form(QStringLiteral("^S-1-[0-9]+(-[0-9]+)*$"));
    return form.match(sid).hasMatch();
}

}  // namespace

void VMAgentModule::onSetupFileMonitorActivity()
{
    logDebug(0) << "VMAgentModule::onSetupFileMonitorActivity";
    if (!m_rdSessionsManager)
        return;
    logDebug(0) << "Connect to relevant file monitor events, since Agent Policy is set";
    // Setup may run again whenever the time limit manager signals it; the unique flag keeps the
    // links single.
    const auto queued = Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection);
    connect(m_rdSessionsManager, &RDSessionsManager::logonDetectedForFileMonitor, this,
            &VMAgentModule::onLogonDetectedForFileMonitor, queued);
    connect(m_rdSessionsManager, &RDSessionsManager::sessionDisconnectedForFileMonitor, this,
            &VMAgentModule::onSessionDisconnectedForFileMonitor, queued);
    // The cast gives null for no workflow or one of another type. Audit events then have no
    // receiver here, but the monitors are still set up.
    if (auto *workflow = qobject_cast<VMWorkFlowControl *>(m_workFlowControl)) {
        // A queued call copies its arguments into an event, for which Qt must know the list type.
        qRegisterMetaType<AuditList>("AuditList");
        connect(this, &VMAgentModule::sendFileMonitorAuditEvents, workflow,
                &VMWorkFlowControl::onSendFileMonitorAuditEvents, queued);
    }
    if (m_timeLimitManager)
        connect(this, &VMAgentModule::handleFileUploadDownloadAction, m_timeLimitManager,
                &TimeLimitManager::onHandleFileUploadDownloadAction, Qt::UniqueConnection);
    int sessionID = 0;
    // Looked up after the logon signal is linked, so with no active session now a later logon
    // still starts the monitors.
    if (!getActiveRDPSessionIDForFileMonitor(sessionID)) {
        logDebug(0) << "No active session found";
        return;
    }
    logDebug(0) << "Already existing active session found: " << sessionID;
    // A file monitor already held is left as it is. If only the drive monitor is held, the call
    // below goes on, and the logon handler ends that one before it starts anew.
    if (m_fileMonitor) {
        if (m_fileMonitor->isRunning())
            logDebug(0) << "File monitor thread is already running";
        return;
    }
    onLogonDetectedForFileMonitor(sessionID, true);
}

// Takes the first session in state ACTIVE and returns true; with none it returns false and leaves
// sessionID untouched. An id text of "3" gives 3; text that is not a decimal number gives 0, and
// the session still counts as found.
bool VMAgentModule::getActiveRDPSessionIDForFileMonitor(int &sessionID)
{
    const QList<O1SessionInfo *> sessions = getRDPSessionsList();
    logDebug(0) << "Got sessions map from Sessions manager count [" << sessions.size() << "]";
    bool found = false;
    for (O1SessionInfo *session : sessions) {
        session->printDeatils();
        if (session->state() == QLatin1String("ACTIVE")) {
            bool ok = false;
            const int id = session->sessionID().toInt(&ok, 10);
            sessionID = ok ? id : 0;
            found = true;
            break;
        }
    }
    logDebug(0) << "Releasing all sessions list objects";
    // The list's objects belong to this method. The id was copied out above, so nothing refers to
    // them after this.
    qDeleteAll(sessions);
    return found;
}

// Gathers the user's SID, token and folder first and starts threads only after that. An early
// return therefore leaves no monitor running, since an earlier pair has been stopped by then.
void VMAgentModule::onLogonDetectedForFileMonitor(int sessionID, bool isNewSession)
{
    logDebug(0) << "VMAgentModule::onLogonDetectedForFileMonitor";
    // A pair still held watches an earlier logon: it ends before this one's starts, so no
    // watcher or thread outlives its references.
    if (m_fileMonitor || m_redirectedDriveMonitor || m_fileMonitorDownEvent.isValid())
        stopFileMonitorOperations();
    QString sid;
    WTSUtils::getWTSUserSID(sessionID, sid);
    if (sid.isEmpty()) {
        qWarning() << "Failed to get the user sid to start file monitor";
        return;
    }
    logDebug(0) << "Got user SID: " << sid;
    vplat::UserToken token;
    if (!WTSUtils::getWTSUserToken(sessionID, token)) {
        logDebug(0) << "Failed to get user token to start file monitor";
        return;
    }
    QString folder = O1ShellUtil::getLocalAppDataFolder(token);
    if (!folder.isEmpty()) {
        // Turns a path ending in AppData\Local into AppData\LocalLow. Only a found path is
        // extended: an empty one would become "Low" and slip past the isEmpty() test that guards
        // the file monitor.
        folder += QLatin1String("Low");
        logDebug(0) << "localappdata for logged in session : " << folder;
    } else {
        logDebug(0) << "Failed to get the localappdata path to start file monitor";
    }
    // The token served only to find the folder, so it is not kept for the life of the monitors.
    token.close();

    // Created before the monitors start because the file monitor waits on it. A failure is logged
    // and the start goes on.
    m_fileMonitorDownEvent = vplat::Event::create(true, false);
    if (!m_fileMonitorDownEvent.isValid())
        logDebug(0) << "Failed to create EventFileMonitorDown";

    m_redirectedDriveMonitor = new RedirectedDriveMonitor(this, sessionID, sid, isNewSession);
    // Linked before start() so that an early signal is not lost. Queued, so the registry work runs
    // in the module's thread and not in the monitor's.
    connect(m_redirectedDriveMonitor, &RedirectedDriveMonitor::hideRedirectedDriveForSession, this,
            &VMAgentModule::onHideRedirectedDriveForSession, Qt::QueuedConnection);
    m_redirectedDriveMonitor->start(QThread::InheritPriority);

    // The drive monitor does not need this folder and keeps running; m_fileMonitor stays null.
    if (folder.isEmpty()) {
        qWarning() << "Did not get LocalLow path, file monitoring will not start";
        return;
    }
    m_fileMonitor = new FileMonitor(this, folder, QStringLiteral("wrk"), sessionID);
    connect(m_fileMonitor, &FileMonitor::velmoraAuditFileDetected, this, &VMAgentModule::onVelmoraAuditFileDetected,
            Qt::QueuedConnection);
    m_fileMonitor->start(QThread::InheritPriority);
}

void VMAgentModule::onSessionDisconnectedForFileMonitor(int sessionID)
{
    logDebug(0) << "VMAgentModule::onSessionDisconnectedForFileMonitor";
    logDebug(0) << "Session disconnected received for sessionID:" << sessionID;
    stopFileMonitorOperations();
}

// May be called with nothing held, as each part is tested first. The order counts: set the event
// to wake the file monitor, stop and delete both threads, and close the event last, when nobody
// waits on it.
void VMAgentModule::stopFileMonitorOperations()
{
    logDebug(0) << "VMAgentModule::stopFileMonitorOperations";
    if (m_fileMonitorDownEvent.isValid()) {
        logDebug(0) << "EventFileMonitorDown is set";
        // A closed event fails the file monitor's wait at once, which ends it as the set does.
        static_cast<void>(m_fileMonitorDownEvent.set());
    }
    if (m_fileMonitor) {
        logDebug(0) << "Stopping file monitor thread";
        // Cuts this one signal to the module before the stop, so that detections made while the
        // thread winds down are not passed on.
        disconnect(m_fileMonitor, &FileMonitor::velmoraAuditFileDetected, this, nullptr);
        // stop() has to come before delete: destroying a QThread that still runs ends the whole
        // process.
        m_fileMonitor->stop();
        delete m_fileMonitor;
        m_fileMonitor = nullptr;
        logDebug(0) << "Stopped file monitor thread";
    }
    if (m_redirectedDriveMonitor) {
        logDebug(0) << "Stopping Registry monitor thread";
        disconnect(m_redirectedDriveMonitor, &RedirectedDriveMonitor::hideRedirectedDriveForSession, this, nullptr);
        m_redirectedDriveMonitor->stop();
        delete m_redirectedDriveMonitor;
        m_redirectedDriveMonitor = nullptr;
        logDebug(0) << "Stopped Registry monitor thread";
    }
    if (m_fileMonitorDownEvent.isValid())
        m_fileMonitorDownEvent.close();
    else
        logDebug(0) << "Error in CloseHandle";
    // The next logon tests this member with isValid(), so it goes back to a freshly made event
    // whatever state the old one was in.
    m_fileMonitorDownEvent = vplat::Event();
}

// Tells the time limit manager of the transfer first, then hands the list to the workflow. The
// signal takes the session first and the list second, the reverse of this slot.
void VMAgentModule::onVelmoraAuditFileDetected(AuditList fileList, int sessionID)
{
    logDebug(0) << "VMAgentModule::onVelmoraAuditFileDetected";
    Q_EMIT handleFileUploadDownloadAction();
    Q_EMIT sendFileMonitorAuditEvents(sessionID, fileList);
}

// Removes each redirected drive in two places: its class under the user's _Classes hive and its
// entry under the session's Namespace key. For SID S-1-5-21-7 and session 3 the latter lies below
// S-1-5-21-7\Software and ends in SessionInfo\3\MyComputer\Namespace.
void VMAgentModule::onHideRedirectedDriveForSession(const int sessionID, const QString sid)
{
    logDebug(0) << "VMAgentModule::onHideRedirectedDriveForSession";
    if (!isSidText(sid)) {
        qWarning() << "Not a user SID, redirected drives of session " << sessionID << " are left alone";
        return;
    }
    const QString namespaceKey = sid + QLatin1String("\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\"
                                                     "SessionInfo\\")
                                 + QString::number(sessionID) + QLatin1String("\\MyComputer\\Namespace");
    vplat::Registry registry = vplat::Host::instance().registry();
    vplat::RegKey key;
    vplat::Win32Error code = registry.openKey(vplat::RegRoot::Users, namespaceKey, vplat::KeyAllAccess, &key);
    if (code != vplat::ErrorSuccess) {
        logDebug(0) << "Error in RegOpenKeyEx FOR Session specific key Error: " << code;
        return;
    }
    QStringList names;
    // All names are collected before anything is deleted, because deleting while enumerating
    // shifts the indexes and skips keys. With two subkeys, 0 and 1 succeed and 2 ends the loop;
    // any other error ends it too, and the names read so far are still handled.
    for (quint32 index = 0;; ++index) {
        QString name;
        code = registry.enumKey(key, index, &name);
        if (code == vplat::ErrorSuccess) {
            names << name;
            continue;
        }
        if (index == 0)
            logDebug(0) << "Error in enumerating keys: " << code;
        else if (code == vplat::ErrorNoMoreItems)
            logDebug(0) << "No more item found";
        break;
    }
    // The index must be signed: for an empty list it starts at -1 and the loop is skipped, where
    // an unsigned one would wrap. A class that cannot be deleted does not keep its Namespace entry
    // from being removed below.
    for (qsizetype i = names.size() - 1; i >= 0; --i) {
        const QString classKey = sid + QLatin1String("_Classes\\CLSID\\") + names.at(i);
        if (O1AgentUtils::RegDelnodeRecurse(vplat::RegRoot::Users, classKey))
            logDebug(0) << "RegDeleteKey deleted FOR NAMESPACE in HKEY_CLASSES_ROOT, specific key:" << names.at(i);
        else
            logDebug(0) << "Error in RegDeleteKey FOR NAMESPACE  in HKEY_CLASSES_ROOT,specific key Error:"
                        << names.at(i);
    }
    if (!names.isEmpty())
        logDebug(0) << "Got " << names.size() << "redirected drives";
    for (qsizetype i = names.size() - 1; i >= 0; --i) {
        code = registry.deleteKey(key, names.at(i));
        if (code == vplat::ErrorSuccess)
            logDebug(0) << "RegDeleteKey deleted FOR NAMESPACE specific key:" << names.at(i);
        else
            logDebug(0) << "Error in RegDeleteKey FOR NAMESPACE specific key Error:" << code;
    }
    // Closed last, since the deletions above name their subkeys relative to this open key.
    registry.closeKey(key);
}

// The checks apply to unregistering as well, because regsvr32 loads the DLL in both cases to call
// into it.
void VMAgentModule::onHandleVelmoraNameExtension(const bool isRegister)
{
    logDebug(0) << "Received Namespace extension to register: " << (isRegister ? "true" : "false");
    // Joined without a separator, so the data path has to end in one.
    const QString path = O1Path::instance()->getCommonDataPath() + kNamespaceExtensionDll;
    if (!QFileInfo::exists(path)) {
        logDebug(0) << "Namespace extension dll not found at path: " << path;
        return;
    }
    // The system loads what is registered: only our own, untouched file.
    if (!verifyFileSignature(path, getAgentPublisherNames())) {
        qWarning() << "Namespace extension dll is not signed by the agent's publisher, it is not registered: " << path;
        return;
    }
    vplat::Host &host = vplat::Host::instance();
    // The signature speaks for the file as it was when read; this makes sure that no ordinary user
    // can replace it before regsvr32 loads it.
    if (!host.files().writableOnlyByAdministrators(path)) {
        qWarning() << "Namespace extension dll may be changed by others than administrators, it is not registered: "
                   << path << " Error: " << vplat::lastError();
        return;
    }
    // By its full path and without a shell: no other regsvr32 and no command line to parse.
    const QString program = systemProgramPath(QStringLiteral("regsvr32.exe"));
    // Registering passes /s and the path, unregistering /s /u and the path. The /s keeps regsvr32
    // from showing message boxes, which nobody would answer in a service.
    QStringList arguments{QStringLiteral("/s")};
    if (!isRegister)
        arguments << QStringLiteral("/u");
    arguments << path;
    // Started without waiting: a failed start is logged, but the result of the registration is not
    // read here.
    if (!host.programs().startDetached(program, arguments))
        qWarning() << "Failed to start " << program << " Error: " << vplat::lastError();
}
