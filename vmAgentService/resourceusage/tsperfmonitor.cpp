/*
 * Runs a sampling loop on a dedicated thread and hands the session records of two collectors over
 * in batches. The owner sets the pace with initialize() before the thread starts; run() then sets
 * the collectors up, and each timed-out wait on the event list is one sampling tick. A tick reads
 * both collectors, files their records under one timestamp and, when the batch is full, emits both
 * maps and empties them. Other threads reach the loop only through the stop event and two atomic
 * flags, so the collectors and maps need no lock.
 */
#include "resourceusage/tsperfmonitor.h"

#include "baseagentmodule/agentmodule.h"
#include "o1log.h"

#include "vplat/com.h"
#include "vplat/errors.h"
#include "vplat/threadjoin.h"
#include "vplat/timescale.h"

#include <QDateTime>
#include <QtDebug>

#include <exception>

TSPerfMonitor::TSPerfMonitor(QObject *parent)
    : QThread(parent)
    , m_stopEvent(vplat::Event::create(true, false))
{
    // The stop event is in the list even without an AgentModule parent, so stop() can always wake
    // the loop.
    m_waitHandles << m_stopEvent;
    if (auto *module = qobject_cast<AgentModule *>(parent))
        m_waitHandles.prepend(module->getAgentGoingDownEvent());
}

TSPerfMonitor::~TSPerfMonitor()
{
    // The thread uses the collectors, maps and events held here, so it has to be joined before the
    // members are destroyed.
    if (isRunning())
        stop();
    logDebug(0) << "Destroying TSPerfMonitor...";
}

bool TSPerfMonitor::initialize(quint32 reportInterval, quint32 samplesPerReport)
{
    logDebug(0) << "Initialization... Num of samples " << samplesPerReport << "Sampling every (in miliseconds): "
                << reportInterval;
    setObjectName(QStringLiteral("O1TSPerfMonitorThread"));
    // A batch of no samples would never be complete, and the pace would divide by zero; a
    // pace of 0 ms between samples would spin.
    if (samplesPerReport == 0 || reportInterval / samplesPerReport == 0)
        return false;
    // Stored only after the check, so a refused call leaves the earlier pace in force. With 150000
    // and 5 the loop samples every 30000 ms; 4 and 5 would give 0 and are refused.
    m_reportInterval = reportInterval;
    m_samplesPerReport = samplesPerReport;
    return true;
}

bool TSPerfMonitor::stop()
{
    logDebug(0) << "TSPerfMonitor will be stopped";
    // An event that is closed or was never made fails the thread's wait at once, which ends
    // the thread as the set does.
    static_cast<void>(m_stopEvent.set());
    vplat::joinThread(this);
    logDebug(0) << "TSPerfMonitor stopped";
    return true;
}

void TSPerfMonitor::onUpdatedVMSessions()
{
    logDebug(0) << "Sessions Updated, refresh collector ";
    if (!m_initialized) {
        qWarning() << "Recived update VM session event before initialize";
        return;
    }
    // The collectors belong to the monitor's thread and its COM apartment: the thread
    // refreshes them after its next wait, never during a sample.
    m_refreshAsked = true;
}

bool TSPerfMonitor::initializeHelper()
{
    if (!m_sessionPerfCollector.initialize()) {
        logDebug(0) << "TSSessionsPerfCollector.initialize failed";
        return false;
    }
    if (!m_sessionsRemoteFxCollector.initialize()) {
        logDebug(0) << "TSSessionsRemoteFxCollector.initialize failed";
        return false;
    }
    // Set only when both collectors are up. If the second one fails, the next attempt initializes
    // the first again as well.
    m_initialized = true;
    return true;
}

bool TSPerfMonitor::collectSamples()
{
    // A failure is only logged: the other collector is still read, and the tick still counts
    // towards the batch.
    if (!m_sessionPerfCollector.CollectSample())
        qWarning() << "SessionPerfCollector.CollectSample failed";
    if (!m_sessionsRemoteFxCollector.CollectSample())
        qWarning() << "SessionsRemoteFxCollector.CollectSample failed";
    return true;
}

