#pragma once

#include "hiperfinstancecollector.h"
#include "sessionremotefxdata.h"

// The remote-display network counters of every connection, through a high-performance
// enumerator, kept by instance name as TSSessionsPerfCollector keeps the sessions. A host
// without such connections has no instances: each sample then adds the class, finds none
// and takes it out of the refresher again.
class TSSessionsRemoteFxCollector : public HiPerfInstanceCollector<SessionRemoteFxData> {
public:
    TSSessionsRemoteFxCollector();
    ~TSSessionsRemoteFxCollector() override;

    bool initialize() override;

protected:
    QList<QPair<QString, qint32 *>> handles() override;
    SessionRemoteFxData readInstance(const vplat::WmiObjectAccess &object) override;

private:
    qint32 m_nameHandle = 0;
    qint32 m_currentTCPRTTHandle = 0;
    qint32 m_currentUDPRTTHandle = 0;
    qint32 m_currentTCPBandwidthHandle = 0;
    qint32 m_currentUDPBandwidthHandle = 0;
    qint32 m_totalReceivedRateHandle = 0;
    qint32 m_totalSentRateHandle = 0;
    qint32 m_tcpReceivedRateHandle = 0;
    qint32 m_tcpSentRateHandle = 0;
    qint32 m_udpReceivedRateHandle = 0;
    qint32 m_udpSentRateHandle = 0;
    qint32 m_lossRateHandle = 0;
    qint32 m_retransmissionRateHandle = 0;
};
