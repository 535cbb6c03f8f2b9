/*
 * Gathers session, performance, GPU, logon, process, application, audit and connection data and
 * posts each as a JSON report. A typical report method gets the module through vmModule, stops if
 * there is none, builds a body that starts with the envelope and a registration key, and hands it
 * with a reply handler to postJsonRequest. Session and process records belong to this code once
 * fetched and are released before the post. The helpers that map counter instance names to session
 * ids serve both findSessionID and the session counter report. The create methods choose the
 * request classes for registration and updates.
 */
#include "workflow/vmworkflowcontrol.h"

#include "controlcomm/vmagentapiregistermigratedvmwithtokenrequest.h"
#include "controlcomm/vmagentapiregistertemplaterequest.h"
#include "controlcomm/vmagentapiregistertemplatewithtokenrequest.h"
#include "controlcomm/vmagentapiregistervmrequest.h"
#include "controlcomm/vmagentapiregistervmwithtokenrequest.h"
#include "controlcomm/vmagentapiupdateinformationrequest.h"
#include "controlcomm/vmagentapiupdatetemplateinforequest.h"
#include "o1log.h"
#include "powersavingmanager/powersavingmanager.h"
#include "rdsessions/o1processinfo.h"
#include "rdsessions/o1sessioninfo.h"
#include "workflow/o1updateapplicationslist.h"
#include "workflow/o1updategpuperfcounters.h"
#include "workflow/o1updatelogonanalysis.h"
#include "workflow/o1updateprocessdetails.h"
#include "workflow/o1updatesessioninfo.h"
#include "workflow/o1updatesessionperfcounters.h"
#include "workflow/o1updateuserevent.h"
#include "workflow/o1vlconnectionmanager.h"
#include "workflow/o1vmagentutils.h"

#include "vplat/errors.h"
#include "vplat/files.h"
#include "vplat/host.h"
#include "vplat/userfile.h"

#include <QByteArray>
#include <QDateTime>
#include <QDebug>
#include <QList>
#include <QTextStream>

VMWorkFlowControl::VMWorkFlowControl(QObject *parent)
    : O1WorkFlowControl(parent)
{
}

VMWorkFlowControl::~VMWorkFlowControl()
{
    qWarning() << "VMWorkFlowControl::~VMWorkFlowControl";
}

// This and the six factories after it only choose the virtual-desktop request class; the module is
// handed on without a check.
IAgentAPIRequest *VMWorkFlowControl::createRegisterTemplateRequest(AgentModule *module)
{
    return new VMAgentAPIRegisterTemplateRequest(module);
}

IAgentAPIRequest *VMWorkFlowControl::createRegisterTemplateWithTokenRequest(AgentModule *module)
{
    return new VMAgentAPIRegisterTemplateWithTokenRequest(module);
}

IAgentAPIRequest *VMWorkFlowControl::createRegisterVMRequest(AgentModule *module)
{
    return new VMAgentAPIRegisterVMRequest(module);
}

IAgentAPIRequest *VMWorkFlowControl::createRegisterVMWithTokenRequest(AgentModule *module)
{
    return new VMAgentAPIRegisterVMWithTokenRequest(module);
}

IAgentAPIRequest *VMWorkFlowControl::createRegisterMigratedVMWithTokenRequest(AgentModule *module)
{
    return new VMAgentAPIRegisterMigratedVMWithTokenRequest(module);
}

IAgentAPIRequest *VMWorkFlowControl::createUpdateInformationRequest(AgentModule *module)
{
    return new VMAgentAPIUpdateInformationRequest(module);
}

IAgentAPIRequest *VMWorkFlowControl::createUpdateTemplateInfoRequest(AgentModule *module)
{
    return new VMAgentAPIUpdateTemplateInfoRequest(module);
}

// Gives null when no module is set or it is of another class; callers test the result before using
// it.
VMAgentModule *VMWorkFlowControl::vmModule() const
{
    return qobject_cast<VMAgentModule *>(m_agentModule);
}

