#include "datacollection/datacollection.h"

#include "baseagentmodule/agentmodule.h"
#include "o1log.h"

#include <QRegularExpression>

namespace {

constexpr quint32 MinuteMs = 60000;

}  // namespace

DataCollection::DataCollection(AgentModule *module, const QString &payloadType, const QString &payloadVersion,
                               quint32 intervalMs, QObject *parent)
    : QThread(parent)
    , m_module(module)
    , m_payloadType(payloadType)
    , m_payloadVersion(payloadVersion)
    , m_intervalMs(intervalMs)
    , m_defaultIntervalMs(intervalMs)
    , m_stopEvent(vplat::Event::create(true, false))
{
    setObjectName(payloadType);
    logDebug(0) << "Data collection: " << payloadType << " , collection interval: " << intervalMs / MinuteMs;
}

DataCollection::~DataCollection()
{
    if (isRunning())
        stop();
}

void DataCollection::appendScriptArguments(const QStringList &arguments)
{
    m_scriptArguments += arguments;
}

bool DataCollection::checkAndUpdateFrequency(int minutes)
{
    if (minutes < 0) {
        stopDataCollection();
        return false;
    }
    if (minutes == 0) {
        if (m_intervalMs == m_defaultIntervalMs)
            return false;
        m_intervalMs = m_defaultIntervalMs;
        return true;
    }
    // In 32 bits, as the interval is kept.
    const quint32 interval = quint32(minutes) * MinuteMs;
    if (interval == m_intervalMs)
        return true;
    logDebug(0) << "Changing the frequency for collection : " << m_payloadType << " , from: "
                << m_intervalMs / MinuteMs << ", to :" << interval / MinuteMs;
    m_intervalMs = interval;
    return true;
}

void DataCollection::updateApiFrequencyArgument()
{
    if (m_payloadType != QLatin1String("processData"))
        return;
    const QRegularExpression frequencyOption(QStringLiteral(".*%1.*").arg(QStringLiteral("-apiFrequency")));
    const int at = int(m_scriptArguments.indexOf(frequencyOption));
    if (at >= 0 && at + 1 < m_scriptArguments.size())
        m_scriptArguments[at + 1] = QString::number(m_intervalMs / 1000);
}

void DataCollection::stopDataCollection()
{
    m_stopRequested = true;
    logDebug(0) << "DataCollection stopped for: " << m_payloadType;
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
