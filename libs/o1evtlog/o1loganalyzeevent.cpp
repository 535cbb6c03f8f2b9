/*
 * Builds structured event-log queries for one logon and takes the creation time of the newest
 * event each one finds. A successful getLoginEventDetails comes first: it stores the logon's time,
 * ids and SID, and the phase methods put these into their query templates. Every phase ends in
 * getPhaseEvent, which runs a start and an end query through a collector of its own each. A
 * missing phase event is no error: it shows only in a time left unwritten.
 */
#include "o1loganalyzeevent.h"

#include "o1evtlogcollector.h"
#include "o1log.h"

#include "vplat/codes.h"
#include "vplat/host.h"
#include "vplat/osfacts.h"

#include <QtDebug>

namespace {

// Positions in the EventData of a Security 4624 event.
constexpr int kTargetUserSid = 4;
// Counted from 0. The event also carries a SubjectLogonId, at position 3, which belongs to the
// account that asked for the logon and not to the user who logged on.
constexpr int kTargetLogonId = 7;
// Serves kPreShellStartQueryBefore10, which finds userinit.exe by the process that created it.
constexpr int kLogonProcessId = 16;

// Names go in as whole XPath literals (quotes included): %1 domain, %2 user.
const QString kLogonQuery = QStringLiteral(
    "<QueryList> <Query Path='Security'> <Select>*[System[(EventID=4624)]] and *[EventData[Data[@Name = "
    "'TargetDomainName'] = %1]]and *[EventData[Data[@Name = 'TargetUserName'] = %2]]and *[EventData[Data[@Name = "
    "'LogonType'] and (Data=\"2\" or Data = \"10\" or Data =\"11\") ]]</Select>  </Query></QueryList>");

// %1 the session manager's process id.
const QString kSessionInitStartQuery = QStringLiteral(
    "<QueryList> <Query Path='Security'><Select> *[System[(EventID = '4688')]] and *[EventData[Data[@Name = "
    "'NewProcessId']and(Data = '%1')]]and *[EventData[Data[@Name = 'NewProcessName']and(Data = "
    "'C:\\Windows\\System32\\smss.exe')]]</Select></Query></QueryList>");
// A process-end event names its fields ProcessId and ProcessName, without the "New" of the start
// event, so the two templates cannot share their conditions.
const QString kSessionInitEndQuery = QStringLiteral(
    "<QueryList> <Query Path='Security'><Select>*[System[(EventID = '4689')]]and *[EventData[Data[@Name = "
    "'ProcessId']and(Data = '%1')]]and *[EventData[Data[@Name = 'ProcessName']and(Data = "
    "'C:\\Windows\\System32\\smss.exe')]]</Select></Query></QueryList>");

// %1 the time bound, %2 the user's SID; %3 the event id.
const QString kUserProfileQuery = QStringLiteral(
    "<QueryList> <Query Path='Microsoft-Windows-User Profile Service/Operational'> <Select>*[System[(EventID=%3)]] "
    "and *[System[TimeCreated[@SystemTime > '%1']]]and *[System[Security[@UserID='%2']]]</Select>  "
    "</Query></QueryList>");

// %1 the time bound, %2 the account as a whole XPath literal; %3 the event id.
const QString kGPOQuery = QStringLiteral(
    "<QueryList> <Query Path='Microsoft-Windows-GroupPolicy/Operational'> <Select>*[System[(EventID=%3)]] and "
    "*[System[TimeCreated[@SystemTime > '%1']]]and *[EventData[Data[@Name = 'PrincipalSamName']and (Data = "
    "%2)]]</Select>  </Query></QueryList>");
// Keeps the placeholder numbers of kGPOQuery, since getPolicyPhase fills either template with the
// same arguments; the ScriptType condition is the only addition.
const QString kGPOScriptsQuery = QStringLiteral(
    "<QueryList> <Query Path='Microsoft-Windows-GroupPolicy/Operational'> <Select>*[System[(EventID=%3)]] and "
    "*[System[TimeCreated[@SystemTime > '%1']]]and *[EventData[Data[@Name = 'PrincipalSamName']and (Data = "
    "%2)]]and *[EventData[Data[@Name = 'ScriptType']and(Data = '1')]]</Select>  </Query></QueryList>");

// %1 the time bound, %2 the logon id (Windows 10 and later) or the logon process id.
const QString kPreShellStartQuery = QStringLiteral(
    "<QueryList> <Query Path='Security'><Select> *[System[(EventID = '4688')]] and *[System[TimeCreated[@SystemTime "
    "> '%1']]] and *[EventData[Data[@Name = 'ParentProcessName'] and (Data = "
    "'c:\\windows\\system32\\winlogon.exe')]] and *[EventData[Data[@Name = 'SubjectLogonId'] and (Data = '%2')]] "
    "and *[EventData[Data[@Name = 'NewProcessName'] and (Data = 'C:\\Windows\\System32\\userinit.exe')]] "
    "</Select></Query></QueryList>");
// Here %2 is matched against the creating process's id, so it takes the logon process id where
// kPreShellStartQuery takes the logon id.
const QString kPreShellStartQueryBefore10 = QStringLiteral(
    "<QueryList> <Query Path='Security'><Select> *[System[(EventID = '4688')]] and *[System[TimeCreated[@SystemTime "
    "> '%1']]] and *[EventData[Data[@Name = 'ProcessId'] and (Data = '%2')]] and *[EventData[Data[@Name = "
    "'NewProcessName'] and (Data = 'C:\\Windows\\System32\\userinit.exe')]] </Select></Query></QueryList>");
// Either program ends the phase; where both have started, the newer event gives the time.
const QString kPreShellEndQuery = QStringLiteral(
    "<QueryList> <Query Path='Security'><Select>*[System[(EventID = '4688')]]and *[System[TimeCreated[@SystemTime > "
    "'%1']]]and *[EventData[Data[@Name = 'SubjectLogonId']and(Data = '%2')]]and *[EventData[Data[@Name = "
    "'NewProcessName']and (Data = 'C:\\Windows\\explorer.exe' or  Data = "
    "'C:\\Windows\\System32\\rdpinit.exe')]]</Select></Query></QueryList>");

// Stands between the subject of the warning and the account's name, so both callers must put their
// text around it in that order.
const char *const kUnquotable = "holds both quote kinds, its logon events are not looked up: ";

// For the debug log only. An end before the start gives a negative number; a time that is not
// valid gives 0.
qint64 millisecondsBetween(const QDateTime &from, const QDateTime &to)
{
    return from.isValid() && to.isValid() ? from.msecsTo(to) : 0;
}

}  // namespace