namespace {

// Far above any audit file the product writes: a larger one is left unread.
constexpr qint64 kMaxAuditFileBytes = 1024 * 1024;

const QString kActive = QStringLiteral("ACTIVE");

// The records of a session or process list belong to the caller, who releases them once read.
template <typename Record>
void releaseRecords(QList<Record *> &records)
{
    // deleteLater frees a record only when control returns to the event loop, and clearing the
    // list keeps the pointers from being used or released twice.
    for (Record *record : std::as_const(records))
        record->deleteLater();
    records.clear();
}

// The fields common to file transfers and session actions; the caller adds detailedEvent. The time
// is in milliseconds since the epoch, UTC.
QJsonObject auditEvent(qint64 tsUTC)
{
    return QJsonObject{{QStringLiteral("eventType"), QStringLiteral("audit")},
                       {QStringLiteral("tsUTC"), tsUTC}};
}

// One line of an audit file: the kind of transfer and the file's path as the line has it.
bool parseAuditLine(const QString &line, QString &detailedEvent, QString &filePath)
{
    // Download is tested first, so a line with both words counts as a download. A line with
    // neither is no transfer and is skipped by the caller.
    if (line.contains(QLatin1String("Download")))
        detailedEvent = QStringLiteral("filedownload");
    else if (line.contains(QLatin1String("Upload")))
        detailedEvent = QStringLiteral("fileupload");
    else
        return false;
    static const QString marker = QStringLiteral("fileName\": ");
    // In {"fileName": "C:\\a.txt"} the marker is found at 2 and is 11 characters long, so start is
    // 14, the C. The end is the next quote, and the result is C:\\a.txt with both backslashes.
    const qsizetype at = line.indexOf(marker);
    if (at < 0)
        return false;
    // Past the opening quote of the value; the path is copied as written, escapes included.
    const qsizetype start = at + marker.size() + 1;
    const qsizetype end = line.indexOf(QLatin1Char('"'), start);
    // A value with no closing quote runs to the end of the line: a length of -1 makes mid take the
    // rest.
    filePath = line.mid(start, end < 0 ? -1 : end - start);
    return true;
}

// Counters travel as decimal text, which keeps all 64 bits; a JSON number read as a double is
// exact only up to 2^53.
QString counter(quint64 value)
{
    return QString::number(value);
}

QJsonObject sessionSystemCounters(const QString &sessionID, const SessionPerfData &data)
{
    return QJsonObject{{QStringLiteral("sessionID"), sessionID},
                       {QStringLiteral("handleCount"), counter(data.handleCount)},
                       {QStringLiteral("pageFileBytes"), counter(data.pageFileBytes)},
                       {QStringLiteral("percentProcessorTime"), counter(data.percentProcessorTime)},
                       {QStringLiteral("percentUserTime"), counter(data.percentUserTime)},
                       {QStringLiteral("threadCount"), counter(data.threadCount)}};
}

// The "current" bandwidths sent are sums of the received and sent rates; the "available" ones come
// from the bandwidth fields. With TCP rates of 300 and 200, currentTCPBandwidth is "500". If both
// UDP rates are 0 but the UDP round-trip time is 12, the connection still counts as UDP and
// currentTCPRTT is "0".
QJsonObject remoteFxCounters(const QString &sessionID, const SessionRemoteFxData &data)
{
    // Sums in 64 bits: two 32-bit rates may add up beyond 32 bits.
    const quint64 tcpRate = quint64(data.tcpReceivedRate) + data.tcpSentRate;
    const quint64 udpRate = quint64(data.udpReceivedRate) + data.udpSentRate;
    // While the connection runs over UDP the TCP round-trip time is stale.
    const bool overUdp = udpRate != 0 || data.currentUDPRTT != 0;
    return QJsonObject{{QStringLiteral("sessionID"), sessionID},
                       {QStringLiteral("currentTCPRTT"), overUdp ? QStringLiteral("0") : counter(data.currentTCPRTT)},
                       {QStringLiteral("currentUDPRTT"), counter(data.currentUDPRTT)},
                       {QStringLiteral("availableTCPBandwidth"), counter(data.currentTCPBandwidth)},
                       {QStringLiteral("currentTCPBandwidth"), counter(tcpRate)},
                       {QStringLiteral("availableUDPBandwidth"), counter(data.currentUDPBandwidth)},
                       {QStringLiteral("currentUDPBandwidth"), counter(udpRate)},
                       {QStringLiteral("totalReceivedRate"), counter(data.totalReceivedRate)},
                       {QStringLiteral("totalSentRate"), counter(data.totalSentRate)},
                       {QStringLiteral("lossRate"), counter(data.lossRate)},
                       {QStringLiteral("retransmissionRate"), counter(data.retransmissionRate)}};
}

// One object per sample time, each with the counters of the instances whose session was
// found; instances of no session (console, listener) are left out.
template <typename Record, typename Find, typename Convert>
QJsonArray counterDataSet(const QMap<qint64, QMap<QString, Record>> &batch, Find find, Convert convert,
                          bool logDiscarded)
{
    QJsonArray dataSet;
    // QMap iterates in key order, so the samples go out oldest first.
    for (auto sample = batch.cbegin(); sample != batch.cend(); ++sample) {
        QJsonArray sessionCounters;
        // The inner map's key is not used: the instance is identified by the name stored in its
        // record.
        for (const Record &data : sample.value()) {
            QString sessionID;
            if (find(data.name, sessionID))
                sessionCounters.append(convert(sessionID, data));
            else if (logDiscarded)
                qWarning() << "Discarded Perf data for Session Name: " << data.name;
        }
        // Added even when no instance matched, so a sample time is kept with an empty
        // sessionCounters list.
        dataSet.append(QJsonObject{{QStringLiteral("timeStamp"), sample.key()},
                                   {QStringLiteral("sessionCounters"), sessionCounters}});
    }
    return dataSet;
}

// A disconnected session's counter instance is named by its id, a separator and "Disc".
bool disconnectedInstanceSession(const QString &instanceName, QString &sessionID)
{
    const qsizetype disc = instanceName.lastIndexOf(QLatin1String("Disc"));
    // At least one character of id and one separator must precede "Disc". For "12 Disc" the word
    // starts at 3, and the first 2 characters give "12".
    if (disc < 2)
        return false;
    sessionID = instanceName.left(disc - 1);
    return true;
}

// The other instances are named after the session's WinStation, lower case with "#" as a
// blank: the session ids by those names (the last session of a name wins).
QHash<QString, QString> sessionsByInstanceName(const QList<O1SessionInfo *> &sessions)
{
    QHash<QString, QString> ids;
    // "RDP-Tcp#5" becomes "rdp-tcp 5", the form a lower-cased instance name takes.
    for (const O1SessionInfo *session : sessions)
        ids.insert(session->sessionName().toLower().replace(QLatin1Char('#'), QLatin1Char(' ')), session->sessionID());
    return ids;
}

bool instanceSession(const QString &instanceName, const QHash<QString, QString> &sessions, QString &sessionID)
{
    // Only the case is evened out here, since the instance name already has a blank where the
    // session name has "#".
    const auto it = sessions.constFind(instanceName.toLower());
    if (it == sessions.cend())
        return false;
    sessionID = *it;
    logDebug(0) << "Found session: " << instanceName << "ID is : " << sessionID;
    return true;
}

// The start of every report of a registered machine: the envelope and the machine's key.
QJsonObject reportBody(const VMAgentModule &module, const QString &apiType)
{
    QJsonObject body = createAgentAPIJson(apiType);
    body.insert(QStringLiteral("vmRegKey"), module.vmRegKey());
    return body;
}

QJsonObject counterType(const QString &type, const QJsonArray &dataSet)
{
    return QJsonObject{{QStringLiteral("counterType"), type}, {QStringLiteral("counterDataSet"), dataSet}};
}

}  // namespace

