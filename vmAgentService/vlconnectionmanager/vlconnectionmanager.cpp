/*
 * Keeps one record per tracked user session and reports the start and end of each connection as
 * JSON events. Session changes build an event from the record and the live session list, queue it
 * in m_pendingConnections and ask for a send. A send moves one batch to m_unansweredConnections
 * and emits it; the next batch waits until that one is reported as delivered, refused or given
 * back. m_storedConnections mirrors the events still in the settings file, which carries records
 * and events over a restart. initialize() loads that file and must come before the first
 * restart(), which sends what was loaded and starts tracking under the given policy.
 */
#include "vlconnectionmanager/vlconnectionmanager.h"

#include "calendermanager/o1idlesessionmonitor.h"
#include "rdsessions/o1sessioninfo.h"
#include "rdsessions/wtsutils.h"
#include "util/handoverstamp.h"
#include "util/o1path.h"
#include "util/sessionpolicy.h"
#include "util/vmoverridesettings.h"
#include "vmagentmodule.h"

#include "o1log.h"
#include "o1settingsstore.h"
#include "o1systeminfo.h"

#include "vplat/clock.h"
#include "vplat/codes.h"
#include "vplat/errors.h"
#include "vplat/timescale.h"
#include "vplat/usertoken.h"

#include <QByteArray>
#include <QHash>
#include <QJsonDocument>
#include <QJsonValue>
#include <QMetaMethod>
#include <QUuid>
#include <QtDebug>

#include <limits>
#include <string>

namespace {

// This key and the next serve twice: as the name of the store entry and as the name of the array
// inside the JSON text kept there. A changed name makes the text of an earlier run unreadable on
// both levels.
const QString kVlUsersInfoKey = QStringLiteral("usersInfo");
const QString kVlPendingKey = QStringLiteral("pendingConnections");
const QString kVlSavedTimeKey = QStringLiteral("connectionStateSavedTime");

// Sessions give their id as text while the records are keyed by number. Text that does not parse
// gives 0, the Windows services session, which has no interactive user.
int vlSessionIdOf(const O1SessionInfo &session)
{
    bool ok = false;
    const int id = session.sessionID().toInt(&ok);
    return ok ? id : 0;
}

// Gives milliseconds since the epoch as decimal text, the form in which records and events carry
// their times. A file time that does not convert gives an empty text.
QString vlFileTimeText(qint64 fileTime)
{
    const QDateTime time = fileTimeToUtcDateTime(fileTime);
    return time.isValid() ? QString::number(time.toMSecsSinceEpoch()) : QString();
}

// For log lines: an empty text converts to 0 and so shows as the start of 1970 in local time.
QString vlLocalTimeText(const QString &msText)
{
    return QDateTime::fromMSecsSinceEpoch(msText.toLongLong(), Qt::LocalTime).toString(Qt::ISODate);
}

// Nothing stored when there is nothing to hand over.
QString pendingText(const QJsonArray &events)
{
    if (events.isEmpty())
        return QString();
    return QString::fromUtf8(QJsonDocument(QJsonObject{{kVlPendingKey, events}}).toJson(QJsonDocument::Indented));
}

// The events of the stored text; false when it is not JSON.
bool parsePending(const QString &text, QJsonArray *events)
{
    // Empty is what pendingText stores for no events, so it counts as success and leaves the
    // output as it was.
    if (text.isEmpty())
        return true;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError)
        return false;
    // Valid JSON without the array also succeeds and adds nothing; false is kept for text that
    // does not parse.
    const QJsonValue array = document.object().value(kVlPendingKey);
    if (!array.isNull() && !array.isUndefined())
        *events = array.toArray();
    return true;
}

// One key per event, so that events are found again among many without comparing each
// pair.
QByteArray eventKey(const QJsonValue &event)
{
    // The event is wrapped in an array because a JSON document takes an array or an object, not a
    // bare value. Qt keeps object keys sorted, so equal events give equal bytes whatever order
    // their fields were set in.
    return QJsonDocument(QJsonArray{event}).toJson(QJsonDocument::Compact);
}

// Counts rather than a set, so that equal events are matched one for one: two copies in a list and
// one in the other leave one over.
QHash<QByteArray, int> eventCounts(const QJsonArray &events)
{
    QHash<QByteArray, int> counts;
    for (const QJsonValue &event : events)
        ++counts[eventKey(event)];
    return counts;
}

// Takes one of that event from the counts; whether there was one left.
bool takeCount(QHash<QByteArray, int> &counts, const QByteArray &key)
{
    // A used-up key stays in the hash with count 0, hence the test for both a missing entry and a
    // zero one.
    const auto it = counts.find(key);
    if (it == counts.end() || it.value() == 0)
        return false;
    --it.value();
    return true;
}

void openVLConnectionStore(O1SettingsStore &store)
{
    // It only hands the records over to the next start: a damaged file must not stop that
    // for good.
    if (!store.setFile(O1Path::instance()->getVLConnectionSettingsStorePath(),
                       O1SettingsStore::DamagedFile::SetAside))
        qWarning() << "Failed to open velmora connection settings file";
}

}  // namespace

VLConnectionManager::VLConnectionManager(QObject *parent)
    : QObject(parent)
{
    // This timer repeats while events are being dropped, unlike the retry timer below, which fires
    // once per pause.
    connect(&m_droppedReportTimer, &QTimer::timeout, this, &VLConnectionManager::reportDropped);
    m_retryTimer.setSingleShot(true);
    connect(&m_retryTimer, &QTimer::timeout, this, &VLConnectionManager::retryGivenBack);
}

