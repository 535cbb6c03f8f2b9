#include "resourceusage/perfmonitor.h"

#include "baseagentmodule/agentmodule.h"
#include "common/commonfuncs.h"
#include "o1log.h"

#include "vplat/com.h"
#include "vplat/errors.h"
#include "vplat/threadjoin.h"
#include "vplat/timescale.h"

#include <QDateTime>
#include <QtDebug>

#include <exception>
#include <utility>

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
    logDebug(0) << "Destroying PerfMonitor ...";
}

bool PerfMonitor::initialize(quint32 interval, quint32 numberOfSamples)
{
    logDebug(0) << "Initialization... Num of samples " << numberOfSamples << "Sampling every (in miliseconds): "
                << interval;
    setObjectName(QStringLiteral("O1PerfMonitorThread"));
    // A batch of no samples would never be complete, and the pace would divide by zero; a
    // pace of 0 ms between samples would spin.
    if (numberOfSamples == 0 || interval / numberOfSamples == 0)
        return false;
    m_interval = interval;
    m_numberOfSamples = numberOfSamples;
    return true;
}

bool PerfMonitor::stop()
{
    logDebug(0) << "PerfMonitor will be stopped";
    // The owner sets the going-down event first; a monitor replaced while the agent runs
    // is ended through its own event.
    // An event that is closed or was never made fails the thread's wait at once, which ends
    // the thread as the set does.
    static_cast<void>(m_stopEvent.set());
    vplat::joinThread(this);
    logDebug(0) << "PerfMonitor stopped";
    return true;
}

bool PerfMonitor::initializeHelper()
{
    if (!m_memoryCollector.initialize()) {
        logDebug(0) << "MemoryCollector.initialize failed";
        return false;
    }
    if (!m_cpuCollector.initialize()) {
        logDebug(0) << "CPUCollector.initialize failed";
        return false;
    }
    m_initialized = true;
    return true;
}

bool PerfMonitor::collectSamples()
{
    if (!m_memoryCollector.CollectSample())
        qWarning() << "MemoryCollector.CollectSample failed";
    if (!m_cpuCollector.CollectSample())
        qWarning() << "CPUCollector.CollectSample failed";
    const qint64 timestamp = QDateTime::currentMSecsSinceEpoch();
    m_cpuSamples.insert(timestamp, m_cpuCollector.getCurrentLoad());
    m_memorySamples.insert(timestamp, m_memoryCollector.getCurrentMemoryLoad());
    logDebug(0) << "PerfMonitor Resource samples saved. Total samples:" << m_memorySamples.size();
    return true;
}

void PerfMonitor::computeAverages(ResourceUsageMap &report)
{
    logDebug(0) << "============================== Average over sample size";
    m_memoryCollector.computeAverages();
    report[QStringLiteral("MEMORY_LOAD")] = QString::number(m_memoryCollector.getAverageMemoryLoad());
    logDebug(0) << "Average (Memory usage) over sample size: " << m_memoryCollector.getAverageFreeMemory() << "/"
                << m_memoryCollector.getTotalMemory() << "Total % " << report.value(QStringLiteral("MEMORY_LOAD"));
    m_cpuCollector.computeAverages();
    report[QStringLiteral("CPU_LOAD")] = QString::number(m_cpuCollector.getAverageLoad());
    logDebug(0) << "Average (CPU usage) over sample size: " << m_cpuCollector.computeAvailableClockSpeed() << "/"
                << m_cpuCollector.getTotalClockSpeed() << "Total % " << report.value(QStringLiteral("CPU_LOAD"));
    logDebug(0) << "============================== End Average over sample size";
}

void PerfMonitor::resetCollectors()
{
    m_cpuCollector.resetSamples();
    m_memoryCollector.resetSamples();
}

void PerfMonitor::emitBatch(ResourceUsageMap &report)
{
    // The receiver's thread keeps shares of what is sent, and Qt changes a map in place once a
    // relaxed read says the other share is gone, which orders nothing after the receiver's
    // last read: every batch starts on maps of its own.
    report = ResourceUsageMap();
    computeAverages(report);
    Q_EMIT resourceUsageAvailable(report, std::exchange(m_cpuSamples, {}), std::exchange(m_memorySamples, {}));
    resetCollectors();
}

void PerfMonitor::run()
{
    const vplat::ThreadEndTrace endTrace(this);
    const vplat::HResult com = vplat::comInitialize(vplat::ComModel::ApartmentThreaded);
    if (vplat::failed(com)) {
        qCWarning(o1TraceLoggingCategory()).noquote()
            << "[" << "OPERATIONAL_FAILURE" << "]" << "Failed to initialize COM for PerfMonitor. Error: " << com;
        return;
    }

    int attempts = 1;
    if (!initializeHelper())
        qWarning() << "Init failed. Will retry....";

    const int pace = vplat::scaledMs(int(m_interval / m_numberOfSamples));
    ResourceUsageMap report;

    // The server hears from the machine right after monitoring starts, when it can.
    if (m_initialized) {
        m_cpuSamples.clear();
        m_memorySamples.clear();
        resetCollectors();
        collectSamples();
        emitBatch(report);
    }

    const QList<vplat::WaitHandle> handles{m_module->getAgentGoingDownEvent(), m_stopEvent};
    quint32 count = 0;
    for (;;) {
        if (vplat::waitForAny(handles, pace) != vplat::WaitTimeout) {
            qWarning() << "Got close event or wait failed, going to stop performance monitor";
            break;
        }
        try {
            if (!m_initialized) {
                if (attempts >= MaxInitAttempts) {
                    qCWarning(o1TraceLoggingCategory()).noquote()
                        << "[" << "OPERATIONAL_FAILURE" << "]"
                        << "Retries completed for PerfMonitor, Init failed. Exiting....";
                    break;
                }
                ++attempts;
                if (!initializeHelper())
                    continue;
            }
            if (collectSamples()) {
                if (++count == m_numberOfSamples) {
                    emitBatch(report);
                    count = 0;
                }
            } else {
                logDebug(0) << "collectSamples failed. Continuing loop.";
            }
        } catch (const std::exception &) {
            qWarning() << " Exception thrown";
        }
    }

    logDebug(0) << "About to uninitialize PerfMonitor";
    QObject::disconnect(this, nullptr, nullptr, nullptr);
    m_initialized = false;
    m_cpuCollector.uninitialize();
    m_memoryCollector.uninitialize();
}