// Copies the names of the matching session into the outputs. Without a module or a match they stay
// as the caller passed them.
void VMWorkFlowControl::getSessionInfo(int sessionID, QString &domain, QString &user, QString &upn)
{
    VMAgentModule *module = vmModule();
    if (!module)
        return;
    QList<O1SessionInfo *> sessions = module->getRDPSessionsList();
    logDebug(0) << "Sessions count [" << sessions.size() << "]";
    for (const O1SessionInfo *session : std::as_const(sessions)) {
        if (session->sessionID().toInt(nullptr, 10) != sessionID)
            continue;
        logDebug(0) << "session details: " << session->userName() << " upn: " << session->userUPN()
                    << " domain: " << session->domainName();
        domain = session->domainName();
        user = session->userName();
        upn = session->userUPN();
        break;
    }
    // Runs after the loop in both cases: a break at the match skips the comparison of the other
    // records, not their release.
    releaseRecords(sessions);
}

// Looks up one instance by itself and fetches a session list for it unless the name already gives
// the id. onUpdateSessionPerfCounters uses the same helpers but shares one list over the whole
// report.
bool VMWorkFlowControl::findSessionID(const QString &instanceName, QString &sessionID)
{
    // Needs no session list, so it is tried first.
    if (disconnectedInstanceSession(instanceName, sessionID))
        return true;
    VMAgentModule *module = vmModule();
    if (!module)
        return false;
    QList<O1SessionInfo *> sessions = module->getRDPSessionsList();
    const bool found = instanceSession(instanceName, sessionsByInstanceName(sessions), sessionID);
    releaseRecords(sessions);
    return found;
}