VLConnectionManager::~VLConnectionManager()
{
    m_retryTimer.stop();
    // Drops counted since the last report would otherwise vanish from the log with this object.
    reportDropped();
    endIdleMonitor();
}

// Loads the state of the previous run and queues its events without posting them; the first
// restart() sends them, whether or not tracking starts.
bool VLConnectionManager::initialize()
{
    logDebug(0) << "VLConnectionManager::initialize";
    loadVLConnectionSettings();
    return true;
}

// The list is built for the caller, who must release its sessions; the users here do so with
// deleteLater. Without a module the list is empty.
QList<O1SessionInfo *> VLConnectionManager::takeSessionsList()
{
    return m_module ? m_module->getRDPSessionsList() : QList<O1SessionInfo *>();
}

void VLConnectionManager::restart(const QJsonObject &jsonPayload)
{
    logDebug(0) << "VLConnectionManager::restart";
    // Comes before the test for waiting events, as events left in the file by a refused load may
    // be the only ones there are.
    mergeRefusedLoad();
    if (!m_pendingConnections.isEmpty()) {
        logDebug(0) << "Previous connections detected,try to send now";
        sendPendingConnections();
    }
    // An unchanged policy leaves the records and the running monitor alone. The waiting events
    // were sent above, so a repeated policy still serves as an occasion to post them.
    if (loggedPolicyHash(jsonPayload, m_policyHash, "VLConnectionManager info") == m_policyHash) {
        logDebug(0) << "No change in VLConnectionManager info, will not restart";
        return;
    }
    start(jsonPayload);
}

void VLConnectionManager::start(const QJsonObject &policy)
{
    logDebug(0) << "VLConnectionManager::start";
    // Remembered before the values are checked, so a repeat of a policy with an invalid time is
    // recognised as unchanged and not worked through again.
    m_policyHash = policyHash(policy);
    logDebug(0) << "Got new vlconnection settings";
    int inactivityTime = sessionPolicyInt(policy, QStringLiteral("inactivityTime"));
    // A value from the override file wins over the server's, even when the server sent a negative
    // one. 0 is accepted there; a marker for "not set" comes back empty and leaves the policy's
    // value.
    if (m_module) {
        if (const auto override = m_module->vmOverrideSettings().acceptedInactivityTime())
            inactivityTime = *override;
    }
    logDebug(0) << "Inactivity timeout : " << inactivityTime;
    if (inactivityTime < 0) {
        logDebug(0) << "Received invalid settings, it will not be tracked";
        return;
    }
    m_inactivityTime = inactivityTime;
    // The records must be in place before the new monitor runs: its timeout finds the user through
    // them and does nothing for a session without one.
    handleExistingSessions();
    endIdleMonitor();
    auto *monitor = new O1IdleSessionMonitor(m_module);
    if (!monitor->initialize()) {
        qWarning() << "Idle session monitor could not be initialized, disconnected sessions will not be watched";
        // Deleted directly, as it was neither started nor stored in m_idleMonitor, so
        // endIdleMonitor will not meet it.
        delete monitor;
        return;
    }
    monitor->setUseOwnTimeouts(true);
    // Minutes become seconds, 15 giving 900. The product is formed in 64 bits and then limited to
    // int, so a huge policy value cannot wrap into a short or negative timeout.
    monitor->setDisconnectTimeout(saturatedInt(qint64(inactivityTime) * 60));
    m_idleMonitor = monitor;
    // Connected before the thread starts, so that its first detection is not lost.
    connect(monitor, &O1IdleSessionMonitor::detectedDisconnectedSession, this,
            &VLConnectionManager::onPerformDisconnectedTimeoutTasks);
    monitor->start(QThread::InheritPriority);
}

// Forgets the records without creating END events. Events already queued or in flight stay in
// memory.
void VLConnectionManager::stop()
{
    logDebug(0) << "VLConnectionManager::stop";
    m_retryTimer.stop();
    m_connectionRecords.clear();
    endIdleMonitor();
}

// Keeps the records, unlike stop(): a session that still has the same user when the policy returns
// goes on under its old GUID instead of being reported as a new connection.
void VLConnectionManager::stopMonitoringSessions()
{
    logDebug(0) << "VLConnectionManager::stopMonitoringSessions";
    // Its links go with it, so the sessions of the time between are not known: a policy
    // given back, the same as before, must look at them again and watch anew.
    m_policyHash.clear();
    // Its post link is gone too: the policy given back sends what waits.
    m_retryTimer.stop();
    endIdleMonitor();
}

void VLConnectionManager::endIdleMonitor()
{
    O1IdleSessionMonitor::stopAndDelete(m_idleMonitor, this);
}

// Brings the records in line with the sessions that exist when a policy starts, by feeding each
// one through the same handler that a live logon or disconnect uses. States other than the two
// tested are passed over.
void VLConnectionManager::handleExistingSessions()
{
    logDebug(0) << "VLConnectionManager::handleExistingSessions";
    const QList<O1SessionInfo *> sessions = takeSessionsList();
    if (!m_connectionRecords.isEmpty()) {
        logDebug(0) << "Previous stale data detected";
        // Must precede the loop, so that a session id now used by somebody else does not meet the
        // former user's record.
        removeStaleConnectionRecords();
    }
    if (sessions.isEmpty())
        logDebug(0) << "No existing session detected";
    for (const O1SessionInfo *session : sessions) {
        const int id = vlSessionIdOf(*session);
        if (session->state() == QLatin1String("DISCONNECTED")) {
            logDebug(0) << "Existing disconnected session detected";
            // Creates no record: a session that was already disconnected and is unknown here is
            // logged and not reported.
            onSessionDisconnectDetected(id);
        } else if (session->state() == QLatin1String("ACTIVE")) {
            logDebug(0) << "Existing active session detected";
            onSessionLogonDetected(id);
        }
    }
    for (O1SessionInfo *session : sessions)
        session->deleteLater();
}

