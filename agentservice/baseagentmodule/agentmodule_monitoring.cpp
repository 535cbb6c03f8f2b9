// AgentModule: monitoring start and stop, resources, the address and the VM-information
// updates.
#include "baseagentmodule/agentmodule.h"
#include "baseagentmodule/agentmodule_p.h"

#include "common/commonfuncs.h"
#include "datacollection/datacollection.h"
#include "maintenancemgr/o1maintenancemanager.h"
#include "networking/ipmonitor.h"
#include "o1log.h"
#include "o1networkfacts.h"
#include "resourceusage/perfmonitor.h"
#include "scriptmanager/vlscriptmanager.h"
#include "workflow/o1workflowcontrol.h"

#include "vplat/networkfacts.h"
#include "vplat/threadjoin.h"
#include "vplat/timescale.h"

#include <QHostInfo>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QUrl>
#include <QtDebug>

namespace {

// The host whose route gives the address to report: the built-in control host, whatever
// the override file names, as the log-upload URL always keeps it.
QString addressLookupHost()
{
    return QUrl(getLogUploadUrl()).host();
}

}  // namespace

// Builds the run in a fixed order: the going-down event, the workflow control and log upload if a
// stop removed them, the web socket manager, the address watch, the script managers, resource
// monitoring, and the channel's thread last. If the web socket manager fails to initialize, the
// start ends before m_monitoringStarted is set and before any monitor thread is started.
void AgentModule::onVMStartMonitoring()
{
    logDebug(0) << "AgentModule::onVMStartMonitoring";
    // onVMStopMonitoring leaves this event set, which ends the monitors' waits; monitors started
    // on it as it stands would stop at once.
    renewAgentGoingDownEvent();
    // A stop deleted the workflow control and ended the log upload: a start after it makes
    // them again, or this run would send the server nothing over HTTPS and upload no log.
    if (!m_workFlowControl) {
        createWorkFlowControl();
        // The VM-information updates outlive a stop; their reports go to the new control.
        if (m_updateInfoTimer)
            connectVMInfoUpdates();
    }
    if (!m_fileUploadController && m_overrideSettings.uploadLogs())
        configureLogUploadController();
    createWebSocketManager();

    auto *ipMonitor = new IPMonitor(this, this);
    IPMonitor *previous = m_ipMonitor;
    // The member names the new monitor before the old one is stopped and deleted, so it does not
    // point to a deleted object in between.
    m_ipMonitor = ipMonitor;
    if (previous) {
        // A running thread cannot be destroyed: the old monitor ends first.
        previous->stop();
        delete previous;
    }
    if (!m_ipMonitor->initialize())
        qWarning() << "Failed to initialize IP Monitoring";

    // Links of the module to itself outlive a stop: a later start must not make them twice.
    const auto queuedUnique = Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection);
    connect(this, &AgentModule::vmStopMonitoring, this, &AgentModule::onVMStopMonitoring, queuedUnique);
    logDebug(0) << "Start monitoring of resources";

    if (!startWebsocketManagerHelper()) {
        qWarning() << "Failed to initialize websocket manager, AgentModule will not start";
        return;
    }
    // From here on, a failed host look-up no longer schedules its own retry, because the address
    // watch takes over that part.
    m_monitoringStarted = true;
    initPatchAndInvokeScriptManagers();

    if (m_ipMonitor) {
        // The address link is made before the monitor's thread starts, so its first change already
        // has a receiver.
        connect(m_ipMonitor, &IPMonitor::ipAddressChanged, this, &AgentModule::onIPAddressChanged,
                Qt::QueuedConnection);
        // The address was read and reported when the VM information updates started, which
        // may be the whole start-up script earlier: a change in between has no event of its
        // own, so an address already held is read again once the watch stands.
        connect(
            m_ipMonitor, &IPMonitor::watchArmed, this,
            [this] {
                // An empty address means the first look-up has not delivered yet. That one will
                // report the address itself, so a second look-up is not needed.
                if (!currentIPAddress().isEmpty())
                    vplat::NetworkFacts().lookupHost(addressLookupHost(), this,
                                                     SLOT(onHostLookedUpOnceWatched(QHostInfo)));
            },
            Qt::QueuedConnection);
        m_ipMonitor->start(QThread::InheritPriority);
    }

    connect(m_webSocketManager, &O1WebSocketManager::startAgentUpgrade, m_maintenanceManager,
            &O1MaintenanceManager::onStartAgentUpgrade, Qt::QueuedConnection);
    connect(m_webSocketManager, &O1WebSocketManager::webSocketConnected, this, &AgentModule::onWebSocketConnected,
            Qt::QueuedConnection);
    connect(this, &AgentModule::wsAgentReadyToTakeOn, m_webSocketManager, &O1WebSocketManager::onAgentReadyToTakeOn,
            Qt::QueuedConnection);
    connect(this, &AgentModule::agentReadyToTakeOn, this, &AgentModule::onAgentReadyToTakeOn, queuedUnique);
    // updateNetworkChange is emitted by setIPAddress even for an unchanged address, so this link
    // carries more than real changes.
    connect(this, &AgentModule::updateNetworkChange, m_webSocketManager, &O1WebSocketManager::onUpdateNetworkChange,
            Qt::UniqueConnection);
    connect(m_webSocketManager, &O1WebSocketManager::controlCommNetworkError, this,
            &AgentModule::onControlCommNetworkError, Qt::QueuedConnection);
    connect(m_webSocketManager, &O1WebSocketManager::endpointAuthenticationError, this,
            &AgentModule::onEndpointAuthenticationError, Qt::QueuedConnection);
    connect(m_webSocketManager, &O1WebSocketManager::websocketMessageSentForUpgradeURL, m_maintenanceManager,
            &O1MaintenanceManager::onWebsocketMessageSent, Qt::QueuedConnection);

    startResourceMonitoringHelper();

    connect(this, &AgentModule::checkForUpgradeAvailability, m_webSocketManager,
            &O1WebSocketManager::onCheckIfAgentNeedsUpdate,
            Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection));

    // The server may send a request as soon as the channel is up: every link is in place
    // before the channel's thread starts, or that request would go unanswered.
    connectChannelRequests();
    m_webSocketManager->start();
}

