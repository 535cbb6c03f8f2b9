// AgentModule: the service endpoints the control server hands out and the data
// collections they carry.
#include "baseagentmodule/agentmodule.h"
#include "baseagentmodule/agentmodule_p.h"

#include "datacollection/datacollection.h"
#include "datacollection/diagnostictracesmanager.h"
#include "maintenancemgr/o1maintenancemanager.h"
#include "o1log.h"
#include "o1loggableurl.h"
#include "workflow/o1workflowcontrol.h"

#include "vplat/timescale.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtDebug>

// Takes the server's list of endpoints, keeps the https ones in m_serviceEndpoints, and on the
// first reply sets the rest of the start going: the diagnostic traces collection, then the
// start-up script or monitoring. Later replies refresh the URLs and nothing else. Each send of a
// collection comes back as an acknowledgement or a failure, which stops or starts the retry timers
// and marks the collection accordingly. The URL look-ups at the end read the same map and answer
// with an empty text while it holds nothing suitable.
void AgentModule::onUpdateServiceEndpoints(QString resp)
{
    logDebug(0) << "AgentModule::onUpdateServiceEndpoints";
    static const QStringList keys{kPerfData,
                                  QStringLiteral("sessionData"),
                                  QStringLiteral("rusageData"),
                                  QStringLiteral("gpuData"),
                                  QStringLiteral("patchesData"),
                                  QStringLiteral("connectionData"),
                                  kGenericData};
    // Text that is not valid JSON gives an empty object and so an undefined value here: no
    // endpoint changes, yet the first-reply work below still runs.
    const QJsonValue endpoints =
        QJsonDocument::fromJson(resp.toUtf8()).object().value(QStringLiteral("service-endpoints"));
    if (!endpoints.isUndefined() && !endpoints.isNull()) {
        const QJsonArray list = endpoints.toArray();
        for (const QJsonValue &element : list) {
            const QJsonObject endpoint = element.toObject();
            // Each element names one endpoint: the first key it holds, in the fixed order.
            for (const QString &key : keys) {
                const QJsonValue url = endpoint.value(key);
                if (url.isUndefined() || url.isNull())
                    continue;
                const QString text = url.toString();
                // Reports carry the machine's data: they go over TLS or not at all.
                if (!text.isEmpty() && QUrl(text).scheme() != QLatin1String("https")) {
                    qWarning() << "Service endpoint URL for " << key << " is not an https URL, ignored: "
                               << o1LoggableUrl(text);
                    // Leaves the whole element, not just this key: a later key in it is not tried,
                    // and a URL stored earlier stays in force.
                    break;
                }
                m_serviceEndpoints.insert(key, text);
                logDebug(0) << "Service endpoint URL for " << key << " : " << o1LoggableUrl(text);
                break;
            }
        }
    }
    // What follows creates objects and starts scripts, which must happen once; a repeated reply
    // ends here with its URLs already stored.
    if (m_serviceEndpointsReceived)
        return;

    auto *traces = new DiagnosticTracesManager(this, kDiagnosticTrace, QStringLiteral("1.0"), DiagnosticTraceFlushMs,
                                               this);
    // The insert below would overwrite the old pointer without freeing it. With no entry, value()
    // gives null and the delete does nothing.
    delete m_dataCollections.value(kDiagnosticTrace);
    m_dataCollections.insert(kDiagnosticTrace, traces);
    if (m_workFlowControl)
        connect(traces, &DataCollection::dataAvailable, m_workFlowControl, &O1WorkFlowControl::onReportDataCollection,
                Qt::QueuedConnection);
    if (m_maintenanceManager) {
        connect(m_maintenanceManager, &O1MaintenanceManager::serviceMaintenanceRestart, traces,
                &DiagnosticTracesManager::onServiceMaintenanceRestart, Qt::QueuedConnection);
        connect(m_maintenanceManager, &O1MaintenanceManager::agentAutoUpgrade, traces,
                &DiagnosticTracesManager::onServiceMaintenanceRestart, Qt::QueuedConnection);
    }
    connect(this, &AgentModule::handleDiagnosticTraceFailure, traces,
            &DiagnosticTracesManager::onHandleDiagnosticTraceFailure, Qt::QueuedConnection);
    // Comes after the links above, so that nothing the collection emits from here on misses its
    // receiver.
    traces->initialize();

    initVLStartUpScriptManager();
    // Three ways on. An ordinary start runs the start-up script. A restart with a supported custom
    // script that failed before tries that script, and if it starts, monitoring is not started
    // here. Any other restart goes straight to monitoring, unless it already runs.
    if (!m_autoRestart) {
        startVLStartUpScript();
    } else if (!(isCustomStartupScriptSupported() && m_customStartupScriptPreviouslyFailed
                 && startVLCustomStartupScript())) {
        // After a restart the custom script runs again only after a failed run, which the
        // condition above has dealt with.
        if (!m_monitoringStarted)
            onVMStartMonitoring();
    }
    m_serviceEndpointsReceived = true;
}

