// VMAgentModule: the session-list fingerprint kept across a maintenance restart, the
// machine settings made at the monitoring start, the power-schemes script, and the VM
// information the control server hands back.
#include "vmagentmodule.h"

#include "maintenancemgr/o1maintenancemanager.h"
#include "o1log.h"
#include "rdsessions/o1sessioninfo.h"
#include "scriptmanager/vlscriptmanager.h"
#include "tscertificatecollector.h"
#include "util/o1path.h"
#include "workflow/o1workflowcontrol.h"

#include "vplat/errors.h"
#include "vplat/registrysettings.h"
#include "vplat/timescale.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonValue>
#include <QThread>
#include <QtDebug>

#include <cmath>

namespace {

// A report older than this at a maintenance restart is sent again at the next start,
// whatever the sessions are then.
constexpr int kForcedReportAgeMs = 900000;
// Together with the limit of ten reads this gives a window of 300 seconds before time scaling: the
// first read comes 30 seconds after arming, the tenth after 300.
constexpr int kSSLCertCheckIntervalMs = 30000;
constexpr int kSSLCertCheckMaxReads = 10;
// 2097152 bytes, or 2 MiB; a log of exactly this size is kept.
constexpr qint64 kPowerSchemesLogLimit = 0x200000;
// Names both the script and its log, which gets ".log" appended.
const QString kPowerSchemesScript = QStringLiteral("vlPowerSchemesSettings.ps1");
const QString kCrashControlPath = QStringLiteral("HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\CrashControl");
const QString kCrashDumpEnabled = QStringLiteral("CrashDumpEnabled");

}  // namespace

// Builds the list that sessionsFingerprint hashes. QJsonObject orders its keys itself, so the
// order of the fields here does not matter, but adding, renaming or dropping one changes the
// fingerprint and makes the next maintenance start report unchanged sessions.
QJsonArray VMAgentModule::getRDPSessionsListJson()
{
    logDebug(0) << "VMAgentModule::getRDPSessionsListJson";
    const QList<O1SessionInfo *> sessions = getRDPSessionsList();
    logDebug(0) << "Got updated sessions map from Sessions manager count [" << sessions.size() << "]";
    QJsonArray array;
    for (const O1SessionInfo *session : sessions) {
        array.append(QJsonObject{{QStringLiteral("sessionID"), session->sessionID()},
                                 {QStringLiteral("userName"), session->userName()},
                                 {QStringLiteral("userUPN"), session->userUPN()},
                                 {QStringLiteral("domainName"), session->domainName()},
                                 {QStringLiteral("state"), session->state()},
                                 {QStringLiteral("sessionInitProgram"), session->sessionInitProgram()},
                                 {QStringLiteral("sessionType"), session->sessionType()},
                                 {QStringLiteral("clientAddress"), session->clientAddress()},
                                 {QStringLiteral("logonTime"), session->logonTime()},
                                 {QStringLiteral("connectTime"), session->connectTime()},
                                 {QStringLiteral("disConnectTime"), session->disConnectTime()}});
    }
    // The list's objects belong to this method. The array holds its own values by now, so nothing
    // in it points at them.
    qDeleteAll(sessions);
    return array;
}

// Serves only to tell whether two lists are equal. The order of the sessions counts, so the same
// sessions listed differently give another value.
QString VMAgentModule::sessionsFingerprint(const QJsonArray &sessions)
{
    // The layout is part of what gets hashed: switching to compact output would make a fingerprint
    // stored before the change match no list.
    const QByteArray text = QJsonDocument(sessions).toJson(QJsonDocument::Indented);
    return QString::fromLatin1(QCryptographicHash::hash(text, QCryptographicHash::Md5).toHex());
}

// Both signals lead to the same slot, so an automatic upgrade saves the fingerprint just as a
// maintenance restart does. The maintenance manager must exist by the time of the call.
void VMAgentModule::connectMaintenanceRestart()
{
    if (!m_maintenanceManager)
        return;
    const auto queued = Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection);
    connect(m_maintenanceManager, &O1MaintenanceManager::serviceMaintenanceRestart, this,
            &VMAgentModule::onServiceMaintenanceRestart, queued);
    connect(m_maintenanceManager, &O1MaintenanceManager::agentAutoUpgrade, this,
            &VMAgentModule::onServiceMaintenanceRestart, queued);
}