void AgentModule::connectChannelRequests()
{
}

// Makes the links for requests from the server before initialize, and leaves starting the
// channel's thread to the caller. False means that no manager exists or that it refused to
// initialize; in both cases the caller gives up the start.
bool AgentModule::startWebsocketManagerHelper()
{
    if (!m_webSocketManager) {
        qWarning() << "Failed to initialize websocket manager , AgentModule will not start";
        return false;
    }
    // Qt can carry an argument through a queued connection only if its type is known to the
    // meta-object system, so both types are registered before the links are made.
    qRegisterMetaType<SessionAction>("SessionAction");
    qRegisterMetaType<MachineAction>("MachineAction");

    connect(m_webSocketManager, &O1WebSocketManager::takeSessionActionHandler, this,
            &AgentModule::onTakeSessionActionHandler);
    connect(m_webSocketManager, &O1WebSocketManager::takeMachineActionHandler, this,
            &AgentModule::onTakeMachineActionHandler);
    connect(m_webSocketManager, &O1WebSocketManager::belatedDrainModeHandler, this,
            &AgentModule::onBelatedDrainModeHandler);
    connect(this, &AgentModule::sendVMDeleteActionResponse, m_webSocketManager,
            &O1WebSocketManager::onSendVMDeleteActionResponse);
    // The patch and script work runs on the module's thread, once per request.
    const auto queuedUnique = Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection);
    connect(m_webSocketManager, &O1WebSocketManager::installPatchesAction, this, &AgentModule::onInstallPatchesAction,
            queuedUnique);
    connect(m_webSocketManager, &O1WebSocketManager::invokeScriptAction, this, &AgentModule::onInvokeScriptAction,
            queuedUnique);

    if (!m_webSocketManager->initialize(this)) {
        qWarning() << "Failed to initialize websocket manager , AgentModule will not start";
        return false;
    }
    return true;
}

// The copy is made while the lock is held, so a caller on another thread gets a whole text and
// keeps it whatever is written later.
QString AgentModule::vmRegKey() const
{
    const std::lock_guard<std::mutex> lock(m_sharedTextLock);
    return m_vmRegKey;
}

QString AgentModule::currentIPAddress() const
{
    const std::lock_guard<std::mutex> lock(m_sharedTextLock);
    return m_ipAddress;
}

// Writes to the texts that vmRegKey and currentIPAddress read must come through here, or the lock
// protects nothing. The mutex is not recursive: do not call this, or either reader, while holding
// it.
void AgentModule::setSharedText(QString &field, const QString &value)
{
    const std::lock_guard<std::mutex> lock(m_sharedTextLock);
    field = value;
}

