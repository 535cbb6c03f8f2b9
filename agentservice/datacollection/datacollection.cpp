#include "datacollection/datacollection.h"

#include "baseagentmodule/agentmodule.h"

DataCollection::DataCollection(AgentModule *module, const QString &payloadType, QObject *parent)
    : QThread(parent)
    , m_module(module)
    , m_payloadType(payloadType)
    , m_stopEvent(vplat::Event::create(true, false))
{
}

DataCollection::~DataCollection()
{
    if (isRunning())
        stop();
}

void DataCollection::stop()
{
    m_stopEvent.set();
    wait();
}

void DataCollection::run()
{
    vplat::waitForAny({m_module->getAgentGoingDownEvent(), m_stopEvent}, vplat::Infinite);
}