O1LogAnalyzeEvent::O1LogAnalyzeEvent() = default;

// O'Brien comes back in double quotes, a name without quotes in single ones. On false, literal is
// left unwritten.
bool O1LogAnalyzeEvent::xpathLiteral(const QString &text, QString *literal)
{
    // XPath 1.0 has no escape for a quote inside a literal, so the delimiter must be the kind that
    // the text lacks.
    const bool single = text.contains(QLatin1Char('\''));
    const bool dbl = text.contains(QLatin1Char('"'));
    if (single && dbl)
        return false;
    QString escaped = text;
    // The ampersand goes first: replaced last, it would also hit the ampersands that the other two
    // replacements bring in, and the name would no longer match.
    escaped.replace(QLatin1Char('&'), QLatin1String("&amp;"))
        .replace(QLatin1Char('<'), QLatin1String("&lt;"))
        .replace(QLatin1Char('>'), QLatin1String("&gt;"));
    const QChar quote = single ? QLatin1Char('"') : QLatin1Char('\'');
    *literal = quote + escaped + quote;
    return true;
}

bool O1LogAnalyzeEvent::samNameLiteral(const QString &domain, const QString &user, QString *literal)
{
    // The joined name is checked as one text: a domain with a single quote and a user with a
    // double quote each have a literal, but together they have none.
    return xpathLiteral(domain + QLatin1Char('\\') + user, literal);
}

// The templates compare with "greater than", so with a bound of .500 an event at exactly .500 is
// left out and one at .501 is found. A logon time that is not valid gives an empty text.
QString O1LogAnalyzeEvent::timeBound() const
{
    // Three fraction digits: Qt's "zz" writes the milliseconds twice (500 ms as ".55"), a
    // bound up to 90 ms past the logon.
    return m_logonTime.toUTC().toString(QStringLiteral("yyyy-MM-ddThh:mm:ss.zzzZ"));
}

bool O1LogAnalyzeEvent::getLoginEventDetails(const QString &domain, const QString &user)
{
    QString domainLiteral;
    QString userLiteral;
    if (!xpathLiteral(domain, &domainLiteral) || !xpathLiteral(user, &userLiteral)) {
        qWarning().noquote() << QStringLiteral("The domain or user name ") + QLatin1String(kUnquotable) + domain
                                    + QLatin1Char('\\') + user;
        return false;
    }
    // One pass of substitution: a name holding "%2" stays as it is.
    const QString query = kLogonQuery.arg(domainLiteral, userLiteral);
    logDebug(0).noquote() << query;
    O1EvtLogCollector collector;
    int count = 0;
    collector.getWinEvent(QString(), query, count);
    // An event whose time did not render is no logon to measure from.
    if (count == 0 || !collector.hasDateProperty(vplat::EvtSystemTimeCreated)) {
        // The facts of an earlier successful call stay in place here, so callers must go by the
        // result and not by the members.
        qWarning() << "User logon event not found";
        return false;
    }
    logDebug(0) << "Going to get properties";
    logDebug(0) << "System Data read : Process Id:" << collector.readSystemIntProperty(vplat::EvtSystemProcessID);
    m_logonTime = collector.readDateProperty(vplat::EvtSystemTimeCreated);
    m_logonID = collector.readUserIntProperty(kTargetLogonId);
    m_logonPID = collector.readUserIntProperty(kLogonProcessId);
    m_userSID = collector.readUserSidProperty(kTargetUserSid);
    logDebug(0) << " Date Created: " << m_logonTime.toUTC().toString() << " SID: " << m_userSID
                << " LogonID: " << m_logonID << " Logon PID: " << m_logonPID;
    return true;
}

