/*
 * Creates, connects and ends two managers, one for the power saving policy and one that tracks
 * connections. Each is made when its first usable policy arrives and kept for later ones; a new
 * policy drops the old links, makes them afresh and only then restarts the manager. Withdrawing a
 * policy removes the links and stops the work but keeps the object, which only
 * stopPowerSavingAndConnectionManagers deletes. The managers are joined by pauseRequestSent, and
 * since either may be created first, both connecting methods make that link.
 */
#include "vmagentmodule.h"

#include "maintenancemgr/o1maintenancemanager.h"
#include "powersavingmanager/powersavingmanager.h"
#include "rdsessions/rdsessionsmanager.h"
#include "vlconnectionmanager/vlconnectionmanager.h"
#include "workflow/vmwebsocketmanager.h"
#include "workflow/vmworkflowcontrol.h"

#include "o1log.h"

#include <QtDebug>

// Can be called for every new policy: the manager is created once and restarted with each payload.
// A multi-user host is turned away before a manager exists, so the other methods here find a null
// pointer and do nothing.
void VMAgentModule::onSetPowerSavingConfigHandler(const QJsonObject &jsonPayload)
{
    logDebug(0) << "VMAgentModule::onSetPowerSavingConfigHandler";
    if (m_multiUserHost) {
        qWarning() << "PowerSavingPolicy for multi user OS not implemented";
        return;
    }
    if (!m_powerSavingManager) {
        m_powerSavingManager = new PowerSavingManager(this);
        m_powerSavingManager->initialize(this);
    }
    // The links are in place before the restart, so a signal emitted while the new policy takes
    // effect already has its receivers.
    initPowerSavingManager();
    m_powerSavingManager->restart(jsonPayload);
}