// Builds one entry per session in two lists, joins them and posts the result. The update reason
// decides only whether connection ids are added and their update times signalled.
void VMWorkFlowControl::onUpdateVMSessionsToControl(SessionUpdateReason updateReason)
{
    logDebug(0) << "Got send update VM sessions event.";
    VMAgentModule *module = vmModule();
    // Checked before the reporter is created, so a machine that is not monitored leaves no handler
    // behind without a request.
    if (!module || !module->isMonitoringStarted()) {
        qWarning() << "Sessions will NOT be reported to Control!  VM is not being monitored";
        return;
    }
    const QString url = module->serviceEndpoint(QStringLiteral("sessionData"));
    logDebug(0).noquote() << "Got send update VM sessions event. Will be sent to ServiceEndpoint URL :"
                          << endpointForLog(url);
    auto *reporter = createReporter<O1UpdateSessionInfo>(url);

    QJsonObject body = reportBody(*module, QStringLiteral("AgentAPIUpdateSessions"));
    // An id of 0 is treated as none and the key is left out.
    const qint64 desktopId = module->getDesktopId();
    if (desktopId != 0)
        body.insert(QStringLiteral("desktopId"), desktopId);

    QList<O1SessionInfo *> sessions = module->getRDPSessionsList();
    logDebug(0) << "Got updated sessions map from Sessions manager count [" << sessions.size() << "]";
    // Every session of the list gets an entry below, so this count matches the length of the
    // sessions array.
    body.insert(QStringLiteral("sessionCount"), int(sessions.size()));

    // The connection manager learns which sessions a periodic report carried.
    const bool periodic = updateReason == SessionUpdateTimer || updateReason == SessionUpdateResend;
    // Other reasons, and a module without a connection manager, send active sessions without
    // userConnectionId.
    const bool withConnections = periodic && module->connectionManager();
    // Disconnected sessions lead, the last one first: gathered apart and joined at the end,
    // since putting each in front would move every entry before it.
    QList<QJsonObject> disconnected;
    QList<QJsonObject> others;
    others.reserve(sessions.size());
    for (const O1SessionInfo *session : std::as_const(sessions)) {
        QJsonObject entry{{QStringLiteral("sessionID"), session->sessionID()},
                          {QStringLiteral("userName"), session->userName()},
                          {QStringLiteral("userUPN"), session->userUPN()},
                          {QStringLiteral("domainName"), session->domainName()},
                          {QStringLiteral("state"), session->state()},
                          {QStringLiteral("sessionInitProgram"), session->sessionInitProgram()},
                          {QStringLiteral("clientAddress"), session->clientAddress()},
                          {QStringLiteral("logonTime"), session->logonTime()},
                          {QStringLiteral("connectTime"), session->connectTime()},
                          {QStringLiteral("disConnectTime"), session->disConnectTime()}};
        const bool active = session->state() == kActive;
        // sessionType is present only for active sessions; other entries lack the key.
        if (active)
            entry.insert(QStringLiteral("sessionType"), session->sessionType());
        if (active && withConnections) {
            const int id = session->sessionID().toInt(nullptr, 10);
            const QString connectionId = module->getUserConnectionId(id);
            if (!connectionId.isEmpty())
                entry.insert(QStringLiteral("userConnectionId"), connectionId);
            else
                qWarning() << "Empty velmora connectionID for user: " << session->userName();
            // Sent for an active session even when its connection id was empty, so the warning
            // above does not stop the time from being updated.
            Q_EMIT updateLastSessionUpdateTime(id, QString::number(QDateTime::currentMSecsSinceEpoch()));
        }
        if (session->state() == QLatin1String("DISCONNECTED"))
            disconnected.append(entry);
        else
            others.append(entry);
    }
    QJsonArray sessionArray;
    // Reverse order gives last first: sessions D1, A1, D2, with D for disconnected, go out as D2,
    // D1, A1.
    for (auto it = disconnected.crbegin(); it != disconnected.crend(); ++it)
        sessionArray.append(*it);
    for (const QJsonObject &entry : std::as_const(others))
        sessionArray.append(entry);
    body.insert(QStringLiteral("sessions"), sessionArray);
    logDebug(0) << "Releasing all sessions list objects";
    // The entries hold their own copies of the values, so the records can go before the post.
    releaseRecords(sessions);

    postJsonRequest(body, reporter);
    // Tells that the report was handed over, not that the server accepted it.
    Q_EMIT sessionUpdateSent();
}