// Drops records whose session has no user now or a different one, as Windows can reuse a session
// id after a logoff. No END event is created for them.
void VLConnectionManager::removeStaleConnectionRecords()
{
    for (auto it = m_connectionRecords.begin(); it != m_connectionRecords.end();) {
        QString domain;
        QString user;
        getSessionUserAndDomain(it->sessionID, domain, user);
        // erase() returns the next element, so the iterator is advanced in the other branch alone;
        // doing it in both would skip a record.
        if (user.isEmpty() || user != it->userName)
            it = m_connectionRecords.erase(it);
        else
            ++it;
    }
}

// Collects what is known about the user first, then decides whether this is a new connection or a
// return to a recorded one. Details that cannot be found stay empty and do not stop the report; a
// missing user name does.
void VLConnectionManager::onSessionLogonDetected(int sessionID)
{
    logDebug(0) << "VLConnectionManager::onSessionLogonDetected";
    QString domainName;
    QString userName;
    getSessionUserAndDomain(sessionID, domainName, userName);
    if (userName.isEmpty()) {
        logDebug(0) << "Did not find user with session id:" << sessionID;
        return;
    }
    QString dnsName = domainName;
    QString computerName;
    O1SystemInfo::getComputerName(computerName);
    // For a local account Windows gives the computer's name as the domain, and there is no domain
    // to look up.
    if (domainName == computerName) {
        qWarning() << "This is local user, FQDN for this machine will not be looked up";
    } else if (!O1SystemInfo::getDomainFQDN(domainName, dnsName)) {
        qWarning() << "failed to getFQDN for given domain: " << domainName;
        // The failed lookup was given dnsName to write to, so the short name is set again.
        dnsName = domainName;
    }
    vplat::WtsSessionInfo info;
    QString logonTime;
    QString connectTime;
    if (WTSUtils::getSpecificInfoFromId(quint32(sessionID), vplat::WtsInfoSessionInfo, info)) {
        logonTime = vlFileTimeText(info.logonTime);
        connectTime = vlFileTimeText(info.connectTime);
    }
    QString upn;
    vplat::UserToken token;
    if (WTSUtils::getWTSUserToken(sessionID, token)) {
        std::wstring name;
        if (getSessionUserUPN(token, name))
            upn = QString::fromStdWString(name);
        // The token is a handle that this method obtained, so it is closed whether or not the UPN
        // was found.
        token.close();
    } else {
        qWarning() << "Failed to query token " << vplat::lastError();
    }
    const QString sessionType = getSessionType(sessionID);

    // The same id with the same user is a reconnect: the GUID and start time stay, the last
    // activity moves on and no second START goes out. The id alone would not do, since it may have
    // passed to another user.
    const auto existing = m_connectionRecords.constFind(sessionID);
    if (existing != m_connectionRecords.cend() && existing->userName == userName) {
        onUpdateLastSessionUpdateTime(sessionID, connectTime);
        return;
    }
    logDebug(0).noquote() << "New Velmora connection user: " << userName << " Session ID: " << sessionID;
    // Sent as userConnectionId in both START and END, which is what ties the two events of one
    // connection together.
    const QString guid = QUuid::createUuid().toString(QUuid::WithoutBraces);
    logDebug(0).noquote() << "New GUID: " << guid;
    VLConnectionRecord record;
    record.guid = guid;
    record.connectionStartTime = connectTime;
    // Used for an END built after the session has left the list. While the session is listed, the
    // event takes its domain, user and logon time from the live session instead.
    record.domain = dnsName;
    record.userName = userName;
    record.userUPN = upn;
    record.rdpLogonTime = logonTime;
    record.sessionID = sessionID;
    record.sessionType = sessionType;
    // Must come before the two calls below: the update finds the record by id, and
    // creatVLConnection reads the GUID from it and would return an empty event without it.
    storeConnectionRecord(record);
    onUpdateLastSessionUpdateTime(sessionID, connectTime);
    appendEvent(creatVLConnection(userName, QStringLiteral("START"), sessionID));
    sendPendingConnections();
}

// Tells a mere disconnect from a logoff by asking whether the session still has a user. With a
// user, the time is noted and the END waits for the idle timeout or a pause; without one, the
// recorded user has logged off and the END goes out at once.
void VLConnectionManager::onSessionDisconnectDetected(int sessionID)
{
    logDebug(0) << "VLConnectionManager::onSessionDisconnectDetected";
    QString domainName;
    QString userName;
    getSessionUserAndDomain(sessionID, domainName, userName);
    if (!userName.isEmpty()) {
        const auto record = m_connectionRecords.constFind(sessionID);
        // Also the case after a timeout has ended the connection: its record is gone, so a
        // repeated disconnect creates no second END.
        if (record == m_connectionRecords.cend() || record->userName != userName) {
            qWarning() << "User not found in map for disconnected session, it will not be reported";
            return;
        }
        vplat::WtsSessionInfo info;
        // The disconnect time becomes the last activity, the lower limit for the end time if the
        // user later logs off.
        if (WTSUtils::getSpecificInfoFromId(quint32(sessionID), vplat::WtsInfoSessionInfo, info))
            onUpdateLastSessionUpdateTime(sessionID, vlFileTimeText(info.disconnectTime));
        return;
    }
    const QString recorded = getConnectionUserName(sessionID);
    if (recorded.isEmpty()) {
        qWarning() << "Did not find user with session id:" << sessionID;
        return;
    }
    // The event is built before the record is removed, as its GUID and start time come from there.
    appendEvent(creatVLConnection(recorded, QStringLiteral("END"), sessionID));
    removeConnectionRecord(sessionID);
    sendPendingConnections();
}

