#include "resourceusage/perfmonitor.h"

#include "baseagentmodule/agentmodule.h"
#include "o1log.h"

#include "vplat/osfacts.h"
#include "vplat/timescale.h"

#include <QDateTime>
#include <QtDebug>

namespace {

quint32 average(const TimestampedResourceUsageSamples &samples)
{
    if (samples.isEmpty())
        return 0;
    quint64 sum = 0;
    for (const quint32 value : samples)
        sum += value;
    return quint32(sum / quint64(samples.size()));
}

quint32 cpuLoad(const vplat::OsFacts &facts)
{
    const QList<int> packages = facts.cpuLoadPercent();
    if (packages.isEmpty())
        return 0;
    qint64 sum = 0;
    for (const int load : packages)
        sum += qBound(0, load, 100);
    return quint32(sum / packages.size());
}

quint32 memoryLoad(const vplat::OsFacts &facts)
{
    const quint64 totalKiB = facts.totalPhysicalMemoryBytes() / 1024;
    const quint64 freeKiB = facts.freePhysicalMemoryKiB();
    if (totalKiB == 0 || freeKiB > totalKiB)
        return 0;
    return quint32((totalKiB - freeKiB) * 100 / totalKiB);
}

}  // namespace

PerfMonitor::PerfMonitor(AgentModule *module, QObject *parent)
    : QThread(parent)
    , m_module(module)
    , m_stopEvent(vplat::Event::create(true, false))
{
    setObjectName(QStringLiteral("O1PerfMonitorThread"));
}

PerfMonitor::~PerfMonitor()
{
    if (isRunning())
        stop();
}

bool PerfMonitor::initialize(quint32 interval, quint32 numberOfSamples)
{
    logDebug(0) << "Initialization... Num of samples " << numberOfSamples << "Sampling every (in miliseconds): "
                << interval;
    setObjectName(QStringLiteral("O1PerfMonitorThread"));
    // A batch needs at least one sample.
    m_interval = interval;
    m_numberOfSamples = qMax<quint32>(numberOfSamples, 1);
    return true;
}

void PerfMonitor::stop()
{
    logDebug(0) << "PerfMonitor will be stopped";
    m_stopEvent.set();
    wait();
    logDebug(0) << "PerfMonitor stopped";
}

void PerfMonitor::collectSamples()
{
    const vplat::OsFacts facts;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    m_cpuSamples.insert(now, cpuLoad(facts));
    m_memorySamples.insert(now, memoryLoad(facts));
    logDebug(0) << "PerfMonitor Resource samples saved. Total samples:" << m_memorySamples.size();
}

void PerfMonitor::emitBatch()
{
    ResourceUsageMap report;
    report.insert(QStringLiteral("MEMORY_LOAD"), QString::number(average(m_memorySamples)));
    report.insert(QStringLiteral("CPU_LOAD"), QString::number(average(m_cpuSamples)));
    Q_EMIT resourceUsageAvailable(report, m_cpuSamples, m_memorySamples);
    m_cpuSamples.clear();
    m_memorySamples.clear();
}

void PerfMonitor::run()
{
    const QList<vplat::WaitHandle> handles{m_module->getAgentGoingDownEvent(), m_stopEvent};
    collectSamples();
    emitBatch();
    quint32 count = 0;
    const int pace = vplat::scaledMs(int(m_interval / m_numberOfSamples));
    while (vplat::waitForAny(handles, pace) == vplat::WaitTimeout) {
        collectSamples();
        if (++count == m_numberOfSamples) {
            emitBatch();
            count = 0;
        }
    }
    qWarning() << "Got close event or wait failed, going to stop performance monitor";
}
