// VMAgentModule: what the virtual desktop adds to the system information, the reboot
// status it watches, and the display-protocol plugin it reports.
#include "vmagentmodule.h"

#include "o1log.h"
#include "registrymonitor/registrymonitor.h"
#include "util/o1util.h"

#include "vplat/registrysettings.h"

#include <QtDebug>

namespace {

// Caps how many status changes are reported: once ten have been counted, performChecksAndSendAPI
// returns early even for a new status, so a status that keeps flipping cannot cause endless
// reports.
constexpr int MaxRebootStatusReports = 10;
const QString kBrtlPluginDisplayName = QStringLiteral("Velmora Media Extension");

}  // namespace

void VMAgentModule::constructSystemInfoPayload(QJsonObject &payload)
{
    logDebug(0) << "VMAgentModule::constructSystemInfoPayload";
    AgentModule::constructSystemInfoPayload(payload);

    // Both keys start as empty strings, so the payload keeps its shape when there is no monitor or
    // it counts no GPU.
    QJsonObject gpuDetails{{QStringLiteral("gpuDriverVersion"), QString()},
                           {QStringLiteral("gpuProductName"), QString()}};
    if (m_gpuPerfMonitor && m_gpuPerfMonitor->getGPUCount() > 0) {
        gpuDetails.insert(QStringLiteral("gpuDriverVersion"), m_gpuPerfMonitor->getGPUDriverVersion());
        gpuDetails.insert(QStringLiteral("gpuProductName"), m_gpuPerfMonitor->getGPUProductName());
    }
    payload.insert(QStringLiteral("gpuDetails"), gpuDetails);

    // QJsonObject::value returns a copy, so the object is taken out, extended and put back;
    // whatever osConfig already held is kept, and a missing one starts empty.
    QJsonObject osConfig = payload.value(QStringLiteral("osConfig")).toObject();
    osConfig.insert(QStringLiteral("rebootStatus"), getRebootPendingStatus());
    payload.insert(QStringLiteral("osConfig"), osConfig);

    // The lookup leaves both strings untouched when the plugin is not installed, and version then
    // goes out empty. The install location is read but not sent.
    QString version;
    QString installLocation;
    getInstalledBRTLPluginInfo(version, installLocation);
    payload.insert(QStringLiteral("mediaExtensionInfo"), QJsonObject{{QStringLiteral("version"), version}});
}

void VMAgentModule::performChecksAndSendAPI()
{
    const QString status = getRebootPendingStatus();
    if (m_rebootStatusChangeCount >= MaxRebootStatusReports || status == m_lastRebootStatus)
        return;
    ++m_rebootStatusChangeCount;
    logDebug(0) << "detected change in reboot status....will report systemInfo.....reboot Status Count: "
                << m_rebootStatusChangeCount;
    // The new status is counted and remembered even when systemInfo collection is off, so the same
    // value is not picked up again on the next registry change.
    m_lastRebootStatus = status;
    m_lastUpdateReason = QStringLiteral("REBOOT_STATUS_CHANGE");
    if (m_dataCollections.value(QStringLiteral("systemInfo")))
        collectSystemInfo();
}

void VMAgentModule::startRegistryMonitoring()
{
    logDebug(0) << "VMAgentModule::startRegistryMonitoring";
    // Ends a monitor left from an earlier start, so a repeated call does not leave two threads
    // signalling the same slot.
    stopRegistryMonitoring();
    m_registryMonitor = new RegistryMonitor(
        this, {QStringLiteral("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\WindowsUpdate\\Auto Update"),
               QStringLiteral("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Component Based Servicing")});
    // Queued delivery runs the check from this object's event loop instead of inside the monitor's
    // emit.
    connect(m_registryMonitor, &RegistryMonitor::registryChangeDetected, this,
            &VMAgentModule::performChecksAndSendAPI, Qt::QueuedConnection);
    m_registryMonitor->start(QThread::InheritPriority);
}

void VMAgentModule::stopRegistryMonitoring()
{
    if (!m_registryMonitor)
        return;
    logDebug(0) << "Stopping registry monitor thread";
    // The signal is cut first, so a change seen while the thread is stopping queues no further
    // check.
    disconnect(m_registryMonitor, &RegistryMonitor::registryChangeDetected, this,
               &VMAgentModule::performChecksAndSendAPI);
    m_registryMonitor->stop();
    delete m_registryMonitor;
    m_registryMonitor = nullptr;
    logDebug(0) << "Stopped registry monitor thread";
}

void VMAgentModule::getInstalledBRTLPluginInfo(QString &version, QString &installLocation)
{
    logDebug(0) << "VMAgentModule::getInstalledBRTLPluginInfo";
    const vplat::RegistrySettings uninstall(
        QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall"));
    // Every matching entry is read: with several, the last one in the listing's order holds.
    for (const QString &valuePath : uninstall.allKeys()) {
        if (!valuePath.contains(QLatin1String("DisplayName"))
            || uninstall.value(valuePath).toString() != kBrtlPluginDisplayName)
            continue;
        // Keeps the slash: "abc/DisplayName" yields "abc/", to which the sibling value names are
        // appended.
        const QString entry = valuePath.left(valuePath.lastIndexOf(QLatin1Char('/')) + 1);
        // An entry without this value leaves the string as it was, whether from the caller or an
        // earlier match.
        if (uninstall.contains(entry + QStringLiteral("DisplayVersion")))
            version = uninstall.value(entry + QStringLiteral("DisplayVersion")).toString();
        if (uninstall.contains(entry + QStringLiteral("InstallLocation")))
            installLocation = uninstall.value(entry + QStringLiteral("InstallLocation")).toString();
        logDebug(0) << "BRTL info from registry, version : " << version << ", install location: "
                    << installLocation;
    }
}
