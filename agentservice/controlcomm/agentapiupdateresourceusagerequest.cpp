/*
 * Forms the usage report from a single getResourceUsageData() call, which fills the latest loads
 * and both sample series. The loads go as numbers; the samples follow as arrays only when
 * setSamplesFlag() asked for them before formRequest().
 */
#include "controlcomm/agentapiupdateresourceusagerequest.h"

#include "baseagentmodule/agentmodule.h"
#include "o1log.h"
#include "workflow/o1controljsoncallback.h"

#include <QJsonArray>

namespace {

// A load as the server takes it: a 32-bit decimal number, 0 when there is none.
int loadOf(const ResourceUsageMap &report, const QString &key)
{
    bool ok = false;
    // A missing key yields an empty text, which fails to parse just as "87.5" does, and both give
    // 0; "87" gives 87.
    const int load = report.value(key).toInt(&ok, 10);
    return ok ? load : 0;
}

// One object per sample in ascending time order; the load as decimal text.
QJsonArray samplesOf(const TimestampedResourceUsageSamples &samples, const QString &loadKey)
{
    QJsonArray array;
    for (auto it = samples.cbegin(); it != samples.cend(); ++it) {
        // A sample's load is text, such as "42", although the body's own "cpuLoad" and
        // "memoryLoad" are numbers under the same names.
        array.append(QJsonObject{{loadKey, QString::number(it.value())},
                                 {QStringLiteral("timeStamp"), it.key()}});
    }
    return array;
}

}  // namespace

AgentAPIUpdateResourceUsageRequest::AgentAPIUpdateResourceUsageRequest(AgentModule *agentModule)
    : m_apiName(QStringLiteral("AgentAPIUpdateResourceUsage")), m_agentModule(agentModule)
{
}

QJsonObject AgentAPIUpdateResourceUsageRequest::formRequest()
{
    QJsonObject body = createAgentAPIJson(m_apiName);
    ResourceUsageMap report;
    TimestampedResourceUsageSamples memorySamples;
    TimestampedResourceUsageSamples cpuSamples;
    m_agentModule->getResourceUsageData(report, memorySamples, cpuSamples);
    logDebug(0) << "Got Resource Usage data.";

    body.insert(QStringLiteral("vmRegKey"), m_agentModule->vmRegKey());
    body.insert(QStringLiteral("memoryLoad"), loadOf(report, QStringLiteral("MEMORY_LOAD")));
    body.insert(QStringLiteral("cpuLoad"), loadOf(report, QStringLiteral("CPU_LOAD")));
    // Without the flag both keys are absent. With it, a series that has no samples goes as an
    // empty array, so the two cases can be told apart.
    if (m_withSamples) {
        logDebug(0) << "CPU samples : " << cpuSamples;
        body.insert(QStringLiteral("cpuSamples"), samplesOf(cpuSamples, QStringLiteral("cpuLoad")));
        logDebug(0) << "Memory samples : " << memorySamples;
        body.insert(QStringLiteral("memorySamples"), samplesOf(memorySamples, QStringLiteral("memoryLoad")));
    }
    return body;
}
