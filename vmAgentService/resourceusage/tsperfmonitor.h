#pragma once

#include "sessionperfdata.h"
#include "sessionremotefxdata.h"
#include "tssessionsperfcollector.h"
#include "tssessionsremotefxcollector.h"

#include "vplat/wait.h"

#include <QList>
#include <QMap>
#include <QMetaType>
#include <QString>
#include <QThread>

#include <atomic>

// One batch of session counters: sample time (UTC milliseconds since the epoch) to the
// records of that sample by performance-counter instance name.
using TimestampedSessionPerfData = QMap<qint64, QMap<QString, SessionPerfData>>;
using TimestampedSessionRemoteFxData = QMap<qint64, QMap<QString, SessionRemoteFxData>>;

// The session counters thread. On its own thread, with COM initialised, it sets its two
// collectors up (30 attempts, one per pace), samples both at its pace under one timestamp
// and hands both batches together to the module every samplesPerReport samples, until
// the agent goes down or stop() ends it. A session change asks for a refresh of both
// collectors, which the thread makes before its next sample.
class TSPerfMonitor : public QThread {
    Q_OBJECT

public:
    explicit TSPerfMonitor(QObject *parent = nullptr);
    ~TSPerfMonitor() override;

    // reportInterval: milliseconds per batch; the sampling pace is reportInterval /
    // samplesPerReport. false for a batch of no samples.
    bool initialize(quint32 reportInterval, quint32 samplesPerReport);
    // Ends the thread and waits for it.
    bool stop();

    static constexpr int MaxInitAttempts = 30;

    bool isInitialized() const { return m_initialized.load(); }

Q_SIGNALS:
    void tsPerfCountersAvailable(TimestampedSessionPerfData timestampedSessionPerfData,
                                 TimestampedSessionRemoteFxData timestampedSessionRemoteFxData);

public Q_SLOTS:
    void onUpdatedVMSessions();

protected:
    void run() override;

private:
    bool initializeHelper();
    bool collectSamples();
    bool savePerfCountersHelper();
    void unInitialize();
    void resetBatch();
    // The refresh a session change asked for, on this thread.
    void refreshIfAsked();

    TSSessionsPerfCollector m_sessionPerfCollector;
    TSSessionsRemoteFxCollector m_sessionsRemoteFxCollector;
    std::atomic<bool> m_initialized{false};
    std::atomic<bool> m_refreshAsked{false};
    quint32 m_reportInterval = 150000;
    quint32 m_samplesPerReport = 5;
    TimestampedSessionPerfData m_timestampedSessionPerfData;
    TimestampedSessionRemoteFxData m_timestampedSessionRemoteFxData;
    vplat::Event m_stopEvent;
    QList<vplat::WaitHandle> m_waitHandles;
};