// Replaces the performance monitor and links it before its thread starts, so the first report is
// not lost. A monitor that fails to initialize is deleted and the member set to null; the guards
// below then skip it, and the rest of the agent runs without load reports.
void AgentModule::startResourceMonitoringHelper()
{
    // A monitor of an earlier start ends before its replacement takes its place.
    if (m_perfMonitor) {
        // Links are cut before the stop, so reports emitted while the old thread winds down are
        // not queued for the module.
        m_perfMonitor->disconnect();
        m_perfMonitor->stop();
        delete m_perfMonitor;
    }
    logDebug(0) << "Performance will be monitored";
    m_perfMonitor = new PerfMonitor(this, this);
    if (!m_perfMonitor->initialize(ResourceReportIntervalMs, ResourceSamplesPerReport)) {
        qWarning() << "Failed to initialize Performance Monitor, AgentModule will not be able to send perfmonitor data";
        delete m_perfMonitor;
        m_perfMonitor = nullptr;
    }
    qRegisterMetaType<ResourceUsageMap>("ResourceUsageMap");
    qRegisterMetaType<TimestampedResourceUsageSamples>("TimestampedResourceUsageSamples");
    connectResourceMonitoring();
    if (m_workFlowControl) {
        // The workflow control may be the same one as at an earlier call, so these links are
        // unique; a plain second link would send each report twice.
        connect(this, &AgentModule::sendResourceUsageData, m_workFlowControl,
                &O1WorkFlowControl::onUpdateResourceReportNoSamples, Qt::UniqueConnection);
        connect(this, &AgentModule::sendResourceUsageDataAtInterval, m_workFlowControl,
                &O1WorkFlowControl::onUpdateResourceReport, Qt::UniqueConnection);
    }
    if (m_perfMonitor)
        m_perfMonitor->start(QThread::InheritPriority);
}

// Queued, so reports are taken over on the module's thread, not on the monitor's. Unique, so that
// a repeated call adds no second delivery.
void AgentModule::connectResourceMonitoring()
{
    if (m_perfMonitor)
        connect(m_perfMonitor, &PerfMonitor::resourceUsageAvailable, this, &AgentModule::onResourceUsageAvailable,
                Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection));
}

void AgentModule::disconnectResourceMonitoring()
{
    logDebug(0) << "AgentModule::disconnectResourceMonitoring";
    if (m_perfMonitor)
        disconnect(m_perfMonitor, &PerfMonitor::resourceUsageAvailable, this, &AgentModule::onResourceUsageAvailable);
}

// Undoes onVMStartMonitoring: announce the stop, cut the links, end each thread, then delete its
// object. Members are set to null as they go, so the next start knows what to make again and a
// second call finds little left to do. It blocks while the threads are joined.
void AgentModule::onVMStopMonitoring()
{
    logDebug(0) << "Stop monitoring of resources";
    Q_EMIT agentGoingDown();
    // An event that is closed or was never made fails the monitors' waits at once, which
    // ends them as the set does.
    static_cast<void>(m_agentGoingDownEvent.set());

    // Signals the module emits during the teardown no longer reach the control, which is deleted
    // further down.
    if (m_workFlowControl)
        disconnect(this, nullptr, m_workFlowControl, nullptr);
    if (m_webSocketManager) {
        if (m_maintenanceManager)
            disconnect(m_webSocketManager, nullptr, m_maintenanceManager, nullptr);
        disconnect(m_webSocketManager, nullptr, this, nullptr);
    }
    if (m_perfMonitor)
        disconnect(m_perfMonitor, nullptr, nullptr, nullptr);

    if (m_webSocketManager) {
        // A QThread must not be destroyed while it runs, so each stop comes before its delete,
        // here and for the monitors below.
        m_webSocketManager->stop();
        delete m_webSocketManager;
        m_webSocketManager = nullptr;
    }
    if (m_perfMonitor) {
        logDebug(0) << "Waiting for PerfMonitor thread to stop";
        m_perfMonitor->stop();
        delete m_perfMonitor;
        m_perfMonitor = nullptr;
    }
    if (m_ipMonitor) {
        logDebug(0) << "Going to stop IP Monitor";
        m_ipMonitor->stop();
        IPMonitor *monitor = m_ipMonitor;
        // The member is cleared before the delete, so code that checks m_ipMonitor during the
        // destruction finds none.
        m_ipMonitor = nullptr;
        delete monitor;
    }
    stopScriptRunner(m_patchInfoScriptManager, m_patchInfoThread, "Stopping patch info collection thread",
                     "Stopped patch info collection thread");
    stopScriptRunner(m_patchUpdateScriptManager, m_patchUpdateThread, "Stopping patch update thread",
                     "Stopped patch update thread");
    if (m_invokeScriptManager) {
        logDebug(0) << "Stopping Invoke script thread";
        // Running and downloading have a thread each, and both must have ended before the manager
        // they serve is deleted. quit() only asks the event loop to end; the join waits until the
        // thread has really finished.
        for (QThread **thread : {&m_invokeScriptThread, &m_invokeScriptDownloadThread}) {
            if (*thread) {
                (*thread)->quit();
                vplat::joinThread((*thread));
                delete *thread;
                *thread = nullptr;
            }
        }
        logDebug(0) << "Stopped Invoke script thread";
        delete m_invokeScriptManager;
        m_invokeScriptManager = nullptr;
    }
    // Their runs are over: a limit must not fire into runners that are gone, and nothing
    // still on its way from them counts.
    m_patchInstallTimer.stop();
    m_invokeScriptTimer.stop();
    m_patchInfoRunId = 0;
    m_patchUpdateRunId = 0;
    m_invokeRunId = 0;
    if (m_startUpScriptManager) {
        delete m_startUpScriptManager;
        m_startUpScriptManager = nullptr;
        m_startUpRunId = 0;
    }
    if (!m_dataCollections.isEmpty()) {
        // The collections go before the workflow control because they report to it. The loop
        // leaves deleted pointers in the map, which the clear() after it removes.
        for (DataCollection *collection : std::as_const(m_dataCollections)) {
            if (collection) {
                collection->stop();
                delete collection;
            }
        }
        m_dataCollections.clear();
    }
    if (m_workFlowControl) {
        m_workFlowControl->unInitialize();
        O1WorkFlowControl *workflow = m_workFlowControl;
        m_workFlowControl = nullptr;
        delete workflow;
    }
    // The going-down signal above has ended the log upload.
    joinLogUploadThread();
    // Set last, so stopVMMonitoring still regards monitoring as running until the teardown is
    // complete.
    m_monitoringStarted = false;
    logDebug(0) << "Exiting " << "AgentModule::onVMStopMonitoring";
}