// Ends a connection that stayed disconnected for the policy's time, although the session itself
// may still exist. If the same user comes back later, no record is found and a new GUID with a new
// START is made.
void VLConnectionManager::onPerformDisconnectedTimeoutTasks(int sessionID)
{
    const QString userName = getConnectionUserName(sessionID);
    // No record means the connection was already ended or was not tracked, so there is nothing to
    // end.
    if (userName.isEmpty())
        return;
    logDebug(0).noquote() << "going to report connection END event for user: " << userName
                          << "Session ID: " << sessionID;
    appendEvent(creatVLConnection(userName, QStringLiteral("END"), sessionID));
    removeConnectionRecord(sessionID);
    sendPendingConnections();
}

// Ends the recorded connections of disconnected sessions ahead of their timeout. Sessions in other
// states keep their records.
void VLConnectionManager::onPauseRequestSent()
{
    logDebug(0) << "VLConnectionManager::onPauseRequestSent";
    const QList<O1SessionInfo *> sessions = takeSessionsList();
    if (sessions.isEmpty()) {
        qWarning() << "Could not find disconnected sessions, VL Connection API will not be sent for timeout";
        return;
    }
    for (const O1SessionInfo *session : sessions) {
        const int id = vlSessionIdOf(*session);
        if (session->state() != QLatin1String("DISCONNECTED") || !m_connectionRecords.contains(id))
            continue;
        appendEvent(creatVLConnection(session->userName(), QStringLiteral("END"), id));
        removeConnectionRecord(id);
    }
    for (O1SessionInfo *session : sessions)
        session->deleteLater();
    // One send after the loop, so that the END events of several sessions can share a batch.
    sendPendingConnections();
}

// Builds an event from a fresh session list and the record of that id. A listed session without a
// record gives an empty object, which appendEvent ignores; a session no longer listed is described
// from its record alone.
QJsonObject VLConnectionManager::creatVLConnection(const QString &userName, const QString &connectionState,
                                                   int sessionID)
{
    logDebug(0) << "VLConnectionManager::creatVLConnection";
    if (userName.isEmpty()) {
        qWarning() << "Empty user, velmora connection can not be created";
        return QJsonObject();
    }
    const QList<O1SessionInfo *> sessions = takeSessionsList();
    logDebug(0) << "Got updated sessions map from Sessions manager count [" << sessions.size() << "]";
    const O1SessionInfo *match = nullptr;
    for (const O1SessionInfo *session : sessions) {
        // Both must match, as the id may by now belong to another user's session.
        if (vlSessionIdOf(*session) == sessionID && session->userName() == userName) {
            match = session;
            break;
        }
    }
    QJsonObject event;
    const auto record = m_connectionRecords.constFind(sessionID);
    if (match && record != m_connectionRecords.cend()) {
        const QString state = match->state();
        const bool disconnected = state == QLatin1String("DISCONNECTED");
        // A mismatch is logged and no more: the event carries the state the caller asked for. An
        // END on an active session is one such case.
        if ((disconnected && connectionState != QLatin1String("END"))
            || (state == QLatin1String("ACTIVE") && connectionState == QLatin1String("END")))
            logDebug(0).noquote() << "Session state does not match for user: " << userName
                                  << ", session state: " << state << ", velmora connection state: " << connectionState
                                  << " Session ID: " << sessionID;
        const bool start = connectionState == QLatin1String("START");
        // GUID, start time and session type come from the record, the other session details from
        // the live session. A START has an empty end time.
        event = QJsonObject{
            {QStringLiteral("userConnectionId"), record->guid},
            {QStringLiteral("connectionState"), connectionState},
            {QStringLiteral("connectionStartTime"), record->connectionStartTime},
            {QStringLiteral("connectionEndTime"), start ? QString() : match->disConnectTime()},
            {QStringLiteral("eventTimeStamp"), QString::number(vplat::Clock::currentMSecsSinceEpoch())},
            {QStringLiteral("userName"), match->userName()},
            {QStringLiteral("userUPN"), match->userUPN()},
            {QStringLiteral("domainName"), match->domainName()},
            {QStringLiteral("rdpSessionId"), match->sessionID()},
            {QStringLiteral("rdpLogonTime"), match->logonTime()},
            {QStringLiteral("sessionType"), record->sessionType},
        };
    }
    // match points into this list. The event already holds copies, and below the pointer is merely
    // tested for null.
    for (O1SessionInfo *session : sessions)
        session->deleteLater();
    return match ? event : getLoggedOffUserVLConnection(sessionID);
}