// Turns two batches of samples, session counters and RemoteFx, into one report. The find function
// below gives both the same view of the sessions.
void VMWorkFlowControl::onUpdateSessionPerfCounters()
{
    VMAgentModule *module = vmModule();
    if (!module)
        return;
    const QString url = module->serviceEndpoint(QStringLiteral("perfData"));
    logDebug(0).noquote() << "Got send update Session Perf Counters Usage event. Will be sent to ServiceEndpoint URL: "
                << endpointForLog(url);
    auto *reporter = createReporter<O1UpdateSessionPerfCounters>(url);

    QJsonObject body = reportBody(*module, QStringLiteral("AgentAPIPerfInfo"));

    // One session list serves every instance of every sample of the report, and each
    // instance is looked up (and logged) once.
    QHash<QString, QString> sessions;
    // A flag of its own, because an empty map is a valid answer: with no sessions, testing the map
    // would fetch the list again for each unknown instance.
    bool listed = false;
    // Maps an instance name to its session id; an empty id records a miss, so a failed lookup is
    // not repeated.
    QHash<QString, QString> found;
    // Passed by value to counterDataSet, but its captures are references: both calls below fill
    // and read the same cache.
    const auto find = [&](const QString &instanceName, QString &sessionID) {
        const auto known = found.constFind(instanceName);
        if (known != found.cend()) {
            if (known->isEmpty())
                return false;
            sessionID = *known;
            return true;
        }
        QString id;
        bool ok = disconnectedInstanceSession(instanceName, id);
        if (!ok) {
            // Reached only by an instance that is not disconnected, so a report of disconnected
            // sessions alone fetches no list.
            if (!listed) {
                QList<O1SessionInfo *> records = module->getRDPSessionsList();
                sessions = sessionsByInstanceName(records);
                releaseRecords(records);
                listed = true;
            }
            ok = instanceSession(instanceName, sessions, id);
        }
        found.insert(instanceName, ok ? id : QString());
        if (ok)
            sessionID = id;
        return ok;
    };
    const QJsonArray systemDataSet =
        counterDataSet(module->tsSessionPerfData(), find, sessionSystemCounters, false);
    logDebug(0) << "Adding RemoteFx counters";
    // Only this pass warns about instances without a session; the first one drops them silently.
    const QJsonArray remoteFxDataSet = counterDataSet(module->tsSessionRemoteFxData(), find, remoteFxCounters, true);

    body.insert(QStringLiteral("allCounters"),
                QJsonArray{counterType(QStringLiteral("SessionSystemData"), systemDataSet),
                           counterType(QStringLiteral("RemoteFxNetwork"), remoteFxDataSet)});
    postJsonRequest(body, reporter);
}