// Takes the module's own pointers by reference in order to null them. Without a runner it returns
// at once and leaves the thread pointer alone, so a thread is expected only together with a
// runner.
void AgentModule::stopScriptRunner(VLScriptManager *&runner, QThread *&thread, const char *stopping,
                                   const char *stopped)
{
    if (!runner)
        return;
    logDebug(0) << stopping;
    if (thread) {
        thread->quit();
        vplat::joinThread(thread);
        delete thread;
    }
    logDebug(0) << stopped;
    delete runner;
    runner = nullptr;
    thread = nullptr;
}

// A direct call that returns when the teardown is done, unlike the vmStopMonitoring signal, whose
// link is queued. The flag keeps it from tearing down a start that never got through.
void AgentModule::stopVMMonitoring()
{
    if (m_monitoringStarted) {
        onVMStopMonitoring();
        logDebug(0) << "Done Stop Monitoring";
    } else {
        logDebug(0) << "VM Monitoring was not started";
    }
}

// Cuts only the link for address changes. The monitor's thread, the other monitors and the channel
// keep running, and a change during the pause is not made up for later.
void AgentModule::pauseMonitoring()
{
    logDebug(0) << "AgentModule::pauseMonitoring";
    if (m_ipMonitor)
        disconnect(m_ipMonitor, &IPMonitor::ipAddressChanged, this, &AgentModule::onIPAddressChanged);
}

void AgentModule::resumeMonitoring()
{
    logDebug(0) << "AgentModule::resumeMonitoring";
    if (!m_ipMonitor)
        return;
    // Removes a link that is still there if no pause came first, so exactly one remains after the
    // connect, whatever the order of calls. The new link picks its delivery by thread: a signal
    // emitted on the monitor's thread is still queued to the module's.
    disconnect(m_ipMonitor, &IPMonitor::ipAddressChanged, this, &AgentModule::onIPAddressChanged);
    connect(m_ipMonitor, &IPMonitor::ipAddressChanged, this, &AgentModule::onIPAddressChanged, Qt::UniqueConnection);
}

void AgentModule::onWebSocketConnected()
{
    // On its first connection a persistent VM asks for an upgrade before it reports itself ready.
    // The flag is not cleared here but in onAgentReadyToTakeOn, so a reconnection before that
    // point asks again.
    if (m_firstConnection && isPersistentVM()) {
        logDebug(0) << "Very first websocket connection after service start for Persistent VM, will check Upgrade";
        Q_EMIT checkForUpgradeAvailability();
        return;
    }
    if (m_resumeConnection && isPersistentVM()) {
        logDebug(0) << "First websocket connection after resume for Persistent VM, will check Upgrade";
        m_resumeConnection = false;
        Q_EMIT checkForUpgradeAvailability();
    }
    Q_EMIT agentReadyToTakeOn();
}