// Describes the end of a connection whose session has left the list, so everything but the times
// of the event comes from the record.
QJsonObject VLConnectionManager::getLoggedOffUserVLConnection(const int sessionID)
{
    logDebug(0) << "VLConnectionManager::getLoggedOffUserVLConnection";
    const auto record = m_connectionRecords.constFind(sessionID);
    if (record == m_connectionRecords.cend())
        return QJsonObject();
    logDebug(0) << "Found logged off user with session id: " << record->sessionID;
    const qint64 nowMs = vplat::Clock::currentMSecsSinceEpoch();
    const QString now = QString::number(nowMs);
    QString endTime = now;
    bool ok = false;
    const qint64 lastMs = record->lastSessionUpdateTime.toLongLong(&ok);
    // Happens when the clock was set back. With a last activity of 1700000600000 and a present
    // time of 1700000000000, the end becomes 1700000600000, while eventTimeStamp stays at the
    // present time. An empty last activity does not parse, and the present time stands.
    if (ok && nowMs < lastMs) {
        qWarning().noquote() << "Detected connection event with END time not in sync with last activity time, will "
                                "report the last available time."
                             << "START time: " << vlLocalTimeText(record->connectionStartTime)
                             << " ,Last activity time: " << vlLocalTimeText(record->lastSessionUpdateTime)
                             << " ,Current Time: " << vlLocalTimeText(now);
        endTime = record->lastSessionUpdateTime;
    }
    return QJsonObject{
        {QStringLiteral("userConnectionId"), record->guid},
        {QStringLiteral("connectionState"), QStringLiteral("END")},
        {QStringLiteral("connectionStartTime"), record->connectionStartTime},
        {QStringLiteral("connectionEndTime"), endTime},
        {QStringLiteral("eventTimeStamp"), now},
        {QStringLiteral("userName"), record->userName},
        {QStringLiteral("userUPN"), record->userUPN},
        {QStringLiteral("domainName"), record->domain},
        {QStringLiteral("rdpSessionId"), record->sessionID},
        {QStringLiteral("rdpLogonTime"), record->rdpLogonTime},
        {QStringLiteral("sessionType"), record->sessionType},
    };
}

// An id without a record is ignored; the update does not create one.
void VLConnectionManager::onUpdateLastSessionUpdateTime(const int &sessionID, const QString &lastUpdateTime)
{
    const auto record = m_connectionRecords.find(sessionID);
    if (record == m_connectionRecords.end())
        return;
    record->lastSessionUpdateTime = lastUpdateTime;
    logDebug(0).noquote() << "Updated last session update time for user with Session ID: " << sessionID << " , To : "
                          << vlLocalTimeText(lastUpdateTime);
}

// Empty means that there is no record; callers use it as that test.
QString VLConnectionManager::getConnectionUserName(int sessionID) const
{
    const auto record = m_connectionRecords.constFind(sessionID);
    return record == m_connectionRecords.cend() ? QString() : record->userName;
}

QString VLConnectionManager::getUserConnectionId(int sessionID) const
{
    const auto record = m_connectionRecords.constFind(sessionID);
    return record == m_connectionRecords.cend() ? QString() : record->guid;
}

// Replaces an earlier record of the same session id, so there is at most one per session.
void VLConnectionManager::storeConnectionRecord(const VLConnectionRecord &record)
{
    m_connectionRecords.insert(record.sessionID, record);
}

void VLConnectionManager::removeConnectionRecord(int sessionID)
{
    m_connectionRecords.remove(sessionID);
}

// Queues without sending, so that a caller can add several events before one send. An empty event
// means creatVLConnection had nothing to describe.
void VLConnectionManager::appendEvent(const QJsonObject &event)
{
    if (event.isEmpty())
        return;
    m_pendingConnections.append(event);
    keepWithinBound();
}

void VLConnectionManager::sendPendingConnections()
{
    // Stored events are older than those in memory and have to join the front before a batch is
    // cut from it.
    mergeRefusedLoad();
    // One post at a time: a batch that fails goes back to the front before any later one
    // went, so the oldest events always go first; the answer sends the next batch.
    if (m_pendingConnections.isEmpty() || !m_unansweredConnections.isEmpty())
        return;
    // A post nobody takes gets no outcome, and would hold every later one back.
    if (!isSignalConnected(QMetaMethod::fromSignal(&VLConnectionManager::postVLConnectionData))) {
        logDebug(0) << "No workflow takes velmora connection reports now, connections waiting:"
                    << m_pendingConnections.size();
        return;
    }
    const qsizetype count = qMin<qsizetype>(m_pendingConnections.size(), MaxConnectionsPerPost);
    QJsonArray batch;
    QJsonArray rest;
    // Splits the queue in order: if the limit were 10 and 25 events waited, the oldest 10 would go
    // and 15 would stay.
    for (qsizetype i = 0; i < m_pendingConnections.size(); ++i)
        (i < count ? batch : rest).append(m_pendingConnections.at(i));
    m_pendingConnections = rest;
    if (!rest.isEmpty())
        logDebug(0) << "Velmora connections waiting for the answer to the next post:" << rest.size();
    // Kept until the post is answered or fails: a maintenance save meanwhile must still
    // hand them over, as the stop may cut the post.
    m_unansweredConnections = batch;
    // This post's outcome decides whether a retry waits again.
    m_retryTimer.stop();
    // Comes last because a directly connected receiver runs inside this call and may report the
    // outcome at once; the queue, the batch in flight and the timer must be settled by then.
    Q_EMIT postVLConnectionData(batch);
}

// Without a module there is nobody to say otherwise, so the machine counts as registered.
bool VLConnectionManager::machineRegistered() const
{
    return !m_module || !m_module->noLongerRegistered();
}