// Leaves a fingerprint for onRDSessionManagerInitialized to compare after the restart. When a
// report is owed, an empty object is added first: two sessions are then hashed as three elements,
// which the same two sessions cannot match at the next start, so a report goes out.
void VMAgentModule::onServiceMaintenanceRestart()
{
    QJsonArray sessions = getRDPSessionsListJson();
    // Gives -1 when the timer is stopped, so the age below comes to the interval plus one. With an
    // interval of 3600000 and 2700000 left, at normal time scale, the age is 900000, which just
    // reaches the limit.
    const int remaining = m_sessionUpdateTimer.remainingTime();
    const int interval = m_sessionUpdateTimer.interval();
    logDebug(0) << "Last session update were sent before: "
                << (vplat::scaledMs(SessionUpdateIntervalMs) - remaining) / vplat::scaledMs(60000);
    // The timer runs at the process's time scale: so does the age it is compared with.
    if (!m_lastSessionUpdateSent || interval - remaining >= vplat::scaledMs(kForcedReportAgeMs))
        sessions.append(QJsonObject());
    // Kept in the member and in the settings; only the stored copy outlives the process.
    m_rdpSessionsHash = sessionsFingerprint(sessions);
    if (!storeSettings({{QStringLiteral("rdpSessionsHash"), m_rdpSessionsHash}}))
        qWarning() << "Failed to store the session fingerprint for the next start";
}

// Changes an existing setting only: if the value is missing or not a number it is left as it is,
// and no entry is created.
void VMAgentModule::enableCompleteMemoryDump()
{
    vplat::RegistrySettings crashControl(kCrashControlPath);
    bool isNumber = false;
    const int enabled = crashControl.value(kCrashDumpEnabled).toInt(&isNumber);
    if (!isNumber) {
        qWarning() << "Crash dump registry entry not found";
        return;
    }
    // On Windows the value 1 selects a complete memory dump; any other number is overwritten with
    // 1 below.
    if (enabled == 1) {
        logDebug(0) << "Complete memory dump is already enabled";
        return;
    }
    logDebug(0) << "Enabling complete memory dump";
    if (!crashControl.setValue(kCrashDumpEnabled, int(1)))
        qWarning() << "Failed to enable complete memory dump, error:" << vplat::lastError();
}

void VMAgentModule::startPowerSchemesSettingsMonitor()
{
    // A run of an earlier monitoring start ends before its replacement begins.
    stopPowerSchemesSettingsMonitor();
    // The log is trimmed here, after the old run has stopped and before the new one starts, so no
    // script of this module is writing to it.
    const QString logPath = O1Path::instance()->getVLScriptsLogPath() + QLatin1Char('/') + kPowerSchemesScript
                            + QStringLiteral(".log");
    // A missing file has size 0 and is not removed. A failed removal is only logged, and the
    // script starts all the same.
    if (QFileInfo(logPath).size() > kPowerSchemesLogLimit && !QFile::remove(logPath))
        qWarning() << "Failed to delete file:" << logPath;

    const QString scriptPath = O1Path::instance()->getScriptsPath() + QLatin1Char('/') + kPowerSchemesScript;
    // Has no parent, so stopPowerSchemesSettingsMonitor has to delete it.
    m_powerSchemesScriptManager = new VLScriptManager(scriptPath, nullptr);
    m_powerSchemesThread = scriptRunnerThread(m_powerSchemesScriptManager);
    // Ends the thread's event loop when the script could not be run. Both objects remain until the
    // stop method deletes them.
    connect(m_powerSchemesScriptManager, &VLScriptManager::scriptNotExecuted, m_powerSchemesThread, &QThread::quit);
    m_powerSchemesThread->start(QThread::InheritPriority);
}

// Safe to repeat, as the pointers are cleared at the end. The thread must have finished before
// anything is deleted: destroying a running QThread aborts the process, and the manager may still
// be in use on it.
void VMAgentModule::stopPowerSchemesSettingsMonitor()
{
    if (!m_powerSchemesScriptManager)
        return;
    logDebug(0) << "Stopping powerschemes manager thread";
    quitAndWait(m_powerSchemesThread);
    delete m_powerSchemesThread;
    m_powerSchemesThread = nullptr;
    logDebug(0) << "Stopped powerschemes manager thread";
    delete m_powerSchemesScriptManager;
    m_powerSchemesScriptManager = nullptr;
}

