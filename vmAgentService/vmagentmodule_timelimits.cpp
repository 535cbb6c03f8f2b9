/*
 * Creates and tears down the managers behind calendar hours and time limits, and answers questions
 * about idle warnings. An idle question goes to a manager that may be absent; a null pointer means
 * the policy is not running and yields false. Teardown follows one order for both managers:
 * disconnect, stop, delete, clear the pointer.
 */
#include "vmagentmodule.h"

#include "calendermanager/o1calendermanager.h"
#include "powersavingmanager/powersavingmanager.h"
#include "rdsessions/wtsutils.h"
#include "timelimit/timelimitmanager.h"

#include "o1log.h"

#include "vplat/codes.h"
#include "vplat/remotedesktop.h"

void VMAgentModule::createCalenderManager()
{
    // Deleting null does nothing, so a first call and a replacement take the same path.
    delete m_calenderManager;
    m_calenderManager = new O1CalenderManager(this);
    connect(m_calenderManager, &O1CalenderManager::takeSessionActionHandler, this,
            &VMAgentModule::onTakeSessionActionHandler);
}

void VMAgentModule::stopSessionPolicyManagers()
{
    if (m_calenderManager) {
        // Cut before the stop, so that nothing emitted while stopping can still start a session
        // action.
        disconnect(m_calenderManager, &O1CalenderManager::takeSessionActionHandler, this,
                   &VMAgentModule::onTakeSessionActionHandler);
        logDebug(0) << "Going to stop Calender manager";
        m_calenderManager->stop();
        delete m_calenderManager;
        m_calenderManager = nullptr;
    }
    if (m_timeLimitManager) {
        // With null for signal, receiver and method, this drops every connection made from the
        // manager's signals.
        disconnect(m_timeLimitManager, nullptr, nullptr, nullptr);
        logDebug(0) << "Going to stop Time limits policy manager";
        m_timeLimitManager->stop();
        delete m_timeLimitManager;
        m_timeLimitManager = nullptr;
    }
}

bool VMAgentModule::isIdleShownConnectionInPowerSaving(const int &sessionID)
{
    return m_powerSavingManager && m_powerSavingManager->isIdleShownConnection(sessionID);
}

bool VMAgentModule::isIdleShownConnectionInTimeLimit(const int &sessionID)
{
    return m_timeLimitManager && m_timeLimitManager->isIdleShownConnection(sessionID);
}

int VMAgentModule::getRemainingIdleMessageTimeout(const int &sessionID, const int &idleTimeout,
                                                  const int &messageTimeout)
{
    vplat::WtsSessionInfo info;
    // Without session data the idle time is unknown, so the warning keeps its full length.
    if (!WTSUtils::getSpecificInfoFromId(quint32(sessionID), vplat::WtsInfoSessionInfo, info))
        return messageTimeout;
    return TimeLimitManager::reducedWarningSeconds(fileTimeToUtcDateTime(info.lastInputTime), idleTimeout,
                                                   messageTimeout, "Time difference between last activity and "
                                                                   "idletimeout: ",
                                                   "Updated idle message Timeout: ");
}