// Sets the pause before given-back events are posted again: the longer of the server's wish and
// the own pause, which doubles with each new wait. A post in flight needs no timer, as its outcome
// decides what follows.
void VLConnectionManager::scheduleRetry(qint64 serverPauseMs)
{
    if (m_pendingConnections.isEmpty() || !m_unansweredConnections.isEmpty())
        return;
    // A machine the server no longer knows would have a post refused every quarter of an
    // hour for good: what was given back waits for the next event.
    if (!machineRegistered()) {
        m_retryTimer.stop();
        logDebug(0) << "Velmora connections given back wait for the next event, the machine is no longer registered:"
                    << m_pendingConnections.size();
        return;
    }
    // The server's pause is real time, not on the policy's time line, as every other
    // "Retry-After" the agent keeps; the timer's range bounds it.
    const int serverMs = int(qMin<qint64>(serverPauseMs, std::numeric_limits<int>::max()));
    // A running pause can be extended to the server's wish but is not shortened, and the own pause
    // is not doubled a second time for it.
    if (m_retryTimer.isActive()) {
        if (m_retryTimer.remainingTime() < serverMs)
            m_retryTimer.start(serverMs);
        return;
    }
    const int pauseMs = vplat::scaledMs(m_retryPauseMs);
    if (serverMs > pauseMs) {
        logDebug(0) << "Velmora connections given back, posted again in" << serverMs / 1000
                    << "s as the server asked unless an event sends them sooner:" << m_pendingConnections.size();
        m_retryTimer.start(serverMs);
    } else {
        logDebug(0) << "Velmora connections given back, posted again in" << m_retryPauseMs / 1000
                    << "s unless an event sends them sooner:" << m_pendingConnections.size();
        m_retryTimer.start(pauseMs);
    }
    // Doubled for the next wait up to the longest pause, also when the server's longer pause was
    // used. forgetAnswered sets it back once a whole batch is answered.
    m_retryPauseMs = qMin(2 * m_retryPauseMs, int(LongestRetryPauseMs));
}

void VLConnectionManager::retryGivenBack()
{
    // The machine may have been taken for unregistered since the pause began.
    if (!machineRegistered()) {
        logDebug(0) << "The pause ended with the machine no longer registered, velmora connections wait for the "
                       "next event:"
                    << m_pendingConnections.size();
        return;
    }
    logDebug(0) << "Velmora connections given back are posted again";
    sendPendingConnections();
}

// Takes back events whose post failed and sorts them by origin. With A and B in flight, C waiting
// and A, B, C, D given back, the queue becomes A, B, C, D: the batch returns to the front, C is
// not doubled and the unknown D goes to the end.
void VLConnectionManager::addPendingConnections(const QJsonArray &connections, int retryAfterSeconds)
{
    QHash<QByteArray, int> inFlight = eventCounts(m_unansweredConnections);
    QHash<QByteArray, int> waiting = eventCounts(m_pendingConnections);
    QJsonArray back;
    QJsonArray later;
    for (const QJsonValue &connection : connections) {
        const QJsonValue event = connection.toObject();
        const QByteArray key = eventKey(event);
        if (takeCount(inFlight, key))
            back.append(event);
        else if (!takeCount(waiting, key))
            later.append(event);
    }
    // Has to precede the last two calls: keepWithinBound counts both lists and would count these
    // events twice, and scheduleRetry does nothing while a post is still unanswered.
    takeEach(m_unansweredConnections, back);
    for (const QJsonValue &event : std::as_const(m_pendingConnections))
        back.append(event);
    for (const QJsonValue &event : std::as_const(later))
        back.append(event);
    m_pendingConnections = back;
    keepWithinBound();
    // A negative pause counts as none, which leaves the own pause in force. The multiplication is
    // done in 64 bits so that a large number of seconds does not overflow.
    scheduleRetry(qMax(0, retryAfterSeconds) * qint64(1000));
}

void VLConnectionManager::connectionsDelivered(const QJsonArray &connections)
{
    forgetAnswered(connections);
}

// A refusal is final: the events are forgotten like delivered ones, in memory and in the store, so
// they do not block those behind them.
void VLConnectionManager::connectionsRefused(const QJsonArray &connections)
{
    logDebug(0) << "Refused velmora connections dropped:" << connections.size();
    forgetAnswered(connections);
}

void VLConnectionManager::forgetAnswered(const QJsonArray &connections)
{
    // True just when this answer removed the last events of the batch in flight. An answer to part
    // of it leaves the rest awaited and sends nothing new.
    const bool awaited = takeEach(m_unansweredConnections, connections) && m_unansweredConnections.isEmpty();
    // The server answers again: a later failure waits the first pause.
    if (awaited)
        m_retryPauseMs = FirstRetryPauseMs;
    if (takeEach(m_storedConnections, connections)) {
        // Only now may the next start no longer post them.
        logDebug(0) << "Handed over velmora connections answered, still stored for the next start:"
                    << m_storedConnections.size();
        writeStoredConnections();
    }
    if (awaited)
        sendPendingConnections();
    // Checked after the send above: a new batch may have emptied the queue, but the backlog is not
    // over until that batch is answered too.
    if (m_overBound && m_pendingConnections.isEmpty() && m_unansweredConnections.isEmpty())
        endOverBound();
}

// The events of the post in flight are left to its outcome: one that comes back is among
// the oldest again, and the bound holds once more at the next event.
void VLConnectionManager::keepWithinBound()
{
    // Events in flight count towards the bound but are not dropped. If the bound were 100, with 98
    // waiting and 5 in flight, the 3 oldest waiting ones would go. If fewer wait than are over,
    // the whole queue goes.
    const qsizetype over = m_pendingConnections.size() + m_unansweredConnections.size() - MaxWaitingConnections;
    if (over <= 0)
        return;
    QJsonArray dropped;
    QJsonArray kept;
    for (qsizetype i = 0; i < m_pendingConnections.size(); ++i)
        (i < over ? dropped : kept).append(m_pendingConnections.at(i));
    m_pendingConnections = kept;
    // Once over the bound, each new event drops one: a line for each would flood the log
    // through a whole outage.
    if (m_overBound) {
        m_droppedUnreported += dropped.size();
    } else {
        m_overBound = true;
        qWarning().noquote() << QStringLiteral("More than %1 velmora connection events wait, the oldest %2 are dropped; "
                                               "later drops are counted until the backlog is sent")
                                    .arg(MaxWaitingConnections)
                                    .arg(dropped.size());
        m_droppedReportTimer.start(vplat::scaledMs(DroppedReportIntervalMs));
    }
    // A dropped event must leave the file too, or the next start would queue it again.
    if (takeEach(m_storedConnections, dropped))
        writeStoredConnections();
}

