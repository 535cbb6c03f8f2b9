/*
 * Builds simulated Windows event records and keeps them in one JSON state file under the host
 * root, grouped into an array per channel name. Building and storing are separate steps: the const
 * builders return EvtRecord values without touching the disk, and a caller hands these to add(),
 * which appends them. logonRecords() strings single builders together into the timeline of one
 * logon, from the security event to the start of explorer.exe. The methods that store or clear
 * edit the "channels" object inside one StateFiles update, so what they share is the file and not
 * anything in memory.
 */
#include "vplat/sim/simhost.h"

#include "vplat/codes.h"
#include "vplat/eventlog.h"
#include "vplat/statefiles.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>

namespace vplat::sim {

namespace {

const QString kChannels = QStringLiteral("channels");
const QString kSecurity = QStringLiteral("Security");
const QString kSecurityProvider = QStringLiteral("Microsoft-Windows-Security-Auditing");
const QString kProfileChannel = QStringLiteral("Microsoft-Windows-User Profile Service/Operational");
const QString kGroupPolicyChannel = QStringLiteral("Microsoft-Windows-GroupPolicy/Operational");
const QString kLocalSystemSid = QStringLiteral("S-1-5-18");
const QString kNullGuid = QStringLiteral("{00000000-0000-0000-0000-000000000000}");
// The process ids the simulated machine's system services run under.
constexpr quint32 kLsassPid = 668;
// The ids are constants, so the header pid of a record follows from the kind of event, not from
// the processes of the logon it describes.
constexpr quint32 kProfileServicePid = 1204;
constexpr quint32 kGroupPolicyServicePid = 1388;
// 0x3e7 (999) is the logon session id Windows gives LocalSystem, so it belongs together with the
// S-1-5-18 subject of a 4624 event.
constexpr quint64 kSystemLogonId = 0x3e7;

EvtValue text(const QString &value)
{
    return EvtValue{EvtVarTypeString, value};
}

EvtValue sidValue(const QString &value)
{
    return EvtValue{EvtVarTypeSid, value};
}

// The variant has to hold a quint32 to agree with the type tag beside it, so a plain literal such
// as the 0 for KeyLength is converted by the parameter first.
EvtValue uint32(quint32 value)
{
    return EvtValue{EvtVarTypeUInt32, QVariant::fromValue<quint32>(value)};
}

// Process ids go through here as well as logon ids; the callers hold them in 32 bits and they
// widen without loss.
EvtValue hex64(quint64 value)
{
    return EvtValue{EvtVarTypeHexInt64, QVariant::fromValue<quint64>(value)};
}

EvtValue guid(const QString &value)
{
    return EvtValue{EvtVarTypeGuid, value};
}

// Fills in the header only; event data, userSid and qualifiers are left to the builder that calls
// it. utcMs counts milliseconds since the Unix epoch and is converted to a file time here.
EvtRecord record(const QString &channel, const QString &provider, quint32 id, quint32 pid, qint64 utcMs)
{
    EvtRecord event;
    event.channel = channel;
    event.provider = provider;
    event.eventId = id;
    event.processId = pid;
    event.timeCreated = vplat::EventLog::fileTimeFromMs(utcMs);
    return event;
}

// The channel's member of the "channels" object, whatever case the file writes it in.
QString channelKey(const QJsonObject &channels, const QString &name)
{
    for (auto it = channels.constBegin(); it != channels.constEnd(); ++it) {
        if (it.key().compare(name, Qt::CaseInsensitive) == 0)
            return it.key();
    }
    // An unknown channel comes back in the caller's spelling, so inserting under the returned key
    // creates the channel. Callers therefore need no separate branch for a new one.
    return name;
}

}  // namespace

// Creates an empty channel. If one exists under any mix of upper and lower case, the edit reports
// no change and its records stay.
bool SimHost::EventLog::addChannel(const QString &name)
{
    return StateFiles(root).update(vplat::EventLog::fileName(), [&name](QJsonObject &log) {
        QJsonObject channels = log.value(kChannels).toObject();
        const QString key = channelKey(channels, name);
        if (channels.contains(key))
            return false;
        channels.insert(key, QJsonArray());
        log.insert(kChannels, channels);
        return true;
    });
}

bool SimHost::EventLog::add(const EvtRecord &event)
{
    return add(QList<EvtRecord>{event});
}

// Appends the whole batch in a single update, in the order given and without sorting by time. A
// channel that is not there yet is created by its first record.
bool SimHost::EventLog::add(const QList<EvtRecord> &events)
{
    return StateFiles(root).update(vplat::EventLog::fileName(), [&events](QJsonObject &log) {
        QJsonObject channels = log.value(kChannels).toObject();
        for (const EvtRecord &event : events) {
            const QString key = channelKey(channels, event.channel);
            // value() gives a copy, and an absent channel gives an empty array. The extended copy
            // must be inserted again below, or the record would be lost.
            QJsonArray records = channels.value(key).toArray();
            records.append(vplat::EventLog::recordToJson(event));
            channels.insert(key, records);
        }
        log.insert(kChannels, channels);
        return true;
    });
}

// Empties the channels but keeps their names, so a channel made by addChannel() still exists
// afterwards.
bool SimHost::EventLog::clear()
{
    return StateFiles(root).update(vplat::EventLog::fileName(), [](QJsonObject &log) {
        QJsonObject channels = log.value(kChannels).toObject();
        for (auto it = channels.begin(); it != channels.end(); ++it)
            it.value() = QJsonArray();
        log.insert(kChannels, channels);
        return true;
    });
}

// Two process ids are involved: the header carries the constant LSASS pid, while the pid argument
// becomes the ProcessId field, next to the winlogon.exe process name. The Subject fields describe
// LocalSystem and the Target fields the user who logs on.
EvtRecord SimHost::EventLog::logon4624(const QString &domain, const QString &user, const QString &sid,
                                       quint64 logonId, quint32 pid, int logonType, qint64 utcMs) const
{
    EvtRecord event = record(kSecurity, kSecurityProvider, 4624, kLsassPid, utcMs);
    // The list keeps this order, so code that reads event data by position depends on it as much
    // as on the names. The trailing space in "User32 " is part of the value, and the %% entries
    // are stored as unresolved message references.
    event.data = {
        {QStringLiteral("SubjectUserSid"), sidValue(kLocalSystemSid)},
        {QStringLiteral("SubjectUserName"), text(QStringLiteral("SYSTEM"))},
        {QStringLiteral("SubjectDomainName"), text(QStringLiteral("NT AUTHORITY"))},
        {QStringLiteral("SubjectLogonId"), hex64(kSystemLogonId)},
        {QStringLiteral("TargetUserSid"), sidValue(sid)},
        {QStringLiteral("TargetUserName"), text(user)},
        {QStringLiteral("TargetDomainName"), text(domain)},
        {QStringLiteral("TargetLogonId"), hex64(logonId)},
        {QStringLiteral("LogonType"), uint32(quint32(logonType))},
        {QStringLiteral("LogonProcessName"), text(QStringLiteral("User32 "))},
        {QStringLiteral("AuthenticationPackageName"), text(QStringLiteral("Negotiate"))},
        {QStringLiteral("WorkstationName"), text(QStringLiteral("-"))},
        {QStringLiteral("LogonGuid"), guid(kNullGuid)},
        {QStringLiteral("TransmittedServices"), text(QStringLiteral("-"))},
        {QStringLiteral("LmPackageName"), text(QStringLiteral("-"))},
        {QStringLiteral("KeyLength"), uint32(0)},
        {QStringLiteral("ProcessId"), hex64(pid)},
        {QStringLiteral("ProcessName"), text(QStringLiteral("C:\\Windows\\System32\\winlogon.exe"))},
        {QStringLiteral("IpAddress"), text(QStringLiteral("-"))},
        {QStringLiteral("IpPort"), text(QStringLiteral("-"))},
        {QStringLiteral("ImpersonationLevel"), text(QStringLiteral("%%1833"))},
        {QStringLiteral("RestrictedAdminMode"), text(QStringLiteral("-"))},
        {QStringLiteral("TargetOutboundUserName"), text(QStringLiteral("-"))},
        {QStringLiteral("TargetOutboundDomainName"), text(QStringLiteral("-"))},
        {QStringLiteral("VirtualAccount"), text(QStringLiteral("%%1843"))},
        {QStringLiteral("TargetLinkedLogonId"), hex64(0)},
        {QStringLiteral("ElevatedToken"), text(QStringLiteral("%%1842"))},
    };
    return event;
}

// NewProcessId is the started process and ProcessId its creator, so newPid and creatorPid must not
// be swapped. subjectLogonId ties the event to a logon: logonRecords() passes the id that its 4624
// event carries as TargetLogonId.
EvtRecord SimHost::EventLog::process4688(const QString &newProcessName, const QString &parentName,
                                         quint64 subjectLogonId, quint32 newPid, quint32 creatorPid,
                                         qint64 utcMs) const
{
    EvtRecord event = record(kSecurity, kSecurityProvider, 4688, kLsassPid, utcMs);
    event.data = {
        {QStringLiteral("SubjectUserSid"), sidValue(kLocalSystemSid)},
        {QStringLiteral("SubjectUserName"), text(QStringLiteral("-"))},
        {QStringLiteral("SubjectDomainName"), text(QStringLiteral("-"))},
        {QStringLiteral("SubjectLogonId"), hex64(subjectLogonId)},
        {QStringLiteral("NewProcessId"), hex64(newPid)},
        {QStringLiteral("NewProcessName"), text(newProcessName)},
        {QStringLiteral("TokenElevationType"), text(QStringLiteral("%%1936"))},
        {QStringLiteral("ProcessId"), hex64(creatorPid)},
        {QStringLiteral("CommandLine"), text(QString())},
        {QStringLiteral("TargetUserSid"), sidValue(QStringLiteral("S-1-0-0"))},
        {QStringLiteral("TargetUserName"), text(QStringLiteral("-"))},
        {QStringLiteral("TargetDomainName"), text(QStringLiteral("-"))},
        {QStringLiteral("TargetLogonId"), hex64(0)},
        {QStringLiteral("ParentProcessName"), text(parentName)},
        {QStringLiteral("MandatoryLabel"), sidValue(QStringLiteral("S-1-16-8192"))},
    };
    return event;
}

// These events carry no data fields; the user is identified only by the SID in the record header.
EvtRecord SimHost::EventLog::profileEvent(int id, const QString &userSid, qint64 utcMs) const
{
    EvtRecord event = record(kProfileChannel, QStringLiteral("Microsoft-Windows-User Profile Service"),
                             quint32(id), kProfileServicePid, utcMs);
    event.userSid = userSid;
    return event;
}

// The id decides which fields the record gets. 4001 yields PolicyActivityId, PrincipalSamName and
// IsMachine; 5018 yields ScriptElaspedTimeInSeconds, ErrorCode, ScriptType, PrincipalSamName and
// IsMachine. scriptType is ignored for ids other than 4018 and 5018.
EvtRecord SimHost::EventLog::groupPolicyEvent(int id, const QString &samName, int scriptType, qint64 utcMs) const
{
    EvtRecord event =
        record(kGroupPolicyChannel, QStringLiteral("Microsoft-Windows-GroupPolicy"), quint32(id), kGroupPolicyServicePid, utcMs);
    event.userSid = kLocalSystemSid;
    // An id outside these two tests is built like a policy start event, so a new script or end id
    // has to be added here to get its fields.
    const bool scripts = id == 4018 || id == 5018;
    const bool end = id == 8001 || id == 5018;
    if (end) {
        // Windows itself spells these field names "Elasped", so correcting the spelling would make
        // the record differ from a real one. The value is fixed at 0; the duration can be told
        // only from the times of the start and end records.
        event.data.append({scripts ? QStringLiteral("ScriptElaspedTimeInSeconds")
                                   : QStringLiteral("PolicyElaspedTimeInSeconds"),
                           uint32(0)});
        event.data.append({QStringLiteral("ErrorCode"), uint32(0)});
    } else {
        event.data.append({QStringLiteral("PolicyActivityId"), guid(kNullGuid)});
    }
    if (scripts)
        event.data.append({QStringLiteral("ScriptType"), uint32(quint32(scriptType))});
    event.data.append({QStringLiteral("PrincipalSamName"), text(samName)});
    event.data.append({QStringLiteral("IsMachine"), uint32(0)});
    return event;
}

// Process id 4 is the System process on Windows, which is where kernel events come from.
EvtRecord SimHost::EventLog::kernelPower41(qint64 utcMs) const
{
    EvtRecord event = record(QStringLiteral("System"), QStringLiteral("Microsoft-Windows-Kernel-Power"), 41, 4, utcMs);
    event.userSid = kLocalSystemSid;
    event.data = {{QStringLiteral("BugcheckCode"), uint32(0)},
                  {QStringLiteral("BugcheckParameter1"), hex64(0)},
                  {QStringLiteral("SleepInProgress"), uint32(0)},
                  {QStringLiteral("PowerButtonTimestamp"), EvtValue{EvtVarTypeUInt64, QVariant::fromValue<quint64>(0)}}};
    return event;
}

EvtRecord SimHost::EventLog::unexpectedShutdown6008(qint64 utcMs) const
{
    EvtRecord event = record(QStringLiteral("System"), QStringLiteral("EventLog"), 6008, 0, utcMs);
    // Qualifiers are the upper 16 bits of a classic event's full identifier: 0x8000 above 6008
    // (0x1778) makes 0x80001778.
    event.qualifiers = 0x8000;
    // The time and date of the shutdown it reports, as the event writes them: local text.
    const QDateTime previous = QDateTime::fromMSecsSinceEpoch(utcMs - 60000).toLocalTime();
    // The two values have no names and are told apart by position: the time first, then the date.
    event.data = {{QString(), text(previous.toString(QStringLiteral("h:mm:ss AP")))},
                  {QString(), text(previous.toString(QStringLiteral("M/d/yyyy")))}};
    return event;
}

// Returns nine records in time order and stores nothing; the caller passes them to add(). Phases 0
// to 3 are the profile load, the policy processing, the scripts and the step from userinit.exe to
// explorer.exe.
QList<EvtRecord> SimHost::EventLog::logonRecords(const Logon &logon) const
{
    const QString samName = logon.domain + QLatin1Char('\\') + logon.user;
    // The two child pids are derived so that the parent chain is consistent: with a logon process
    // 1000, userinit.exe is 1004 and explorer.exe is 1008.
    const quint32 userinitPid = logon.logonProcessId + 4;
    const quint32 explorerPid = logon.logonProcessId + 8;
    // Logon type 10 is Windows' RemoteInteractive, a logon over Remote Desktop.
    QList<EvtRecord> events{logon4624(logon.domain, logon.user, logon.sid, logon.logonId, logon.logonProcessId, 10,
                                      logon.utcMs)};
    qint64 at = logon.utcMs;
    // Each phase starts its gap after the previous one's end.
    const auto span = [&](int phase) {
        // Each call moves "at" forward, so span() must run exactly once per phase and in ascending
        // order. With utcMs 1000000, gaps 100 and 200 and phases 500 and 300, phase 0 runs from
        // 1000100 to 1000600 and phase 1 from 1000800 to 1001100. A phase without an entry counts
        // as 0 ms.
        at += logon.gapsMs.value(phase);
        const qint64 start = at;
        at += logon.phasesMs.value(phase);
        return qMakePair(start, at);
    };
    auto times = span(0);
    events << profileEvent(1, logon.sid, times.first) << profileEvent(2, logon.sid, times.second);
    times = span(1);
    events << groupPolicyEvent(4001, samName, 0, times.first) << groupPolicyEvent(8001, samName, 0, times.second);
    times = span(2);
    events << groupPolicyEvent(4018, samName, 1, times.first) << groupPolicyEvent(5018, samName, 1, times.second);
    times = span(3);
    // This phase has no end event of its own: it is bounded by two process starts, userinit.exe at
    // its beginning and explorer.exe at its end.
    events << process4688(QStringLiteral("C:\\Windows\\System32\\userinit.exe"),
                          QStringLiteral("C:\\Windows\\System32\\winlogon.exe"), logon.logonId, userinitPid,
                          logon.logonProcessId, times.first)
           << process4688(QStringLiteral("C:\\Windows\\explorer.exe"), QStringLiteral("C:\\Windows\\System32\\userinit.exe"),
                          logon.logonId, explorerPid, userinitPid, times.second);
    return events;
}

}  // namespace vplat::sim