// Nests the samples under their GPU: one object per GPU index, each with its list of times and
// percentages.
void VMWorkFlowControl::onUpdateGPUPerfCounters()
{
    VMAgentModule *module = vmModule();
    if (!module)
        return;
    const QString url = module->serviceEndpoint(QStringLiteral("gpuData"));
    logDebug(0).noquote() << "Got send GPU Perf event. Will be sent to ServiceEndpoint URL :" << endpointForLog(url);
    auto *reporter = createReporter<O1UpdateGPUPerfCounters>(url);

    QJsonObject body = reportBody(*module, QStringLiteral("AgentAPIGPUCounters"));
    const TimestampedGPUPerfData gpuData = module->timeStampedGPUPerfData();
    logDebug(0) << "Got Resource Usage data for GPU.";
    // Number of GPUs, not of samples; a GPU without samples still counts and appears below with an
    // empty list.
    body.insert(QStringLiteral("gpuCount"), int(gpuData.size()));

    // Unlike the session counters, a GPU sample carries its time as text.
    QJsonArray allSamples;
    for (auto gpu = gpuData.cbegin(); gpu != gpuData.cend(); ++gpu) {
        QJsonArray samples;
        for (const GPUPerfSampleData &sample : gpu.value()) {
            samples.append(QJsonObject{{QStringLiteral("timeStamp"), QString::number(sample.timestamp)},
                                       {QStringLiteral("percentGPU"), counter(sample.data.percentGpuUsage)},
                                       {QStringLiteral("percentGPUMemory"),
                                        counter(sample.data.percentGpuMemoryUsage)}});
        }
        allSamples.append(QJsonObject{{QStringLiteral("GPU"), QString::number(gpu.key())},
                                      {QStringLiteral("gpuSamples"), samples}});
    }
    body.insert(QStringLiteral("allGPUSamples"), allSamples);
    postJsonRequest(body, reporter);
}

// Sends one entry per session with its logon phases and their total time.
void VMWorkFlowControl::onSendLogonTimeAnalysis()
{
    logDebug(0) << "VMWorkFlowControl::onSendLogonTimeAnalysis";
    VMAgentModule *module = vmModule();
    if (!module)
        return;
    // The batch stays with the module and goes again if asked again.
    const TimestampedSessionLogonInfoMap logonData = module->tsSessionLogonData();
    QJsonObject body = reportBody(*module, QStringLiteral("AgentAPIUpdateLogonTimeAnalysis"));

    QJsonArray perSession;
    for (const O1SessionLogonInfo &logon : logonData) {
        QJsonObject entry{{QStringLiteral("sessionID"), logon.sessionID},
                          {QStringLiteral("userName"), logon.userName},
                          {QStringLiteral("domainName"), logon.domainName},
                          {QStringLiteral("loginTime"), logon.logonTime.toUTC().toMSecsSinceEpoch()}};
        // The error text goes beside the usual fields: logonPhases is still sent, empty, and
        // totalTime is 0.
        if (logon.logonPhases.isEmpty()) {
            entry.insert(QStringLiteral("logonAnalysisError"),
                         QStringLiteral("Failed to get logon events, Audit logon events and Audit process "
                                        "tracking Policies need to be enabled"));
        }
        QJsonArray phases;
        qint64 totalTime = 0;
        for (const LogonPhaseRecord &phase : logon.logonPhases) {
            phases.append(QJsonObject{{QStringLiteral("phaseName"), phase.phaseName},
                                      {QStringLiteral("startTime"), phase.startTime.toUTC().toMSecsSinceEpoch()},
                                      {QStringLiteral("endTime"), phase.endTime.toUTC().toMSecsSinceEpoch()},
                                      {QStringLiteral("interimTime"), phase.interimTime},
                                      {QStringLiteral("phaseTime"), phase.phaseTime}});
            // Both times of a phase count: phases with interim 5 and phase 20, then 3 and 10, give
            // 38. The cast makes the addition 64-bit.
            totalTime += qint64(phase.interimTime) + phase.phaseTime;
        }
        entry.insert(QStringLiteral("logonPhases"), phases);
        entry.insert(QStringLiteral("totalTime"), totalTime);
        perSession.append(entry);
    }
    body.insert(QStringLiteral("logonDetailsPerSession"), perSession);
    postJsonRequest(body, new O1UpdateLogonAnalysis(this));
}