// Logs the drops since the last report and starts counting anew. With nothing counted it stays
// silent, so the repeating timer adds no empty lines.
void VLConnectionManager::reportDropped()
{
    if (m_droppedUnreported == 0)
        return;
    qWarning().noquote() << QStringLiteral("%1 more velmora connection events dropped over the bound of %2 waiting")
                                .arg(m_droppedUnreported)
                                .arg(MaxWaitingConnections);
    m_droppedUnreported = 0;
}

void VLConnectionManager::endOverBound()
{
    // Reported first, as the timer that would log the remaining count is stopped below.
    reportDropped();
    logDebug(0) << "Velmora connection backlog sent, events are no longer dropped";
    m_overBound = false;
    m_droppedReportTimer.stop();
}

// Brings the pending entry of the file in line with m_storedConnections. If the write fails, the
// answered events remain in the file and the next start may post them again.
void VLConnectionManager::writeStoredConnections()
{
    // What the file holds but memory never read must not be written over.
    if (m_loadRefused)
        return;
    O1SettingsStore store;
    openVLConnectionStore(store);
    store.setValue(kVlPendingKey, pendingText(m_storedConnections));
    if (!store.writeToFile())
        qWarning() << "Failed to write velmora connection settings file, answered connections stay stored";
}

// Removes one event for each equal one in taken and keeps the order of the rest: A, A, B without A
// leaves A, B. The result tells whether something was removed, which callers use to avoid needless
// writes.
bool VLConnectionManager::takeEach(QJsonArray &events, const QJsonArray &taken)
{
    if (events.isEmpty() || taken.isEmpty())
        return false;
    QHash<QByteArray, int> counts = eventCounts(taken);
    QJsonArray kept;
    for (const QJsonValue &event : std::as_const(events)) {
        if (!takeCount(counts, eventKey(event)))
            kept.append(event);
    }
    const bool removed = kept.size() != events.size();
    events = kept;
    return removed;
}

// Saves the records and the undelivered events for the start after a planned restart, and leaves
// the manager working as before.
void VLConnectionManager::onServiceMaintenanceRestart()
{
    logDebug(0) << "VLConnectionManager::onServiceMaintenanceRestart";
    mergeRefusedLoad();
    QJsonArray users;
    for (const VLConnectionRecord &record : std::as_const(m_connectionRecords)) {
        users.append(QJsonObject{
            {QStringLiteral("guid"), record.guid},
            {QStringLiteral("connectionStartTime"), record.connectionStartTime},
            {QStringLiteral("lastSessionUpdateTime"), record.lastSessionUpdateTime},
            {QStringLiteral("sessionID"), record.sessionID},
            {QStringLiteral("userName"), record.userName},
            {QStringLiteral("domain"), record.domain},
            {QStringLiteral("userUPN"), record.userUPN},
            {QStringLiteral("rdpLogonTime"), record.rdpLogonTime},
            {QStringLiteral("sessionType"), record.sessionType},
        });
    }
    logDebug(0).noquote() << "Velmora connection user details: " << QJsonDocument(users).toJson(QJsonDocument::Compact);
    // Written without a time of its own: the stamp set with the events below is the one the next
    // start checks before it takes these records.
    saveVLUserSettings(QJsonObject{{kVlUsersInfoKey, users}});
    // Every event not known to be delivered, the unanswered ones first as they are older.
    // They stay in memory too: the restart may not come, and this agent posts them on. The
    // next start posts what is still stored: at worst an event twice, never none.
    QJsonArray events = m_unansweredConnections;
    for (const QJsonValue &event : std::as_const(m_pendingConnections))
        events.append(event);
    logDebug(0).noquote() << "Velmora connection details: " << QJsonDocument(events).toJson(QJsonDocument::Compact);
    if (m_loadRefused) {
        qWarning() << "Velmora connections not saved: the store holds connections not read yet";
        return;
    }
    // Follows the file, so it changes after a successful write alone; otherwise it would claim
    // that events are stored which are not.
    if (savePendingVLConnections(events))
        m_storedConnections = events;
}

void VLConnectionManager::saveVLUserSettings(QJsonObject object)
{
    logDebug(0) << "VLConnectionManager::saveVLUserSettings";
    O1SettingsStore store;
    openVLConnectionStore(store);
    store.setValue(kVlUsersInfoKey, QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Indented)));
    if (!store.writeToFile())
        qWarning() << "The connection users could not be stored, the next start takes the earlier ones";
}

// Events and time stamp go into the file with one write. The result tells the caller whether its
// picture of the stored events may change.
bool VLConnectionManager::savePendingVLConnections(const QJsonArray &events)
{
    logDebug(0) << "VLConnectionManager::savePendingVLConnections";
    O1SettingsStore store;
    openVLConnectionStore(store);
    store.setValue(kVlPendingKey, pendingText(events));
    HandOverStamp::stamp(store, kVlSavedTimeKey);
    return store.writeToFile();
}