// Clears the first-connection flag, then passes the news to the web socket manager. The link to
// this slot is queued and unique, so one readiness signal gives one message.
void AgentModule::onAgentReadyToTakeOn()
{
    logDebug(0) << "Agent is ready to take on..., will send message to Control";
    if (m_firstConnection) {
        logDebug(0) << "Upgrade will not be checked for further web socket reconnections";
        m_firstConnection = false;
    }
    Q_EMIT wsAgentReadyToTakeOn();
}

void AgentModule::onControlCommNetworkError(int err, const QString &errorStr)
{
    qWarning() << "Control communication failed with network error: " << errorStr << "(" << err << ")";
    // Only logged, because rejected credentials have their own signal, handled by
    // onEndpointAuthenticationError.
    if (err == QNetworkReply::AuthenticationRequiredError) {
        qWarning() << "Control Authentication failed, NOT HANDLED here";
    } else if (err == QNetworkReply::ServiceUnavailableError) {
        // An unavailable server (HTTP 503) also postpones the log upload by LogUploadPostponeMs,
        // so the upload does not add to its load.
        qWarning() << "Error in control communication " << err;
        if (m_overrideSettings.uploadLogs())
            Q_EMIT resetFileUploadTimer(LogUploadPostponeMs);
    } else {
        qWarning() << "Error in control communication " << err;
    }
}

// Treats a rejection as the end of this machine's registration: it records the dangling state,
// stops monitoring, then stops the VM-information updates. The links to this slot are queued, so
// the emitting web socket manager or workflow control is not in the middle of its emit when the
// stop deletes it.
void AgentModule::onEndpointAuthenticationError(int err, const QString &errorStr, const QString &errorResp)
{
    Q_UNUSED(err)
    Q_UNUSED(errorStr)
    qWarning() << "AgentModule::onEndpointAuthenticationError";
    logDebug(0) << "Error response :" << errorResp;
    const QString status =
        QJsonDocument::fromJson(errorResp.toUtf8()).object().value(QStringLiteral("status")).toString();
    // An unknown agent is the one rejection that changes nothing. A body that is not JSON, or has
    // no status, gives an empty text and counts as an authentication failure.
    if (status == kUnknownAgent) {
        qWarning() << "Endpoint returned UNKNOWN_AGENT error, continuing the communication with endpoint/control";
        return;
    }
    // A machine already over the threshold keeps its recorded state and reason; later rejections,
    // several of which may be queued, do not overwrite them.
    if (m_danglingState >= DanglingThreshold) {
        qCritical() << "at this point this is a dangling VM , not part of any pool";
        return;
    }
    setDanglingVM(DanglingAuthenticationFailure, QStringLiteral("Control returned Authentication failure"));
    onVMStopMonitoring();
    // The workflow control is gone by now, so what this call still ends is the timer, whose
    // pending retry would otherwise fire.
    stopUpdateVMInfo();
}

void AgentModule::onHandleUpdateInfoResponse(QString)
{
}

QString AgentModule::getIPAddress()
{
    const QStringList addresses = getIPv4Addresses();
    if (addresses.isEmpty()) {
        logDebug(0) << "Couldn't get IP address";
        return QString();
    }
    return addresses.first();
}

void AgentModule::setIPAddress(const QString &ipAddress)
{
    logDebug(0) << "New IP Address " << ipAddress << " Old ip address : " << m_ipAddress;
    if (ipAddress == m_ipAddress) {
        logDebug(0) << "Same IP address obtained again, will not be reported to control";
    } else {
        // Read before the new address is written; afterwards the member is no longer empty and
        // each first address would look like a change.
        const bool first = m_ipAddress.isEmpty();
        setSharedText(m_ipAddress, ipAddress);
        if (!first)
            Q_EMIT updateIPAddress(QStringLiteral("IP_ADDRESS_CHANGE"));
        else if (isSystemPowerResumed())
            Q_EMIT updateIPAddress(QStringLiteral("SYSTEM_POWER_RESUMED"));
        else if (m_autoRestart)
            Q_EMIT updateIPAddress(QStringLiteral("AGENT_SERVICE_START"));
        else
            Q_EMIT updateIPAddress(QStringLiteral("VM_REBOOT"));
    }
    // Emitted for an unchanged address as well: the network may have changed around it, and the
    // web socket manager has to hear of that.
    Q_EMIT updateNetworkChange();
}

void AgentModule::onIPAddressChanged()
{
    getUpdatedNetworkDetails();
}

