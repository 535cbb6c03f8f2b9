#include "vmagentmodule.h"

#include "o1log.h"

#include "common/commonfuncs.h"
#include "rdsessions/o1processinfo.h"
#include "rdsessions/o1sessioninfo.h"
#include "rdsessions/rdsessionsmanager.h"
#include "vlconnectionmanager/vlconnectionmanager.h"

#include "vplat/timescale.h"

#include <QtDebug>

namespace {

constexpr int kSessionUpdateIntervalMs = 1800000;
constexpr int kSSLShutdownRetryMs = 60000;
const QString kNoUserInvitationText = QStringLiteral(
    "Failed to get user information for the Remote Assistance session. The session information may be incorrect or "
    "the session may have ended. Refresh the session information and try again.");
constexpr int kNoUserInvitationCode = 4;

}  // namespace

void VMAgentModule::takeActionOnSessions(int /*sessionID*/, SessionAction /*action*/, bool /*auditEvent*/)
{
}

void VMAgentModule::sendMessageToSessions(int /*sessionID*/, const QString &/*title*/, const QString &/*message*/,
                                          int /*timeout*/)
{
}

void VMAgentModule::onTakeSessionActionHandler(int sessionID, const QString &title, const QString &message,
                                               int timeGapForAction, SessionAction action, bool /*auditEvent*/)
{
    qWarning() << "Going to perform action on [" << sessionID << "] message: " << message << " title: " << title
               << " Timeout: [" << timeGapForAction << "]";
    if (!m_rdSessionsManager) {
        qWarning() << "RD Session manager not created yet, session management not started";
        return;
    }
    qWarning() << "Session actions are not built yet, session action " << int(action) << " is not carried out";
}

void VMAgentModule::onHandleStartSessionAssistance(const QString &messageId, int sessionID, const QString &)
{
    logDebug(0) << "VMAgentModule::onHandleStartSessionAssistance" << " Session ID: " << sessionID;
    // Without the session tracker no session has a user the invitation could be made for.
    qWarning() << "Remote assistance invitations are not built yet, answering as for a session without a user";
    Q_EMIT sendStartSessionAssistanceResponse(messageId, kNoUserInvitationCode, kNoUserInvitationText, QString());
}

QList<O1SessionInfo *> VMAgentModule::getRDPSessionsList()
{
    if (!m_rdSessionsManager) {
        qWarning() << "Session manager not available, no sessions to report";
        return {};
    }
    return m_rdSessionsManager->getRDPSessionsList();
}

QList<O1ProcessInfo *> VMAgentModule::getRDPProcessList(int sessionID)
{
    if (!m_rdSessionsManager)
        return {};
    return m_rdSessionsManager->getRDPProcessList(sessionID);
}

QString VMAgentModule::getUserConnectionId(int sessionID)
{
    return m_vlConnectionManager ? m_vlConnectionManager->getUserConnectionId(sessionID) : QString();
}

void VMAgentModule::onSessionUpdateSent()
{
    logDebug(0) << "Session update sent as next timer reset to [" << kSessionUpdateIntervalMs / 60000
                << " minutes]";
    m_sessionUpdateTimer.start(vplat::scaledMs(kSessionUpdateIntervalMs));
}

void VMAgentModule::onSetRdpSessionsSentStatus(const bool isSessionSent)
{
    logDebug(0) << "Last Session Update Send Status: " << isSessionSent;
    m_lastSessionUpdateSent = isSessionSent;
}

void VMAgentModule::onRetrySessionUpdateForSSLShutdownError()
{
    qWarning() << "Encountered SSL_shutdown:shutdown error, update session will be retried after: "
               << kSSLShutdownRetryMs;
    // The report that this expiry sends resets the usual interval when it gets through.
    m_sessionUpdateTimer.start(vplat::scaledMs(kSSLShutdownRetryMs));
}

void VMAgentModule::onAppsListUpdateSent()
{
    logDebug(0) << "Updated applications list sent to Control, service will be stopped now";
    Q_EMIT readyToCloseService(false);
}

void VMAgentModule::onLogonTimeAnalysisAvailable(TimestampedSessionLogonInfoMap tsSessionLogonData)
{
    logDebug(0) << "Sending Logon Time analysis RD sessions ";
    m_tsSessionLogonData = tsSessionLogonData;
    Q_EMIT sendLogonTimeAnalysis();
}

void VMAgentModule::updateSessionUserUPNs()
{
    // The entries go stale only as sessions end; without a session look-up on this host
    // there is nothing to tell them apart by, so the map is kept as it is.
    logDebug(0) << "VMAgentModule::updateSessionUserUPNs" << m_sessionUserUPNs.size();
}