// Takes over what the previous run saved: the records if the save is recent enough, the events in
// any case. A refused read returns before the reset at the end, so the file is left as it is.
void VLConnectionManager::loadVLConnectionSettings()
{
    logDebug(0) << "VLConnectionManager::loadVLConnectionSettings";
    O1SettingsStore store;
    openVLConnectionStore(store);
    if (store.readFailed()) {
        // Not read is not empty: its events are read again before anything is posted or
        // written over them. Its records belong to this start only, which goes on without.
        m_loadRefused = true;
        qWarning() << "Velmora connection settings could not be read, their stored connections are read again later";
        return;
    }
    const QString users = store.getValue(kVlUsersInfoKey, QString());
    logDebug(0).noquote() << "Previous users info: " << users;
    const QString pending = store.getValue(kVlPendingKey, QString());
    // The records describe sessions as they were at the save: only a start soon after it
    // may take them. Unsent events are the server's whatever their age.
    const bool fresh =
        !users.isEmpty()
        && HandOverStamp::isFresh(store, kVlSavedTimeKey, HandOverStamp::startOf(m_module), "velmora connection state");
    if (fresh) {
        QJsonParseError error;
        // On a parse error the document is empty and the array undefined, so taking the array
        // before looking at the error does no harm.
        const QJsonDocument document = QJsonDocument::fromJson(users.toUtf8(), &error);
        const QJsonValue array = document.object().value(kVlUsersInfoKey);
        if (error.error != QJsonParseError::NoError) {
            qWarning() << "Invalid Json settings";
        } else if (!array.isNull() && !array.isUndefined()) {
            for (const QJsonValue &element : array.toArray()) {
                const QJsonObject object = element.toObject();
                VLConnectionRecord record;
                record.userName = sessionPolicyText(object, QStringLiteral("userName"));
                record.guid = sessionPolicyText(object, QStringLiteral("guid"));
                record.connectionStartTime = sessionPolicyText(object, QStringLiteral("connectionStartTime"));
                record.lastSessionUpdateTime = sessionPolicyText(object, QStringLiteral("lastSessionUpdateTime"));
                record.domain = sessionPolicyText(object, QStringLiteral("domain"));
                record.userUPN = sessionPolicyText(object, QStringLiteral("userUPN"));
                record.rdpLogonTime = sessionPolicyText(object, QStringLiteral("rdpLogonTime"));
                record.sessionType = sessionPolicyText(object, QStringLiteral("sessionType"));
                // A record without a usable session id keeps 0, a session no user ever has,
                // so the next policy start drops it as stale.
                record.sessionID = object.value(QStringLiteral("sessionID")).toInt(0);
                // Without a user the record could not be matched to a session, and without a GUID
                // its END could not be tied to the START.
                if (!record.userName.isEmpty() && !record.guid.isEmpty())
                    storeConnectionRecord(record);
            }
        }
    }
    logDebug(0).noquote() << "Previous connections: " << pending;
    QJsonArray stored;
    // Unreadable text leaves the list empty and the load goes on, so damaged events do not cost
    // the records read above.
    if (!parsePending(pending, &stored))
        qWarning() << "Invalid Json settings";
    if (!stored.isEmpty()) {
        // Queued before anything of this start; they stay stored until a post of them
        // is answered.
        m_storedConnections = stored;
        for (const QJsonValue &event : std::as_const(m_pendingConnections))
            stored.append(event);
        m_pendingConnections = stored;
        keepWithinBound();
    }
    // Records are taken once: with the users and the time cleared, a later start without a new
    // save finds nothing to take over.
    resetVLConnectionsSettings();
}

// A refused load left the stored events in the file alone; they join memory, in front as
// they are older, before anything is posted or written over them.
void VLConnectionManager::mergeRefusedLoad()
{
    if (!m_loadRefused)
        return;
    O1SettingsStore store;
    openVLConnectionStore(store);
    // The flag stays set, so the next send, restart or maintenance save tries again, and
    // writeStoredConnections keeps off the file until then.
    if (store.readFailed()) {
        logDebug(0) << "Velmora connection settings still not read, stored connections wait";
        return;
    }
    // Cleared before the merge, because keepWithinBound at the end may have to rewrite the file
    // and that is barred while the flag is set.
    m_loadRefused = false;
    QJsonArray stored;
    if (!parsePending(store.getValue(kVlPendingKey, QString()), &stored))
        qWarning() << "Invalid Json settings";
    // Both lists in memory are counted, so an event that is stored and also waiting or in flight
    // is not queued a second time.
    QHash<QByteArray, int> inMemory = eventCounts(m_unansweredConnections);
    for (const QJsonValue &event : std::as_const(m_pendingConnections))
        ++inMemory[eventKey(event)];
    QJsonArray events;
    for (const QJsonValue &event : std::as_const(stored)) {
        if (!takeCount(inMemory, eventKey(event)))
            events.append(event);
    }
    logDebug(0) << "Stored velmora connections read after all:" << stored.size() << ", new to memory:" << events.size();
    // Takes the whole stored list, including events already in memory, since it stands for the
    // content of the file and not for what was new.
    m_storedConnections = stored;
    for (const QJsonValue &event : std::as_const(m_pendingConnections))
        events.append(event);
    m_pendingConnections = events;
    keepWithinBound();
}

void VLConnectionManager::resetVLConnectionsSettings()
{
    logDebug(0) << "VLConnectionManager::resetVLConnectionsSettings";
    O1SettingsStore store;
    openVLConnectionStore(store);
    // The stored events stay, for a start that follows before they are delivered.
    store.setValue(kVlUsersInfoKey, QString());
    // An empty users text is enough for the next load to take no records; the time is cleared with
    // it so that no old stamp stands beside it.
    store.setValue(kVlSavedTimeKey, QString());
    if (!store.writeToFile())
        qWarning() << "The connection users could not be reset, the next start takes the earlier ones";
}