// Starts the reports about the machine itself, which run before and apart from monitoring. A
// machine at or over the dangling threshold gets neither timer nor links nor look-up, and so sends
// nothing from here.
void AgentModule::startUpdateVMInfo()
{
    logDebug(0) << "AgentModule::startUpdateVMInfo";
    if (m_danglingState >= DanglingThreshold) {
        qWarning() << "VM has been deleted from Control. It'll not communicate with Control anymore";
        return;
    }
    if (!isUserClientSettingsBackupPresent())
        backupUserClientSettings();
    setInitialSetupComplete();
    // Deleting the old timer also drops its links and a pending retry, so a repeated start leaves
    // one timer in force.
    delete m_updateInfoTimer;
    m_updateInfoTimer = new QTimer;
    m_updateInfoTimer->setSingleShot(true);
    const auto queuedUnique = Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection);
    connect(m_updateInfoTimer, &QTimer::timeout, this, &AgentModule::sendVMUpdateInfo, queuedUnique);

    // Must come before the look-up: its result ends in updateIPAddress, and without this link the
    // first report would reach nobody.
    connectVMInfoUpdates();

    getUpdatedNetworkDetails();

    if (O1MaintenanceManager *manager = m_maintenanceManager) {
        connect(this, &AgentModule::restartServiceForMaintenance, manager,
                &O1MaintenanceManager::onRestartServiceForMaintenance, queuedUnique);
        connect(manager, &O1MaintenanceManager::maintenanceCheck, this, &AgentModule::onMaintenanceCheck, queuedUnique);
        connect(manager, &O1MaintenanceManager::upgradeFailed, this, &AgentModule::onUpgradeFailed, queuedUnique);
        connect(manager, &O1MaintenanceManager::upgradeNotAvailable, this, &AgentModule::onUpgradeNotAvailable,
                queuedUnique);
        connect(manager, &O1MaintenanceManager::serviceMaintenanceRestart, this,
                &AgentModule::onSaveServiceAutoRestartFlag, Qt::QueuedConnection);
        connect(manager, &O1MaintenanceManager::agentAutoUpgrade, this, &AgentModule::onSaveServiceAutoRestartFlag,
                Qt::QueuedConnection);
        // Last, so that the module already listens when the manager begins its checks.
        manager->initialize(m_lastMaintenanceTime);
    }
}

// Links the module to the current workflow control, and has to be called again for each new one,
// as onVMStartMonitoring does. The links are not unique: calling this twice for the same control
// would deliver each signal twice.
void AgentModule::connectVMInfoUpdates()
{
    O1WorkFlowControl *workflow = m_workFlowControl;
    if (!workflow)
        return;
    connect(workflow, &O1WorkFlowControl::updateServiceEndpoints, this, &AgentModule::onUpdateServiceEndpoints,
            Qt::QueuedConnection);
    connect(workflow, &O1WorkFlowControl::handleUpdateInfoResponse, this, &AgentModule::onHandleUpdateInfoResponse,
            Qt::QueuedConnection);
    connect(workflow, &O1WorkFlowControl::retryVMUpdateInfo, this, &AgentModule::onRetryUpdateInfo,
            Qt::QueuedConnection);
    connect(this, &AgentModule::updateIPAddress, workflow, &O1WorkFlowControl::onUpdateVMInfoToControl,
            Qt::QueuedConnection);
    connect(workflow, &O1WorkFlowControl::controlCommNetworkError, this, &AgentModule::onControlCommNetworkError,
            Qt::QueuedConnection);
    connect(workflow, &O1WorkFlowControl::endpointAuthenticationError, this,
            &AgentModule::onEndpointAuthenticationError, Qt::QueuedConnection);
}

// Ends retries at both ends: the control's retry signal is cut, and the timer goes with anything
// pending. A retry already queued still arrives, but onRetryUpdateInfo finds no timer and returns.
void AgentModule::stopUpdateVMInfo()
{
    logDebug(0) << "AgentModule::stopUpdateVMInfo";
    if (m_workFlowControl)
        disconnect(m_workFlowControl, &O1WorkFlowControl::retryVMUpdateInfo, nullptr, nullptr);
    if (m_updateInfoTimer) {
        disconnect(m_updateInfoTimer, nullptr, this, nullptr);
        m_updateInfoTimer->stop();
        delete m_updateInfoTimer;
        m_updateInfoTimer = nullptr;
    }
}