// Takes over only the fields the reply contains. Text that is not a JSON object parses to an empty
// one, so both values are undefined and nothing changes.
void VMAgentModule::onHandleUpdateInfoResponse(QString resp)
{
    logDebug(0) << "VMAgentModule::onHandleUpdateInfoResponse";
    const QJsonObject reply = QJsonDocument::fromJson(resp.toUtf8()).object();
    const QJsonValue provider = reply.value(QStringLiteral("provider"));
    if (!provider.isUndefined() && !provider.isNull()) {
        // A provider that is present but not a string gives an empty text, which replaces the one
        // held.
        m_cloudProviderType = provider.toString();
        logDebug(0) << "Provider type: " << m_cloudProviderType;
    }
    const QJsonValue desktopId = reply.value(QStringLiteral("desktopId"));
    if (desktopId.isUndefined() || desktopId.isNull())
        return;
    // A conversion of a value outside the 64-bit range is undefined: such an id, or one
    // that is no number, leaves the one held.
    const double id = desktopId.toDouble(std::nan(""));
    // The upper bound is 2 to the power 63, one past the largest qint64, hence ">="; the lower
    // bound is itself a valid qint64, hence "<". An id sent as text, such as "42", fails
    // isDouble() and is rejected too.
    if (!desktopId.isDouble() || !std::isfinite(id) || id < -9223372036854775808.0 || id >= 9223372036854775808.0) {
        qWarning() << "Desktop id in the update information reply is not a 64-bit number, keeping " << m_desktopId;
        return;
    }
    // The cast drops any fraction: 42.9 is stored as 42.
    m_desktopId = qint64(id);
}

void VMAgentModule::onUpdateServiceEndpoints(QString resp)
{
    // The first endpoints of the process: the listener certificate is checked once after them.
    if (!m_serviceEndpointsReceived)
        armSSLCertCheck();
    // Runs for every endpoint reply, whether or not the certificate check was armed.
    AgentModule::onUpdateServiceEndpoints(resp);
}

// Disconnects before connecting, so that arming twice still leaves one call per timeout and one
// report per certificate.
void VMAgentModule::armSSLCertCheck()
{
    disconnect(&m_sslCertCheckTimer, &QTimer::timeout, this, &VMAgentModule::onSSLCertCheckTimer);
    connect(&m_sslCertCheckTimer, &QTimer::timeout, this, &VMAgentModule::onSSLCertCheckTimer, Qt::QueuedConnection);
    if (m_workFlowControl) {
        disconnect(this, &VMAgentModule::updateSSLCertToControl, m_workFlowControl,
                   &O1WorkFlowControl::onUpdateVMInfoToControl);
        connect(this, &VMAgentModule::updateSSLCertToControl, m_workFlowControl,
                &O1WorkFlowControl::onUpdateVMInfoToControl, Qt::QueuedConnection);
    }
    // Single shot, because onSSLCertCheckTimer decides itself after each read whether another one
    // follows.
    m_sslCertCheckTimer.setSingleShot(true);
    m_sslCertCheckTimer.start(vplat::scaledMs(kSSLCertCheckIntervalMs));
}

void VMAgentModule::onSSLCertCheckTimer()
{
    // Counted before the test below: the ninth failed read still restarts the timer, while the
    // tenth, with 10 < 10 false, ends the check.
    ++m_sslCertCheckCount;
    QString certificateName;
    QString thumbprint;
    QString hashType;
    QString thumbprintSHA256;
    TSCertificateCollector collector;
    const bool read = collector.readRDPCertificate(certificateName, thumbprint, hashType, thumbprintSHA256);
    // Undoes the connections of armSSLCertCheck; called on both ways out, but not between retries.
    const auto finish = [this]() {
        disconnect(&m_sslCertCheckTimer, &QTimer::timeout, this, &VMAgentModule::onSSLCertCheckTimer);
        if (m_workFlowControl)
            disconnect(this, &VMAgentModule::updateSSLCertToControl, m_workFlowControl,
                       &O1WorkFlowControl::onUpdateVMInfoToControl);
    };
    // No earlier thumbprint is compared: the first non-empty one found is reported and ends the
    // check. A read that succeeds with an empty thumbprint counts as not ready and is tried again.
    if (read && !thumbprint.isEmpty()) {
        qWarning() << "Detected change in thumbprint for SSL certificate, will report to Control";
        // Must come before finish(): the queued call is already posted when the connection is
        // removed, so it still gets delivered.
        Q_EMIT updateSSLCertToControl(QStringLiteral("CERTIFICATE_UPDATE"));
        finish();
    } else if (m_sslCertCheckCount < kSSLCertCheckMaxReads) {
        logDebug(0) << "Will perform SSL check retry";
        m_sslCertCheckTimer.start(vplat::scaledMs(kSSLCertCheckIntervalMs));
    } else {
        logDebug(0) << "Done with SSL check retry";
        finish();
    }
}