// The session id goes to the module as received, including the -1 that VMWebSocketManager sends
// for a request without a body. A module that returns no processes still leads to a report, with
// processCount 0.
void VMWorkFlowControl::onHandleGetProcessList(int sessionID)
{
    logDebug(0) << "VMWorkFlowControl::onHandleGetProcessList";
    VMAgentModule *module = vmModule();
    if (!module)
        return;
    QJsonObject body = reportBody(*module, QStringLiteral("AgentAPIUpdateProcessList"));

    QList<O1ProcessInfo *> processes = module->getRDPProcessList(sessionID);
    QJsonArray details;
    for (const O1ProcessInfo *process : std::as_const(processes)) {
        details.append(QJsonObject{{QStringLiteral("sessionID"), process->sessionID()},
                                   {QStringLiteral("processID"), process->processID()},
                                   {QStringLiteral("processName"), process->processName()},
                                   {QStringLiteral("handleCount"), process->handleCount()},
                                   {QStringLiteral("threadCount"), process->threadCount()},
                                   {QStringLiteral("workingSet"), process->workingSet()},
                                   {QStringLiteral("peakWorkingSet"), process->peakWorkingSet()},
                                   {QStringLiteral("pageFileSize"), process->pageFileSize()},
                                   {QStringLiteral("peakPageFileSize"), process->peakPageFileSize()},
                                   {QStringLiteral("userName"), process->userName()},
                                   {QStringLiteral("domainName"), process->domainName()},
                                   {QStringLiteral("cpuUsage"), process->cpuUsage()}});
    }
    body.insert(QStringLiteral("processCount"), int(details.size()));
    body.insert(QStringLiteral("processDetails"), details);
    logDebug(0) << "Releasing all process list objects";
    releaseRecords(processes);
    postJsonRequest(body, new O1UpdateProcessDetails(this));
}

void VMWorkFlowControl::onUpdateTemplateAppList()
{
    logDebug(0) << "Going to update template app list " << "VMWorkFlowControl::onUpdateTemplateAppList";
    VMAgentModule *module = vmModule();
    if (!module || !module->isMultiUserHost()) {
        qWarning() << "Operation is valid only for Multi-user RDSH templates";
        return;
    }
    QJsonObject body = createAgentAPIJson(QStringLiteral("AgentAPIApplicationList"));
    // A template is identified by templateRegKey, so the body is built here and not by reportBody,
    // which adds the key of a VM.
    body.insert(QStringLiteral("templateRegKey"), module->templateRegKey());
    logDebug(0) << "Since Multi-user template, apps list will be sent with register template";
    O1VMAgentUtils::populateUpdateAppsList(body);

    O1UpdateApplicationsList *reporter = new O1UpdateApplicationsList(this);
    logDebug(0) << "About to post application list for templates JSON";
    postJsonRequest(body, reporter);
    // The reporter goes after whichever outcome comes: that ends the one-shot command.
    connect(reporter, &QObject::destroyed, module, &VMAgentModule::onAppsListUpdateSent, Qt::QueuedConnection);
}

// Collects the transfers from a list of audit files into one report about one user. Each file is
// read whole, parsed line by line and then removed; a file that cannot be read is skipped.
void VMWorkFlowControl::onSendFileMonitorAuditEvents(int sessionID, AuditList fileList)
{
    logDebug(0) << "VMWorkFlowControl::onSendFileMonitorAuditEvents";
    VMAgentModule *module = vmModule();
    if (!module)
        return;
    QString domain;
    QString user;
    QString upn;
    // When the session has already gone, the three names stay empty and the report is still sent.
    getSessionInfo(sessionID, domain, user, upn);

    O1UpdateUserEvent *reporter = new O1UpdateUserEvent(this);
    QJsonObject body = reportBody(*module, QStringLiteral("AgentAPIUserEvent"));
    body.insert(QStringLiteral("domainName"), domain);
    body.insert(QStringLiteral("upn"), upn);
    body.insert(QStringLiteral("userName"), user);

    // Taken once for the report: all events carry the time of reporting, not the time of the
    // transfer.
    const qint64 tsUTC = QDateTime::currentMSecsSinceEpoch();
    QJsonArray events;
    for (const QString &path : std::as_const(fileList)) {
        // The audit folder is the user's: the file is read and deleted only through real
        // folders below the user's profile, never through a link the user put there.
        vplat::UserFile file = vplat::Host::instance().files().openUserFile(path);
        QByteArray bytes;
        if (!file.isOpen() || !file.read(kMaxAuditFileBytes, &bytes)) {
            // One unreadable file must not hold back the transfers of the others; it stays
            // in place, so nothing of it is lost.
            const vplat::Win32Error error = vplat::lastError();
            // The error code is fetched before anything is logged, since a later system call could
            // overwrite it. ErrorInvalidData is taken as the sign of the size limit.
            if (error == vplat::ErrorInvalidData)
                qWarning() << "Audit file larger than" << kMaxAuditFileBytes << "bytes, not read: " << path;
            else
                logDebug(0) << "Coud not open Audit file: " << path << "Error: " << error;
            continue;
        }
        logDebug(0) << "Audit file opened: " << path;
        QTextStream stream(bytes, QIODevice::ReadOnly);
        stream.setEncoding(QStringConverter::Utf16LE);
        // A byte order mark decides the encoding; without one the text is read as UTF-16LE.
        stream.setAutoDetectUnicode(true);
        QString line;
        while (stream.readLineInto(&line)) {
            QString detailedEvent;
            QString filePath;
            // A line that holds no transfer is passed over, and the file is still removed
            // afterwards.
            if (!parseAuditLine(line, detailedEvent, filePath))
                continue;
            QJsonObject event = auditEvent(tsUTC);
            event.insert(QStringLiteral("detailedEvent"), detailedEvent);
            event.insert(QStringLiteral("filePath"), filePath);
            events.append(event);
        }
        // A failed removal is only logged: the events already read stay in the report.
        if (!file.remove())
            logDebug(0) << "Coud not delete Audit file: " << path << "Error: " << vplat::lastError();
    }
    // Sent even when no file gave an event; the list is then empty.
    body.insert(QStringLiteral("events"), events);
    postJsonRequest(body, reporter);
}

