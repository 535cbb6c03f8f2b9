/*
 * Collects what the machine can tell about itself into the base update body: settings, graphics
 * hardware, the remote-desktop certificate, the reboot state and the reason for the update. Each
 * source is asked while the body is being built, on the calling thread. The graphics and
 * certificate keys are left out when their source has nothing to give, so a receiver has to cope
 * with their absence.
 */
#include "controlcomm/vmagentapiupdateinformationrequest.h"

#include "baseagentmodule/agentmodule.h"
#include "controlcomm/vmagentapibodyvalues.h"
#include "o1certs.h"
#include "o1log.h"
#include "resourceusage/gpuperfmonitor.h"
#include "tscertificatecollector.h"
#include "util/o1util.h"
#include "vmagentmodule.h"

#include "vplat/com.h"

namespace {

const QString kRemoteDesktopStore = QStringLiteral("Remote Desktop");

}  // namespace

VMAgentAPIUpdateInformationRequest::VMAgentAPIUpdateInformationRequest(AgentModule *agentModule)
    : AgentAPIUpdateInformationRequest(agentModule)
{
}

QJsonObject VMAgentAPIUpdateInformationRequest::formRequest()
{
    logDebug(0) << "VMAgentAPIUpdateInformationRequest::formRequest";
    QJsonObject body = AgentAPIUpdateInformationRequest::formRequest();
    body.insert(QStringLiteral("localMachineSettings"), localMachineSettings());

    auto *vmModule = qobject_cast<VMAgentModule *>(m_agentModule);

    // The monitor exists once monitoring has started; its facts are published under its lock.
    GPUPerfMonitor *gpuMonitor = vmModule ? vmModule->gpuPerfMonitor() : nullptr;
    // Without a monitor the count is 0, so a count above 0 also proves the pointer is set for the
    // calls below.
    const int gpuCount = gpuMonitor ? gpuMonitor->getGPUCount() : 0;
    if (gpuCount > 0) {
        body.insert(QStringLiteral("gpuCount"), gpuCount);
        body.insert(QStringLiteral("gpuProductName"), gpuMonitor->getGPUProductName());
        body.insert(QStringLiteral("gpuDriverVersion"), gpuMonitor->getGPUDriverVersion());
    }

    QString certificateName;
    QString thumbprint;
    QString hashType;
    QString thumbprintSHA256;
    // The collector reads through WMI on this thread and leaves COM to its caller; a
    // thread already in the other apartment model keeps it, and WMI works there too.
    vplat::comInitialize(vplat::ComModel::ApartmentThreaded);
    TSCertificateCollector collector;
    // A failed read leaves out every certificate key and the rest of the body is still built.
    if (collector.readRDPCertificate(certificateName, thumbprint, hashType, thumbprintSHA256)) {
        body.insert(QStringLiteral("certName"), certificateName);
        body.insert(QStringLiteral("certThumbPrint"), thumbprint);
        body.insert(QStringLiteral("certType"), hashType);
        if (!thumbprintSHA256.isEmpty())
            body.insert(QStringLiteral("certThumbPrintSHA256"), thumbprintSHA256);
        QString certificateBase64;
        // The thumbprint just read is the key for this lookup, so it has to follow the read. If it
        // fails, the name and thumbprints are sent without the content.
        if (getCertificateFromStore(thumbprint, kRemoteDesktopStore, certificateBase64))
            body.insert(QStringLiteral("certContentBase64"), certificateBase64);
    }

    body.insert(QStringLiteral("rebootStatus"), getRebootPendingStatus());

    body.insert(QStringLiteral("updateVmInfoReason"), m_agentModule->lastUpdateReason());
    return body;
}