// Second half of getUpdatedNetworkDetails. The resolved host is used to choose the local interface
// address to report; if getInterfaceForHost finds none, the old address stays and nothing is sent.
void AgentModule::onHostLookedUp(QHostInfo host)
{
    if (host.error() != QHostInfo::NoError) {
        logDebug(0) << "Unable to resolve " << host.hostName() << "IP address. Lookup failed:" << host.errorString();
        // While monitoring runs, the next change of the address table looks up again.
        if (!m_monitoringStarted)
            QTimer::singleShot(vplat::scaledMs(HostLookupRetryMs), this, &AgentModule::onRetryGetUpdatedNetworkDetails);
        return;
    }
    logDebug(0) << host.hostName() << " resolved to : " << host.addresses();
    const QStringList addresses = getInterfaceForHost(host);
    if (!addresses.isEmpty())
        setIPAddress(addresses.first());
}

void AgentModule::onHostLookedUpOnceWatched(QHostInfo host)
{
    // A failure here is dropped without a retry, since an address is already held and the watch
    // now reports later changes.
    if (host.error() != QHostInfo::NoError)
        return;
    // Only a new address is news here: the WebSocket manager takes every network change it
    // hears of for a reason to reconnect, and its channel is just opening.
    const QStringList addresses = getInterfaceForHost(host);
    if (!addresses.isEmpty() && addresses.first() != currentIPAddress())
        setIPAddress(addresses.first());
}

void AgentModule::onRetryGetUpdatedNetworkDetails()
{
    qWarning() << "Unable to resolve host, " << (m_monitoringStarted ? " will NOT " : "will") << "retry";
    // Checked again because monitoring may have started during the wait; from then on the address
    // watch triggers the look-ups.
    if (!m_monitoringStarted)
        getUpdatedNetworkDetails();
}

void AgentModule::onResourceUsageAvailable(ResourceUsageMap resourceUsageReport,
                                           TimestampedResourceUsageSamples cpuSample,
                                           TimestampedResourceUsageSamples memorySamples)
{
    logDebug(0) << "Got CPU/Memory health report";
    // The data is stored before either signal goes out, so a receiver that calls
    // getResourceUsageData gets this batch. The first batch takes the route without samples, later
    // ones the interval route.
    if (setResourceUsageData(resourceUsageReport, cpuSample, memorySamples)) {
        logDebug(0) << "Sending first resource update";
        Q_EMIT sendResourceUsageData();
    } else {
        logDebug(0) << "Sending CPU/Memory health report on regular timer";
        Q_EMIT sendResourceUsageDataAtInterval();
    }
}

namespace {

// A stored load as the repair reads it: a 32-bit decimal number, 0 for anything else.
int storedLoadOf(const QString &text)
{
    // toInt gives 0 for text it cannot read and for a number beyond 32 bits, so "abc" and
    // "99999999999" both count as a load of 0.
    return text.toInt(nullptr, 10);
}

// The previous batch's load as a replacement value: 0 unless it lies in 0 to 100.
int previousLoadOf(const ResourceUsageMap &stored, const QString &key)
{
    const int load = storedLoadOf(stored.value(key));
    if (load > 100 || load < 0) {
        qWarning() << "Previous load Out of range,setting current to 0";
        return 0;
    }
    return load;
}

}  // namespace

// Replaces each sample above 100 with the previous load and puts the mean in average. Samples 40,
// 250 and 60 with a previous load of 50 become 40, 50 and 60, which gives 150 / 3 = 50. Returns
// true if a sample was replaced. An empty set leaves average untouched, which also avoids a
// division by zero.
bool checkAndSetIfResourceUsageOutOfRange(unsigned long previousLoad, TimestampedResourceUsageSamples &samples,
                                          int &average)
{
    if (samples.isEmpty())
        return false;
    bool repaired = false;
    // The sum starts from the value passed in, so the caller has to pass 0 to get a true mean. It
    // is 64 bits wide, and the division drops the fraction.
    qint64 sum = average;
    for (auto it = samples.begin(); it != samples.end(); ++it) {
        if (it.value() > 100) {
            qWarning() << "Out of range value detected";
            it.value() = quint32(previousLoad);
            repaired = true;
        }
        sum += it.value();
    }
    average = int(sum / samples.size());
    return repaired;
}

// Looks for a timestamp that occurs in both batches and stops at the first one. It only warns:
// setResourceUsageData stores the batch all the same.
bool checkIfRepeatedTimestamp(const TimestampedResourceUsageSamples &previous,
                              const TimestampedResourceUsageSamples &current)
{
    for (auto it = previous.cbegin(); it != previous.cend(); ++it) {
        if (current.contains(it.key())) {
            qWarning() << "what's wrong with you?? same timestamp: " << it.key();
            return true;
        }
    }
    return false;
}