// An acknowledgement for a type with no collection is dropped before any timer is touched.
void AgentModule::onHandleResponseForDataCollection(QString payLoadType, int frequency)
{
    DataCollection *collection = m_dataCollections.value(payLoadType);
    if (!collection)
        return;
    if (payLoadType == QLatin1String("systemInfo")) {
        logDebug(0) << "stopping systeminfo retry timer";
        m_systemInfoRetryTimer.stop();
    } else if (payLoadType == QLatin1String("velmoraPolicy")) {
        logDebug(0) << "Stopping retry timer for velomraPolicyInfo";
        m_velmoraPolicyRetryTimer.stop();
    }
    collection->setLastSendAcknowledged(true);
    // The collection's API argument is rebuilt only when checkAndUpdateFrequency returns true for
    // the server's frequency.
    if (collection->checkAndUpdateFrequency(frequency))
        collection->updateApiFrequencyArgument();
}

// Two types are retried by timer, and a failed diagnostic trace goes back to its manager with the
// payload. Other types are just marked as not acknowledged.
void AgentModule::onDataCollectionSentFailed(QString payLoadType, QJsonObject payLoad)
{
    qWarning() << "Data collection sent failed for: " << payLoadType;
    DataCollection *collection = m_dataCollections.value(payLoadType);
    if (!collection)
        return;
    collection->setLastSendAcknowledged(false);
    if (payLoadType == QLatin1String("systemInfo")) {
        logDebug(0) << "Starting retry timer for systeminfo";
        m_systemInfoRetryTimer.start(vplat::scaledMs(DataCollectionRetryMs));
    } else if (payLoadType == QLatin1String("velmoraPolicy")) {
        logDebug(0) << "Starting retry timer for velomraPolicyInfo";
        m_velmoraPolicyRetryTimer.start(vplat::scaledMs(DataCollectionRetryMs));
    } else if (payLoadType == kDiagnosticTrace) {
        Q_EMIT handleDiagnosticTraceFailure(payLoad);
    }
}

void AgentModule::collectSystemInfo()
{
    logDebug(0) << "AgentModule::collectSystemInfo";
    // A call that arrives while one is under way only leaves a note, and the running loop makes
    // one more pass. Three such calls during one pass still cost a single extra pass.
    if (m_collectingSystemInfo) {
        m_collectSystemInfoAgain = true;
        return;
    }
    m_collectingSystemInfo = true;
    do {
        // Cleared before the payload is built, not after, or a request made during the build would
        // be lost.
        m_collectSystemInfoAgain = false;
        QJsonObject payload;
        constructSystemInfoPayload(payload);
        // A look-up that adds no empty entry: the map holds only collections.
        DataCollection *collection = m_dataCollections.value(QStringLiteral("systemInfo"));
        if (collection) {
            collection->setPayload(payload);
            collection->collectDataWithThread();
        }
    } while (m_collectSystemInfoAgain);
    m_collectingSystemInfo = false;
}

QString AgentModule::serviceEndpoint(const QString &dataType) const
{
    return m_serviceEndpoints.value(dataType);
}

QString AgentModule::getServiceEndpointURL(const QString &dataType) const
{
    if (dataType.isEmpty())
        return QString();
    const QString generic = m_serviceEndpoints.value(kGenericData);
    if (!generic.isEmpty())
        return generic + dataType;
    const QString perf = m_serviceEndpoints.value(kPerfData);
    if (perf.isEmpty())
        return QString();
    const qsizetype at = perf.indexOf(kVersionSegment);
    if (at < 0)
        return perf;
    return perf.left(at) + QStringLiteral("/v1/dataType/") + dataType;
}