// Rebuilds the links from nothing, so they match the session, maintenance and workflow objects
// that exist now. One that is null at this point is skipped and gets no link until the next call.
void VMAgentModule::initPowerSavingManager()
{
    logDebug(0) << "VMAgentModule::initPowerSavingManager";
    if (!m_powerSavingManager)
        return;
    uninitPowerSavingManager();
    PowerSavingManager *manager = m_powerSavingManager;
    // Queued, so a slot runs from its receiver's event loop after the emitting code has returned,
    // not in the middle of it. The unique flag works only with member function slots; a lambda
    // could not be connected this way.
    const auto queued = Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection);
    // The start of monitoring made these; unique, so they stay once.
    connect(&m_windowsPowerNotify, &WindowsPowerNotify::systemPowerResumed, this,
            &VMAgentModule::onSystemPowerResumed, Qt::UniqueConnection);
    connect(&m_windowsPowerNotify, &WindowsPowerNotify::systemPowerPausing, this,
            &VMAgentModule::onSystemPowerPausing, Qt::UniqueConnection);
    // The cast gives null for a missing channel as well as for one of another type, so one test
    // covers both.
    auto *channel = qobject_cast<VMWebSocketManager *>(m_webSocketManager);
    if (channel)
        connect(&m_windowsPowerNotify, &WindowsPowerNotify::systemPowerPausing, channel,
                &VMWebSocketManager::onSystemPowerPausing, Qt::UniqueConnection);
    connect(manager, &O1ControlJsonCallback::controlCommNetworkError, this, &AgentModule::onControlCommNetworkError,
            queued);
    connect(manager, &O1ControlJsonCallback::endpointAuthenticationError, this,
            &AgentModule::onEndpointAuthenticationError, queued);
    connect(manager, &PowerSavingManager::pauseRequestSuccess, this, &VMAgentModule::onPauseRequestSuccess, queued);
    // A reconnect goes to the same slot as a logon: to the manager both mean that a user is back
    // in a session.
    if (m_rdSessionsManager) {
        connect(m_rdSessionsManager, &RDSessionsManager::sessionLogonDetected, manager,
                &PowerSavingManager::onSessionLogonDetected, queued);
        connect(m_rdSessionsManager, &RDSessionsManager::sessionDisconnectDetected, manager,
                &PowerSavingManager::onSessionDisconnectDetected, queued);
        connect(m_rdSessionsManager, &RDSessionsManager::sessionReconnectDetected, manager,
                &PowerSavingManager::onSessionLogonDetected, queued);
    }
    // A maintenance restart and an agent upgrade share one slot, so the manager handles them
    // alike.
    if (m_maintenanceManager) {
        connect(m_maintenanceManager, &O1MaintenanceManager::serviceMaintenanceRestart, manager,
                &PowerSavingManager::onServiceMaintenanceRestart, queued);
        connect(m_maintenanceManager, &O1MaintenanceManager::agentAutoUpgrade, manager,
                &PowerSavingManager::onServiceMaintenanceRestart, queued);
    }
    auto *workflow = qobject_cast<VMWorkFlowControl *>(m_workFlowControl);
    // The session reports' wiring may have made this one already.
    if (workflow)
        connect(this, &VMAgentModule::sendPowerStatusToControl, workflow, &O1WorkFlowControl::onUpdateVMInfoToControl,
                queued);
    // The manager gets the resume queued, while the channel's link below has the automatic type
    // and runs at once when both objects live in the emitting thread.
    connect(this, &VMAgentModule::systemPowerResumed, manager, &PowerSavingManager::onSystemPowerResumed, queued);
    if (channel)
        connect(this, &VMAgentModule::systemPowerResumed, channel, &VMWebSocketManager::onSystemPowerResumed,
                Qt::UniqueConnection);
    // Not queued, unlike most links here: within one thread the module's slot runs before the
    // manager's emit returns.
    connect(manager, &PowerSavingManager::takeSessionActionHandler, this, &VMAgentModule::onTakeSessionActionHandler,
            Qt::UniqueConnection);
    if (workflow)
        connect(manager, &PowerSavingManager::sendPauseRequest, workflow, &VMWorkFlowControl::onSendPauseRequest,
                queued);
    // A tracker made before this manager has its link only from here; a stopped one gets
    // it back with its next policy.
    if (m_vlConnectionManager && !m_vlConnectionPolicy.isEmpty())
        connect(manager, &PowerSavingManager::pauseRequestSent, m_vlConnectionManager,
                &VLConnectionManager::onPauseRequestSent, queued);
}

// Leaves the manager itself untouched; it can be linked again by initPowerSavingManager.
void VMAgentModule::uninitPowerSavingManager()
{
    logDebug(0) << "VMAgentModule::uninitPowerSavingManager";
    if (!m_powerSavingManager)
        return;
    // Only the manager's own links go. The notifications' links to the module and the
    // channel, and the module's to the channel, stay: without them a resume after the
    // policy is withdrawn would go unhandled (no reconnect, no resume report).
    PowerSavingManager *manager = m_powerSavingManager;
    // Drops every outgoing link, including pauseRequestSent to the connection manager. That is why
    // initPowerSavingManager has to make that one again at its end.
    disconnect(manager, nullptr, nullptr, nullptr);
    // Naming the manager as receiver limits this to its own incoming links; the connection manager
    // listens to the same session signals and must keep them.
    if (m_rdSessionsManager)
        disconnect(m_rdSessionsManager, nullptr, manager, nullptr);
    if (m_maintenanceManager)
        disconnect(m_maintenanceManager, nullptr, manager, nullptr);
    disconnect(this, nullptr, manager, nullptr);
}

// For a withdrawn policy: the object stays, and the next policy links and restarts it.
void VMAgentModule::stopPowerSavingManager()
{
    if (!m_powerSavingManager)
        return;
    logDebug(0) << "VMAgentModule::stopPowerSavingManager";
    // Unlinked before it is stopped, so signals the manager emits while stopping reach no one.
    uninitPowerSavingManager();
    m_powerSavingManager->stop();
}