// Repairs copies of the batch, then replaces the stored one with them. Returns true if no report
// was held before, which onResourceUsageAvailable uses to choose the signal.
bool AgentModule::setResourceUsageData(const ResourceUsageMap &report, const TimestampedResourceUsageSamples &cpu,
                                       const TimestampedResourceUsageSamples &memory)
{
    const bool first = m_resourceUsageReport.isEmpty();
    checkIfRepeatedTimestamp(m_cpuSamples, cpu);
    checkIfRepeatedTimestamp(m_memorySamples, memory);

    const QString cpuKey = QStringLiteral("CPU_LOAD");
    const QString memoryKey = QStringLiteral("MEMORY_LOAD");
    // Both previous loads are read before the members are overwritten below, because they stand in
    // for bad samples of the new batch.
    const int previousCpu = previousLoadOf(m_resourceUsageReport, cpuKey);
    const int previousMemory = previousLoadOf(m_resourceUsageReport, memoryKey);

    ResourceUsageMap repairedReport = report;
    TimestampedResourceUsageSamples repairedCpu = cpu;
    TimestampedResourceUsageSamples repairedMemory = memory;
    int cpuAverage = 0;
    int memoryAverage = 0;
    const bool cpuRepaired = checkAndSetIfResourceUsageOutOfRange(quint32(previousCpu), repairedCpu, cpuAverage);
    const bool memoryRepaired =
        checkAndSetIfResourceUsageOutOfRange(quint32(previousMemory), repairedMemory, memoryAverage);

    // The monitor's average stands unless a sample was repaired or the average itself is
    // out of range; text that is no number is left as it came.
    const auto repairAverage = [&repairedReport](const QString &key, bool repaired, int average) {
        const int load = storedLoadOf(repairedReport[key]);
        // A reported load of 130 with samples 40 and 60 becomes "50". With no samples at all the
        // average is still 0, so the same 130 becomes "0".
        if (repaired || load > 100 || load < 0)
            repairedReport[key] = QString::number(average);
    };
    repairAverage(cpuKey, cpuRepaired, cpuAverage);
    repairAverage(memoryKey, memoryRepaired, memoryAverage);

    m_resourceUsageReport = repairedReport;
    m_cpuSamples = repairedCpu;
    m_memorySamples = repairedMemory;
    logDebug(0) << "CPU samples : " << m_cpuSamples.size() << "Memory samples : " << m_memorySamples.size();
    logDebug(0) << m_resourceUsageReport;
    return first;
}

void AgentModule::onRetryUpdateInfo()
{
    // Only an already queued retry can arrive once the updates have stopped.
    if (!m_updateInfoTimer)
        return;
    logDebug(0) << "Start timer to send UpdateVMInfo to control " << UpdateInfoRetryMs / 1000 << "seconds";
    // Starting afresh means that several retries in quick succession end in one send, counted from
    // the last of them.
    m_updateInfoTimer->stop();
    m_updateInfoTimer->start(vplat::scaledMs(UpdateInfoRetryMs));
}

// Sends again with the reason of the last update, so a retry does not look like a new event to the
// server. A pending timer is stopped first, which spares a second send after a direct call.
void AgentModule::sendVMUpdateInfo()
{
    logDebug(0) << "AgentModule::sendVMUpdateInfo";
    if (m_updateInfoTimer)
        m_updateInfoTimer->stop();
    Q_EMIT updateIPAddress(m_lastUpdateReason);
}

// With the address empty, setIPAddress treats the next one as a first address and reports it even
// if it equals the old one.
void AgentModule::clearIPAddress()
{
    logDebug(0) << "AgentModule::clearIPAddress";
    setSharedText(m_ipAddress, QString());
}

void AgentModule::getUpdatedNetworkDetails()
{
    logDebug(0) << "About to get updated network details";
    const QString host = addressLookupHost();
    logDebug(0) << "Resolving " << host << " IP address";
    // The slot is named by text, so its name and signature are matched at run time: renaming
    // onHostLookedUp or changing its parameter would still compile, but the result would not
    // arrive.
    vplat::NetworkFacts().lookupHost(host, this, SLOT(onHostLookedUp(QHostInfo)));
}

// Gives back the last repaired batch. Memory comes before CPU here, the reverse of
// setResourceUsageData, and both have the same type, so the compiler does not notice swapped
// arguments.
void AgentModule::getResourceUsageData(ResourceUsageMap &report, TimestampedResourceUsageSamples &memorySamples,
                                       TimestampedResourceUsageSamples &cpuSamples)
{
    logDebug(0) << "AgentModule::getResourceUsageData";
    report = m_resourceUsageReport;
    memorySamples = m_memorySamples;
    cpuSamples = m_cpuSamples;
}