bool TSPerfMonitor::savePerfCountersHelper()
{
    // The time is read once so that both maps carry the same key and a receiver can match their
    // records.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    m_timestampedSessionPerfData.insert(now, m_sessionPerfCollector.sessions());
    m_timestampedSessionRemoteFxData.insert(now, m_sessionsRemoteFxCollector.sessions());
    logDebug(0) << "TSPerfMonitor counters saved. Total samples:" << m_timestampedSessionPerfData.size()
                << " RemoteFx Samples :" << m_timestampedSessionRemoteFxData.size();
    return true;
}

void TSPerfMonitor::resetBatch()
{
    m_timestampedSessionPerfData.clear();
    m_timestampedSessionRemoteFxData.clear();
    m_sessionPerfCollector.resetSamples();
    m_sessionsRemoteFxCollector.resetSamples();
}

void TSPerfMonitor::refreshIfAsked()
{
    // The flag is cleared before the refresh, so a change that arrives while it runs stays pending
    // for the next tick.
    if (!m_refreshAsked.exchange(false))
        return;
    try {
        m_sessionPerfCollector.refresh();
        m_sessionsRemoteFxCollector.refresh();
    } catch (vplat::HResult) {
        qWarning() << "Exception session Perf Collector refresh";
    }
}

void TSPerfMonitor::unInitialize()
{
    logDebug(0) << "About to uninitialize TSPerfMonitor";
    // Drops every connection from this object's signals. QThread emits finished() after run()
    // returns, so slots connected to it are not called on this path.
    QObject::disconnect(this, nullptr, nullptr, nullptr);
    m_initialized = false;
    m_sessionPerfCollector.uninitialize();
    m_sessionsRemoteFxCollector.uninitialize();
}

void TSPerfMonitor::run()
{
    const vplat::ThreadEndTrace endTrace(this);
    const vplat::HResult com = vplat::comInitialize(vplat::ComModel::ApartmentThreaded);
    if (vplat::failed(com)) {
        qWarning() << "Failed to initialize COM. Error: " << com;
        return;
    }
    if (!initializeHelper())
        qWarning() << "Init failed. Will retry....";

    const int pace = vplat::scaledMs(int(m_reportInterval / m_samplesPerReport));
    // The attempt made above counts as the first, so the loop makes at most 29 more and gives up
    // on the tick after the thirtieth.
    quint32 samplesTaken = 0;
    int attempts = 1;

    // The first sample after the set-up only primes the collectors' instances.
    if (m_initialized) {
        resetBatch();
        collectSamples();
        resetBatch();
    }

    for (;;) {
        // The time-out is the normal case and drives the sampling; a set event or a failed wait
        // both end the loop.
        if (vplat::waitForAny(m_waitHandles, pace) != vplat::WaitTimeout) {
            qWarning() << "Got close event or wait failed, going to stop performance monitor";
            break;
        }
        try {
            if (!m_initialized) {
                if (attempts >= MaxInitAttempts) {
                    qWarning() << "Retries completed, Init failed. Exiting....";
                    break;
                }
                ++attempts;
                if (!initializeHelper())
                    continue;
            }
            refreshIfAsked();
            collectSamples();
            savePerfCountersHelper();
            // Counted only after the records are saved: a tick that throws earlier adds nothing,
            // and a later one fills its place in the batch.
            if (++samplesTaken == m_samplesPerReport) {
                // The maps are passed by value and implicitly shared, so the reset that follows
                // does not empty what a receiver got.
                Q_EMIT tsPerfCountersAvailable(m_timestampedSessionPerfData, m_timestampedSessionRemoteFxData);
                resetBatch();
                samplesTaken = 0;
            }
        } catch (const std::exception &) {
            qWarning() << " Exception thrown";
        }
    }
    unInitialize();
}
