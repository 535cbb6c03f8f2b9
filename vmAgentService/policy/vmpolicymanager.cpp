#include "policy/vmpolicymanager.h"

#include <QDebug>

VMPolicyManager::VMPolicyManager() = default;

VMPolicyManager::~VMPolicyManager()
{
    qDebug() << "Destroying Policy Manager ...";
}

void VMPolicyManager::handlePolicyResponse()
{
    qWarning() << "VMPolicyManager::handlePolicyResponse: applying a policy is not built yet";
}