// Reports one disconnect or logoff as a user event. The names come from the caller, so no session
// lookup is needed and the session may already be gone.
void VMWorkFlowControl::onNotifySessionAction(SessionAction action, QString domain, QString user, QString upn)
{
    logDebug(0) << "VMWorkFlowControl::onNotifySessionAction";
    VMAgentModule *module = vmModule();
    if (!module)
        return;
    O1UpdateUserEvent *reporter = new O1UpdateUserEvent(this);
    QJsonObject body = reportBody(*module, QStringLiteral("AgentAPIUserEvent"));
    body.insert(QStringLiteral("domainName"), domain);
    body.insert(QStringLiteral("upn"), upn);
    body.insert(QStringLiteral("userName"), user);

    QJsonObject event = auditEvent(QDateTime::currentMSecsSinceEpoch());
    // Another action adds no detailedEvent, and the event goes out with its type and time only.
    if (action == SessionActionDisconnect)
        event.insert(QStringLiteral("detailedEvent"), QStringLiteral("sessionDisconnect"));
    else if (action == SessionActionLogoff)
        event.insert(QStringLiteral("detailedEvent"), QStringLiteral("sessionLogoff"));
    body.insert(QStringLiteral("events"), QJsonArray{event});
    postJsonRequest(body, reporter);
}

// The body arrives ready made, with no envelope or key added here.
void VMWorkFlowControl::onSendPauseRequest(QJsonObject jsonObj)
{
    logDebug(0) << "VMWorkFlowControl::onSendPauseRequest";
    VMAgentModule *module = vmModule();
    PowerSavingManager *manager = module ? module->powerSavingManager() : nullptr;
    if (!manager) {
        qWarning() << "Failed to get powersaving manager instance";
        return;
    }
    // The manager is itself the reply handler, so its null check above also guards the post.
    postJsonRequest(jsonObj, manager);
}

// Posts one batch of user connections. The reply handler takes the batch out of the request again
// and passes it to the connection manager as delivered, refused or to be retried.
void VMWorkFlowControl::onPostVLConnectionData(QJsonArray vlConnectionsArray)
{
    VMAgentModule *module = vmModule();
    if (!module)
        return;
    QJsonObject body = reportBody(*module, QStringLiteral("AgentAPIUpdateUserConnections"));
    const qint64 desktopId = module->getDesktopId();
    if (desktopId != 0)
        body.insert(QStringLiteral("desktopId"), desktopId);
    // O1VLConnectionManager::connections reads this key back from the request; under another name
    // it would return an empty list and a failed batch could not be given back.
    body.insert(QStringLiteral("connections"), vlConnectionsArray);
    body.insert(QStringLiteral("connectionCount"), int(vlConnectionsArray.size()));

    // No fallback to the API URL: without an endpoint the post fails and the connections
    // stay pending for the next report.
    const QString url = module->serviceEndpoint(QStringLiteral("connectionData"));
    postJsonRequest(body, new O1VLConnectionManager(this, url, module));
}