bool O1LogAnalyzeEvent::getPhaseEvent(const QString &startQuery, const QString &endQuery, QDateTime &start,
                                      QDateTime &end) const
{
    logDebug(0).noquote() << "Start Query: " + startQuery;
    {
        // Scoped so that the first collector is gone before the end query runs.
        O1EvtLogCollector collector;
        int count = 0;
        collector.getWinEvent(QString(), startQuery, count);
        // Without the check for a rendered time, the epoch would overwrite the caller's start.
        if (count > 0 && collector.hasDateProperty(vplat::EvtSystemTimeCreated)) {
            logDebug(0) << "Going to get properties";
            start = collector.readDateProperty(vplat::EvtSystemTimeCreated);
            logDebug(0) << " Start date Created: "
                        << start.toUTC().toString(QStringLiteral("yyyy-MM-ddThh:mm:ss.zzz"));
        } else {
            logDebug(0) << " start event not found ";
        }
    }
    logDebug(0).noquote() << "End Query: " + endQuery;
    O1EvtLogCollector collector;
    int count = 0;
    collector.getWinEvent(QString(), endQuery, count);
    if (count > 0 && collector.hasDateProperty(vplat::EvtSystemTimeCreated)) {
        logDebug(0) << "Going to get properties";
        end = collector.readDateProperty(vplat::EvtSystemTimeCreated);
        logDebug(0) << " End  date Created: " << end.toUTC().toString(QStringLiteral("yyyy-MM-ddThh:mm:ss.zzzZ"));
    } else {
        logDebug(0) << "end event not found ";
    }
    // A time that was not found enters here with the value the caller passed in.
    logDebug(0) << "load time (miliseconds): " << millisecondsBetween(start, end);
    return true;
}

bool O1LogAnalyzeEvent::getSessionInitPhase(QDateTime &start, QDateTime &end) const
{
    const QString pid = QString::number(m_sessionInitPID);
    return getPhaseEvent(kSessionInitStartQuery.arg(pid), kSessionInitEndQuery.arg(pid), start, end);
}

bool O1LogAnalyzeEvent::getUserProfilePhase(QDateTime &start, QDateTime &end) const
{
    const QString bound = timeBound();
    // The SID's text consists of letters, digits and hyphens, so it goes between the template's
    // own quotes without xpathLiteral. Arguments follow the placeholder numbers, not their places
    // in the text, where %3 comes first.
    return getPhaseEvent(kUserProfileQuery.arg(bound, m_userSID, QStringLiteral("1")),
                         kUserProfileQuery.arg(bound, m_userSID, QStringLiteral("2")), start, end);
}

bool O1LogAnalyzeEvent::getPolicyPhase(const QString &queryTemplate, const QString &startId, const QString &endId,
                                       const QString &domain, const QString &user, QDateTime &start,
                                       QDateTime &end) const
{
    QString account;
    if (!samNameLiteral(domain, user, &account)) {
        qWarning().noquote() << QStringLiteral("The account ") + QLatin1String(kUnquotable) + domain
                                    + QLatin1Char('\\') + user;
        // Counts as a phase without events: start and end stay as they were, and the warning is
        // the only sign.
        return true;
    }
    const QString bound = timeBound();
    return getPhaseEvent(queryTemplate.arg(bound, account, startId), queryTemplate.arg(bound, account, endId), start,
                         end);
}

bool O1LogAnalyzeEvent::getGPOPhase(const QString &domain, const QString &user, QDateTime &start,
                                    QDateTime &end) const
{
    return getPolicyPhase(kGPOQuery, QStringLiteral("4001"), QStringLiteral("8001"), domain, user, start, end);
}

bool O1LogAnalyzeEvent::getGPOScriptsPhase(const QString &domain, const QString &user, QDateTime &start,
                                           QDateTime &end) const
{
    return getPolicyPhase(kGPOScriptsQuery, QStringLiteral("4018"), QStringLiteral("5018"), domain, user, start, end);
}

bool O1LogAnalyzeEvent::getPreShellPhase(QDateTime &start, QDateTime &end) const
{
    const QString bound = timeBound();
    // Windows 11 also reports major version 10; Windows 8.1 reports 6.3 and takes the older
    // template.
    const bool windows10 = vplat::Host::instance().os().version().major >= 10;
    const QString startQuery = windows10 ? kPreShellStartQuery.arg(bound, QString::number(m_logonID))
                                         : kPreShellStartQueryBefore10.arg(bound, QString::number(m_logonPID));
    // The end query needs the logon id on every version, even where the start went by process id.
    // The number goes in as decimal text: 0x3E7 becomes 999.
    return getPhaseEvent(startQuery, kPreShellEndQuery.arg(bound, QString::number(m_logonID)), start, end);
}
