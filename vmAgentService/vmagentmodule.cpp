#include "vmagentmodule.h"

VMAgentModule::VMAgentModule(QObject *parent)
    : AgentModule(parent)
{
}

VMAgentModule::~VMAgentModule() = default;

bool VMAgentModule::initialize(QMap<QString, QString> &params)
{
    return AgentModule::initialize(params);
}

void VMAgentModule::unInitialize()
{
    AgentModule::unInitialize();
}

void VMAgentModule::onAgentUnregistrationDone()
{
    AgentModule::onAgentUnregistrationDone();
}