// The tracker is created only when the service endpoint is known. Without one the policy is not
// stored either, and the next policy message tries again.
void VMAgentModule::onSetVLConnectionConfigHandler(const QJsonObject &jsonPayload)
{
    logDebug(0) << "VMAgentModule::onSetVLConnectionConfigHandler";
    if (!m_vlConnectionManager) {
        const QString url = serviceEndpoint(QStringLiteral("connectionData"));
        logDebug(0).noquote() << "Velmora Connection ServiceEndpoint URL :" << url;
        if (url.isEmpty()) {
            qWarning() << "Endpoint not specified for Velmora connection, It will not be monitored";
            return;
        }
        // Has no QObject parent, so the module's destruction does not delete it by itself;
        // stopPowerSavingAndConnectionManagers does.
        m_vlConnectionManager = new VLConnectionManager(nullptr);
        m_vlConnectionManager->setAgentModule(this);
        // This link and the next carry the module's commands to the tracker. They are made once,
        // at creation, and disConnectVLConnectionManager leaves them alone, so a stopped tracker
        // can still be restarted by a later policy.
        connect(this, &VMAgentModule::updateVLConnectionPolicy, m_vlConnectionManager, &VLConnectionManager::restart,
                Qt::UniqueConnection);
        connect(this, &VMAgentModule::stopVLConnectionSessionMonitoring, m_vlConnectionManager,
                &VLConnectionManager::stopMonitoringSessions, Qt::UniqueConnection);
        m_vlConnectionManager->initialize();
    }
    // A policy that is not empty also marks the tracker as active: initPowerSavingManager tests it
    // before linking pauseRequestSent. It is stored and the links are made before the signal
    // restarts the tracker.
    m_vlConnectionPolicy = jsonPayload;
    connectVLConnectionManager();
    Q_EMIT updateVLConnectionPolicy(jsonPayload);
}

// The stored policy is cleared even when there is no tracker. A power saving manager set up
// afterwards then does not link itself to a stopped one.
void VMAgentModule::onStopVLConnectionActivity()
{
    logDebug(0) << "VMAgentModule::onStopVLConnectionActivity";
    m_vlConnectionPolicy = QJsonObject();
    if (!m_vlConnectionManager)
        return;
    // The event links go first; the stop command below still arrives, because its link is not
    // among those removed.
    disConnectVLConnectionManager();
    Q_EMIT stopVLConnectionSessionMonitoring();
}

// Removes the earlier links before making new ones, so a repeated policy leaves one of each. A
// link added here needs its counterpart in disConnectVLConnectionManager, or it would outlive a
// stop.
void VMAgentModule::connectVLConnectionManager()
{
    logDebug(0) << "VMAgentModule::connectVLConnectionManager";
    if (!m_vlConnectionManager)
        return;
    disConnectVLConnectionManager();
    VLConnectionManager *manager = m_vlConnectionManager;
    const auto queued = Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection);
    if (m_rdSessionsManager) {
        connect(m_rdSessionsManager, &RDSessionsManager::sessionLogonDetected, manager,
                &VLConnectionManager::onSessionLogonDetected, queued);
        connect(m_rdSessionsManager, &RDSessionsManager::sessionDisconnectDetected, manager,
                &VLConnectionManager::onSessionDisconnectDetected, queued);
        connect(m_rdSessionsManager, &RDSessionsManager::sessionReconnectDetected, manager,
                &VLConnectionManager::onSessionLogonDetected, queued);
    }
    if (m_maintenanceManager) {
        connect(m_maintenanceManager, &O1MaintenanceManager::serviceMaintenanceRestart, manager,
                &VLConnectionManager::onServiceMaintenanceRestart, queued);
        connect(m_maintenanceManager, &O1MaintenanceManager::agentAutoUpgrade, manager,
                &VLConnectionManager::onServiceMaintenanceRestart, queued);
    }
    // Covers the case where the power saving manager came first; initPowerSavingManager covers the
    // opposite order.
    if (m_powerSavingManager)
        connect(m_powerSavingManager, &PowerSavingManager::pauseRequestSent, manager,
                &VLConnectionManager::onPauseRequestSent, queued);
    // Links run both ways: the workflow reports the time of the last session update to the
    // tracker, and the tracker hands its data to the workflow for posting.
    if (auto *workflow = qobject_cast<VMWorkFlowControl *>(m_workFlowControl)) {
        connect(workflow, &VMWorkFlowControl::updateLastSessionUpdateTime, manager,
                &VLConnectionManager::onUpdateLastSessionUpdateTime, queued);
        connect(manager, &VLConnectionManager::postVLConnectionData, workflow,
                &VMWorkFlowControl::onPostVLConnectionData, queued);
    }
}

