#include "policy/o1policymanager.h"

#include "o1log.h"
#include "o1settingsstore.h"
#include "util/o1path.h"

#include <QDebug>

O1PolicyManager::O1PolicyManager()
    : O1ControlJsonCallback(nullptr)
{
}

O1PolicyManager::~O1PolicyManager()
{
    qDebug() << "Destroying Policy Manager ...";
}

bool O1PolicyManager::initialize(AgentModule *module)
{
    qDebug() << "Initializing Policy manager";
    m_agentModule = module;
    O1SettingsStore store;
    if (store.setFile(O1Path::instance()->getUserClientSettingsStorePath()))
        m_appliedPolicyHash = store.getValue(QStringLiteral("appliedPolicyHash"), QString());
    return true;
}

void O1PolicyManager::onGetUpdatedPolicy(const QString &policyHash)
{
    logDebug(0) << "Received policy notification : " << policyHash;
    logDebug(0) << "Applied policy Hash: " << m_appliedPolicyHash;
    if (!policyHash.isEmpty() && policyHash == m_appliedPolicyHash) {
        logDebug(0) << "The policy is latest, will not be fetched.";
        return;
    }
    m_pendingPolicyHash = policyHash;
    qWarning() << "Fetching the policy is not built yet, the policy is not applied";
}
