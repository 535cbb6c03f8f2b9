// VMAgentModule: the data collections of the virtual desktop and their start after the
// first session scan.
#include "vmagentmodule.h"

#include "datacollection/datacollection.h"
#include "o1log.h"
#include "workflow/o1workflowcontrol.h"

#include <QtDebug>

namespace {

// In milliseconds: 300000 is five minutes, 330000 five and a half, 1200000 twenty, and the 120000
// step two.
constexpr quint32 DiskPerfIntervalMs = 300000;
constexpr quint32 ProcessDiskIntervalMs = 330000;
constexpr quint32 MonitoringSettingsIntervalMs = 1200000;
constexpr quint32 MonitoringSettingsStepMs = 120000;
constexpr quint32 ProcessDataIntervalMs = 300000;

}  // namespace

// startDataCollection ends with a blocking collectSystemInfo, so registry monitoring begins only
// after that call returns.
void VMAgentModule::performPostSessionUpdateMonitoring()
{
    logDebug(0) << "VMAgentModule::performPostSessionUpdateMonitoring";
    // A stop that came first leaves nothing to start.
    if (!isMonitoringStarted() || !m_workFlowControl)
        return;
    registerWatchDog();
    if (!m_multiUserHost)
        startPowerSchemesSettingsMonitor();
    startDataCollection();
    startRegistryMonitoring();
}

void VMAgentModule::startDataCollection()
{
    O1WorkFlowControl *workflow = m_workFlowControl;
    // UniqueConnection keeps a second start from linking the same pair twice, which would run the
    // slot twice for one signal. It needs member function pointers and does not work with lambdas.
    const auto queued = Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection);
    connect(workflow, &O1WorkFlowControl::handleResponseForDataCollection, this,
            &AgentModule::onHandleResponseForDataCollection, queued);
    connect(workflow, &O1WorkFlowControl::dataCollectionSentFailed, this, &AgentModule::onDataCollectionSentFailed,
            queued);

    // Enters a collection under its type, in place of one of an earlier start.
    const auto enter = [this, workflow, queued](DataCollection *collection) {
        // The old pointer is read before insert overwrites it. For a new type value() gives null
        // and the delete does nothing; otherwise the delete also drops the old collection's
        // connections.
        DataCollection *previous = m_dataCollections.value(collection->payloadType());
        m_dataCollections.insert(collection->payloadType(), collection);
        delete previous;
        connect(collection, &DataCollection::dataAvailable, workflow, &O1WorkFlowControl::onReportDataCollection,
                queued);
    };

    // Interval 0 and no start(): unlike the others, this one is left to collectSystemInfo, which
    // runs on request, on a retry and at the end of this method.
    auto *systemInfo = new DataCollection(this, QStringLiteral("systemInfo"), QStringLiteral("1.5"), 0, this);
    QStringList systemInfoArguments;
    // The GCP link wins if both are set. With only the AWS link on a multi-user host the arguments
    // are -Cloud AWS -IsMultiUserOS True; with no link on a single-user host nothing is appended.
    if (!m_gcpVmSelfLink.isEmpty())
        systemInfoArguments << QStringLiteral("-Cloud") << QStringLiteral("GCP");
    else if (!m_awsVmSelfLink.isEmpty())
        systemInfoArguments << QStringLiteral("-Cloud") << QStringLiteral("AWS");
    if (m_multiUserHost)
        systemInfoArguments << QStringLiteral("-IsMultiUserOS") << QStringLiteral("True");
    if (!systemInfoArguments.isEmpty())
        systemInfo->appendScriptArguments(systemInfoArguments);
    enter(systemInfo);

    connect(workflow, &O1WorkFlowControl::sendSystemInfoDataToDCS, this, &AgentModule::collectSystemInfo, queued);
    m_systemInfoRetryTimer.setSingleShot(true);
    connect(&m_systemInfoRetryTimer, &QTimer::timeout, this, &AgentModule::collectSystemInfo, queued);

    auto *diskPerf = new DataCollection(this, QStringLiteral("diskPerfData"), QStringLiteral("1.0"), DiskPerfIntervalMs,
                                        this);
    enter(diskPerf);
    diskPerf->start(QThread::InheritPriority);

    // A multi-user host gets processData further down instead, so one of the two runs, not both.
    if (!m_multiUserHost) {
        auto *processDisk = new DataCollection(this, QStringLiteral("processDiskData"), QStringLiteral("1.1"),
                                               ProcessDiskIntervalMs, this);
        enter(processDisk);
        processDisk->start(QThread::InheritPriority);
    }

    auto *settings = new DataCollection(this, QStringLiteral("monitoringSettings"), QStringLiteral("1.0"),
                                        MonitoringSettingsIntervalMs, this);
    enter(settings);
    // Set before start() so that the thread finds the step in place; ten steps of 120000 make up
    // the interval of 1200000.
    settings->setSubIntervalMs(MonitoringSettingsStepMs);
    settings->start(QThread::InheritPriority);

    if (m_multiUserHost) {
        auto *processData = new DataCollection(this, QStringLiteral("processData"), QStringLiteral("1.2"),
                                               ProcessDataIntervalMs, this);
        enter(processData);
        // Appended before start() for the same reason. The 300 equals ProcessDataIntervalMs / 1000
        // but is written out by itself, so a change of the constant does not reach it.
        processData->appendScriptArguments({QStringLiteral("-IsMultiUserOS"), QStringLiteral("True"),
                                            QStringLiteral("-apiFrequency"), QStringLiteral("300")});
        processData->start(QThread::InheritPriority);
    }
    // Last, once every collection is made and linked: the report blocks on its queries.
    collectSystemInfo();
}