// Names each signal and slot instead of dropping everything between two objects. A wildcard from
// the module to the tracker would also cut the restart and stop commands.
void VMAgentModule::disConnectVLConnectionManager()
{
    logDebug(0) << "VMAgentModule::disConnectVLConnectionManager";
    if (!m_vlConnectionManager)
        return;
    VLConnectionManager *manager = m_vlConnectionManager;
    if (m_rdSessionsManager) {
        disconnect(m_rdSessionsManager, &RDSessionsManager::sessionLogonDetected, manager,
                   &VLConnectionManager::onSessionLogonDetected);
        disconnect(m_rdSessionsManager, &RDSessionsManager::sessionDisconnectDetected, manager,
                   &VLConnectionManager::onSessionDisconnectDetected);
        disconnect(m_rdSessionsManager, &RDSessionsManager::sessionReconnectDetected, manager,
                   &VLConnectionManager::onSessionLogonDetected);
    }
    if (m_maintenanceManager) {
        disconnect(m_maintenanceManager, &O1MaintenanceManager::serviceMaintenanceRestart, manager,
                   &VLConnectionManager::onServiceMaintenanceRestart);
        disconnect(m_maintenanceManager, &O1MaintenanceManager::agentAutoUpgrade, manager,
                   &VLConnectionManager::onServiceMaintenanceRestart);
    }
    if (m_powerSavingManager)
        disconnect(m_powerSavingManager, &PowerSavingManager::pauseRequestSent, manager,
                   &VLConnectionManager::onPauseRequestSent);
    if (auto *workflow = qobject_cast<VMWorkFlowControl *>(m_workFlowControl)) {
        disconnect(workflow, &VMWorkFlowControl::updateLastSessionUpdateTime, manager,
                   &VLConnectionManager::onUpdateLastSessionUpdateTime);
        disconnect(manager, &VLConnectionManager::postVLConnectionData, workflow,
                   &VMWorkFlowControl::onPostVLConnectionData);
    }
}

// Ends both managers for good. deleteNow applies to the connection manager alone; the power saving
// manager is deleted at once either way.
void VMAgentModule::stopPowerSavingAndConnectionManagers(bool deleteNow)
{
    if (m_powerSavingManager) {
        logDebug(0) << "Going to stop PowerSaving manager";
        logDebug(0) << "VMAgentModule::stopPowerSavingManager";
        uninitPowerSavingManager();
        m_powerSavingManager->stop();
        delete m_powerSavingManager;
        // Cleared because the other methods take a non-null pointer for a live manager; a later
        // policy then creates a new one.
        m_powerSavingManager = nullptr;
    }
    if (m_vlConnectionManager) {
        logDebug(0) << "Going to stop Velmora connection manager";
        disConnectVLConnectionManager();
        // Has to precede the deletion, as it reaches the tracker through a signal link that
        // disappears with the object.
        Q_EMIT stopVLConnectionSessionMonitoring();
        m_vlConnectionManager->stop();
        // deleteLater frees the object only when its thread's event loop runs again, so a caller
        // that cannot count on that has to pass true.
        if (deleteNow)
            delete m_vlConnectionManager;
        else
            m_vlConnectionManager->deleteLater();
        m_vlConnectionManager = nullptr;
    }
}
