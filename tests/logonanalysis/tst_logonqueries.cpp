/*
 * Checks the event-log queries that O1LogAnalyzeEvent sends, by reading them back from the
 * captured log rather than from a return value. Before each test or data row, init() sets up a
 * simulated host and puts one logon for corp\alice in its event log; getLoginEventDetails() must
 * then find that logon before a phase method is called, because the phase queries carry its time,
 * SID, logon id or process id. The phase tests compare whole query texts, while the names tests
 * look for fragments and count the queries made.
 */
#include "logcapture.h"
#include "temporarysimhost.h"
#include "testregistry.h"

#include "o1loganalyzeevent.h"

#include "vplat/eventlog.h"
#include "vplat/osfacts.h"

#include <QTest>

#include <memory>

using namespace vplat;

namespace {

// 08:00:00.500 UTC: the bound's milliseconds show in every timed query.
constexpr qint64 kQueriesLogon = 1714550400500;
// Also expected verbatim in the UserProfile queries, so changing it here means changing those
// texts too.
const QString kQueriesSid = QStringLiteral("S-1-5-21-1-2-3-1105");

// Returns what follows the prefix on the first captured line that starts with it, so a second
// query with the same prefix in one capture would go unseen. Without such a line the result is a
// null string, which compares equal to an empty one but never to an expected query.
QString loggedQueryText(const LogCapture &log, const QString &prefix)
{
    for (const LogCapture::Line &line : log.lines()) {
        if (line.text.startsWith(prefix))
            return line.text.mid(prefix.size());
    }
    return QString();
}

}  // namespace

// The logon event queries: their text, byte for byte, with the logon's facts filled in,
// and the names that a query must carry safely.
class TstLogonQueries : public QObject {
    Q_OBJECT

    std::unique_ptr<TemporaryHostDir> m_dir;
    // Opened on an empty path only so that the member has a value; init() passes it to
    // installTemporarySimHost() before a test uses it. Being declared after m_dir, it is destroyed
    // first.
    sim::SimHost m_host = sim::SimHost::open(QString());

    // Writes the records of one logon into the simulated event log. Time, logon id and process id
    // are the same for every caller, so two logons differ only in domain, user and SID. QVERIFY
    // returns from this helper alone: a failure marks the test failed, but the caller runs on.
    void addLogon(const QString &domain, const QString &user, const QString &sid)
    {
        sim::SimHost::EventLog::Logon logon;
        logon.domain = domain;
        logon.user = user;
        logon.sid = sid;
        logon.utcMs = kQueriesLogon;
        // Hexadecimal here, decimal in the queries: 0x1a2b3 is 65536 + 40960 + 512 + 176 + 3 =
        // 107187, the SubjectLogonId that the Pre Shell texts expect.
        logon.logonId = 0x1a2b3;
        logon.logonProcessId = 712;
        QVERIFY(m_host.eventLog().add(m_host.eventLog().logonRecords(logon)));
    }

private Q_SLOTS:
    void initTestCase()
    {
        // A zone away from UTC makes a mix-up of local time and UTC visible: the logon is at
        // 04:00:00.500 in New York, yet the queries must say 08:00:00.500Z. tzset() makes the C
        // library take up the new TZ value.
        qputenv("TZ", "America/New_York");
        tzset();
    }

    // Qt Test runs this before every test function and every data row, so a logon added by one row
    // is not meant to reach the next. The counts are reset last, so that they start after the
    // setup.
    void init()
    {
        QVERIFY(installTemporarySimHost(m_dir, m_host));
        addLogon(QStringLiteral("corp"), QStringLiteral("alice"), kQueriesSid);
        EventLog::resetCallCounts();
    }

    void logonEvent()
    {
        // The capture has to exist before the lookup, since the query is logged during that call.
        LogCapture log;
        O1LogAnalyzeEvent event;
        QVERIFY(event.getLoginEventDetails(QStringLiteral("corp"), QStringLiteral("alice")));
        // The uneven spacing and mixed quotes are part of the expected text; tidying them here
        // breaks the match.
        const QString expected =
            R"(<QueryList> <Query Path='Security'> <Select>*[System[(EventID=4624)]] and *[EventData[Data[@Name = 'TargetDomainName'] = 'corp']]and *[EventData[Data[@Name = 'TargetUserName'] = 'alice']]and *[EventData[Data[@Name = 'LogonType'] and (Data="2" or Data = "10" or Data ="11") ]]</Select>  </Query></QueryList>)";
        QVERIFY2(log.hasLine(QtDebugMsg, expected), qPrintable(log.allText()));
        QCOMPARE(event.logonTime(), QDateTime::fromMSecsSinceEpoch(kQueriesLogon));
        // Checked separately because QDateTime equality compares the moment only: a UTC value for
        // the same instant would pass the line above.
        QCOMPARE(event.logonTime().timeSpec(), Qt::LocalTime);
        QCOMPARE(event.logonID(), 0x1a2b3);
        QCOMPARE(event.logonPID(), 712);
        QCOMPARE(event.userSID(), kQueriesSid);

        // A fresh object, so that the invalid time at the end shows what a failed lookup leaves
        // and not a value from alice's logon.
        O1LogAnalyzeEvent missing;
        QVERIFY(!missing.getLoginEventDetails(QStringLiteral("corp"), QStringLiteral("bob")));
        QVERIFY(log.contains(QStringLiteral("User logon event not found")));
        QVERIFY(!missing.logonTime().isValid());
    }

    // The phase number picks the method in the switch of phases(); start and end are the complete
    // texts expected after "Start Query: " and "End Query: ". Raw strings keep the backslashes of
    // the Windows paths single.
    void phases_data()
    {
        QTest::addColumn<int>("phase");
        QTest::addColumn<int>("osMajor");
        QTest::addColumn<int>("osMinor");
        QTest::addColumn<QString>("start");
        QTest::addColumn<QString>("end");
        // The only phase whose queries carry no fact of the logon: they ask for process id 0 and
        // have no time bound. phases() expects the call to succeed with both times left invalid.
        QTest::newRow("Session Init") << 0 << 10 << 0
            << R"(<QueryList> <Query Path='Security'><Select> *[System[(EventID = '4688')]] and *[EventData[Data[@Name = 'NewProcessId']and(Data = '0')]]and *[EventData[Data[@Name = 'NewProcessName']and(Data = 'C:\Windows\System32\smss.exe')]]</Select></Query></QueryList>)"
            << R"(<QueryList> <Query Path='Security'><Select>*[System[(EventID = '4689')]]and *[EventData[Data[@Name = 'ProcessId']and(Data = '0')]]and *[EventData[Data[@Name = 'ProcessName']and(Data = 'C:\Windows\System32\smss.exe')]]</Select></Query></QueryList>)";
        QTest::newRow("UserProfile") << 1 << 10 << 0
            << R"(<QueryList> <Query Path='Microsoft-Windows-User Profile Service/Operational'> <Select>*[System[(EventID=1)]] and *[System[TimeCreated[@SystemTime > '2024-05-01T08:00:00.500Z']]]and *[System[Security[@UserID='S-1-5-21-1-2-3-1105']]]</Select>  </Query></QueryList>)"
            << R"(<QueryList> <Query Path='Microsoft-Windows-User Profile Service/Operational'> <Select>*[System[(EventID=2)]] and *[System[TimeCreated[@SystemTime > '2024-05-01T08:00:00.500Z']]]and *[System[Security[@UserID='S-1-5-21-1-2-3-1105']]]</Select>  </Query></QueryList>)";
        QTest::newRow("GPO") << 2 << 10 << 0
            << R"(<QueryList> <Query Path='Microsoft-Windows-GroupPolicy/Operational'> <Select>*[System[(EventID=4001)]] and *[System[TimeCreated[@SystemTime > '2024-05-01T08:00:00.500Z']]]and *[EventData[Data[@Name = 'PrincipalSamName']and (Data = 'corp\alice')]]</Select>  </Query></QueryList>)"
            << R"(<QueryList> <Query Path='Microsoft-Windows-GroupPolicy/Operational'> <Select>*[System[(EventID=8001)]] and *[System[TimeCreated[@SystemTime > '2024-05-01T08:00:00.500Z']]]and *[EventData[Data[@Name = 'PrincipalSamName']and (Data = 'corp\alice')]]</Select>  </Query></QueryList>)";
        QTest::newRow("GPO Scripts") << 3 << 10 << 0
            << R"(<QueryList> <Query Path='Microsoft-Windows-GroupPolicy/Operational'> <Select>*[System[(EventID=4018)]] and *[System[TimeCreated[@SystemTime > '2024-05-01T08:00:00.500Z']]]and *[EventData[Data[@Name = 'PrincipalSamName']and (Data = 'corp\alice')]]and *[EventData[Data[@Name = 'ScriptType']and(Data = '1')]]</Select>  </Query></QueryList>)"
            << R"(<QueryList> <Query Path='Microsoft-Windows-GroupPolicy/Operational'> <Select>*[System[(EventID=5018)]] and *[System[TimeCreated[@SystemTime > '2024-05-01T08:00:00.500Z']]]and *[EventData[Data[@Name = 'PrincipalSamName']and (Data = 'corp\alice')]]and *[EventData[Data[@Name = 'ScriptType']and(Data = '1')]]</Select>  </Query></QueryList>)";
        // Shared by the two Pre Shell rows, as only the start query depends on the system version.
        const QString preShellEnd =
            R"(<QueryList> <Query Path='Security'><Select>*[System[(EventID = '4688')]]and *[System[TimeCreated[@SystemTime > '2024-05-01T08:00:00.500Z']]]and *[EventData[Data[@Name = 'SubjectLogonId']and(Data = '107187')]]and *[EventData[Data[@Name = 'NewProcessName']and (Data = 'C:\Windows\explorer.exe' or  Data = 'C:\Windows\System32\rdpinit.exe')]]</Select></Query></QueryList>)";
        QTest::newRow("Pre Shell on 10.0") << 4 << 10 << 0
            << R"(<QueryList> <Query Path='Security'><Select> *[System[(EventID = '4688')]] and *[System[TimeCreated[@SystemTime > '2024-05-01T08:00:00.500Z']]] and *[EventData[Data[@Name = 'ParentProcessName'] and (Data = 'c:\windows\system32\winlogon.exe')]] and *[EventData[Data[@Name = 'SubjectLogonId'] and (Data = '107187')]] and *[EventData[Data[@Name = 'NewProcessName'] and (Data = 'C:\Windows\System32\userinit.exe')]] </Select></Query></QueryList>)"
            << preShellEnd;
        // On 6.3 the start query finds userinit.exe by its creator's process id, 712 from
        // addLogon(), where the 10.0 row expects the parent's name together with the logon id.
        QTest::newRow("Pre Shell on 6.3") << 4 << 6 << 3
            << R"(<QueryList> <Query Path='Security'><Select> *[System[(EventID = '4688')]] and *[System[TimeCreated[@SystemTime > '2024-05-01T08:00:00.500Z']]] and *[EventData[Data[@Name = 'ProcessId'] and (Data = '712')]] and *[EventData[Data[@Name = 'NewProcessName'] and (Data = 'C:\Windows\System32\userinit.exe')]] </Select></Query></QueryList>)"
            << preShellEnd;
    }

    void phases()
    {
        QFETCH(int, phase);
        QFETCH(int, osMajor);
        QFETCH(int, osMinor);
        QFETCH(QString, start);
        QFETCH(QString, end);
        // Set before the event object is made, so that the version is in place for whatever reads
        // it. The build number stays 9600 in every row; only major and minor vary.
        QVERIFY(m_host.machine().setOs(QStringLiteral("Microsoft Windows"), OsFacts::Version{osMajor, osMinor, 9600},
                                       osMajor >= 10));
        O1LogAnalyzeEvent event;
        QVERIFY(event.getLoginEventDetails(QStringLiteral("corp"), QStringLiteral("alice")));
        // Created after the logon lookup, so that the texts searched below come from the phase
        // call.
        LogCapture log;
        QDateTime startTime;
        QDateTime endTime;
        const QString domain = QStringLiteral("corp");
        const QString user = QStringLiteral("alice");
        // Phase 4 takes the default branch, and so would any new number: a row for another phase
        // needs a case of its own.
        switch (phase) {
        case 0:
            QVERIFY(event.getSessionInitPhase(startTime, endTime));
            break;
        case 1:
            QVERIFY(event.getUserProfilePhase(startTime, endTime));
            break;
        case 2:
            QVERIFY(event.getGPOPhase(domain, user, startTime, endTime));
            break;
        case 3:
            QVERIFY(event.getGPOScriptsPhase(domain, user, startTime, endTime));
            break;
        default:
            QVERIFY(event.getPreShellPhase(startTime, endTime));
        }
        // Texts are compared before times, so a changed query is reported as a text difference and
        // not as a missing time.
        QCOMPARE(loggedQueryText(log, QStringLiteral("Start Query: ")), start);
        QCOMPARE(loggedQueryText(log, QStringLiteral("End Query: ")), end);
        QVERIFY2(!log.contains(QStringLiteral("The query is not valid.")), qPrintable(log.allText()));
        // The logon's own records answer every phase the monitor measures.
        QCOMPARE(startTime.isValid(), phase != 0);
        QCOMPARE(endTime.isValid(), phase != 0);
        // An invalid QDateTime has no meaningful distance, so Session Init is left out. For the
        // others the simulated records put the end one second after the start.
        if (phase != 0)
            QCOMPARE(startTime.msecsTo(endTime), 1000);
    }

    // Names go into their literal XML-escaped, in the quote they do not hold; a name that
    // holds both is not queried. The logon's own events are still found.
    void names_data()
    {
        QTest::addColumn<QString>("domain");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("logonLiterals");    // empty: no logon query
        QTest::addColumn<QString>("accountLiteral");   // empty: no group-policy query
        // The apostrophe sits in the user name alone, so the domain keeps single quotes while the
        // user gets double ones. The group-policy query holds domain and user in one literal, so
        // there the whole of corp\o'brien is in double quotes.
        QTest::newRow("O'Brien") << "corp" << "o'brien" << R"(= 'corp']]and *[EventData[Data[@Name = 'TargetUserName'] = "o'brien"]])"
                                 << R"((Data = "corp\o'brien"))";
        QTest::newRow("a&b") << "a&b" << "alice" << R"(= 'a&amp;b']]and *[EventData[Data[@Name = 'TargetUserName'] = 'alice']])"
                             << R"((Data = 'a&amp;b\alice'))";
        QTest::newRow("angle brackets") << "<x>" << "alice"
                                        << R"(= '&lt;x&gt;']]and *[EventData[Data[@Name = 'TargetUserName'] = 'alice']])"
                                        << R"((Data = '&lt;x&gt;\alice'))";
        // Guards against filling the query by chained QString::arg() calls, where a %2 brought in
        // by the domain would be replaced by the next value. The name has to come through
        // unchanged.
        QTest::newRow("a placeholder in a name") << "corp%2" << "alice"
                                                 << R"(= 'corp%2']]and *[EventData[Data[@Name = 'TargetUserName'] = 'alice']])"
                                                 << R"((Data = 'corp%2\alice'))";
        // Separately, each name holds one kind of quote and can be written in the other, so the
        // logon query is made. Joined as o'corp\a"b they hold both kinds, so no group-policy query
        // is possible.
        QTest::newRow("each quote in one of them") << "o'corp" << "a\"b"
                                                   << R"(= "o'corp"]]and *[EventData[Data[@Name = 'TargetUserName'] = 'a"b']])"
                                                   << "";
        // The user name alone holds both quotes, so neither the logon query nor the group-policy
        // queries are made.
        QTest::newRow("both quotes") << "corp" << "o'\"x" << "" << "";
    }

    void names()
    {
        QFETCH(QString, domain);
        QFETCH(QString, user);
        QFETCH(QString, logonLiterals);
        QFETCH(QString, accountLiteral);
        // This logon stands beside alice's from init(). Its own SID lets the userSID() check below
        // tell that the lookup found this record and not the other.
        addLogon(domain, user, QStringLiteral("S-1-5-21-77"));
        // Starts the count again after the records were added, so the totals below cover the
        // lookups only.
        EventLog::resetCallCounts();
        LogCapture log;
        O1LogAnalyzeEvent event;
        QCOMPARE(event.getLoginEventDetails(domain, user), !logonLiterals.isEmpty());
        // Counting the calls shows that an unquotable name is refused before a query is made, not
        // merely that a query found nothing. The cast gives both sides of QCOMPARE the same type.
        QCOMPARE(EventLog::callCount(QStringLiteral("query")), quint64(logonLiterals.isEmpty() ? 0 : 1));
        if (!logonLiterals.isEmpty()) {
            QVERIFY2(log.contains(logonLiterals), qPrintable(log.allText()));
            QCOMPARE(event.userSID(), QStringLiteral("S-1-5-21-77"));
        }
        QDateTime start;
        QDateTime end;
        // Expected to return true even when no query can be written; the refusal shows only in the
        // call count and the invalid start time.
        QVERIFY(event.getGPOPhase(domain, user, start, end));
        const quint64 policyQueries = accountLiteral.isEmpty() ? 0 : 2;
        // The count runs on from the logon lookup, and a group-policy phase adds a start and an
        // end query: 1 + 2 = 3 for O'Brien, 1 + 0 = 1 for a quote of each kind, and 0 for both
        // quotes in one name.
        QCOMPARE(EventLog::callCount(QStringLiteral("query")), quint64(logonLiterals.isEmpty() ? 0 : 1) + policyQueries);
        if (!accountLiteral.isEmpty()) {
            QVERIFY2(loggedQueryText(log, QStringLiteral("Start Query: ")).contains(accountLiteral), qPrintable(log.allText()));
            QVERIFY(start.isValid());
            QVERIFY(end.isValid());
        } else {
            QVERIFY(!start.isValid());
        }
    }
};

// The moc include that follows is needed because the Q_OBJECT class is defined in a .cpp file, and
// it must stay below the class it refers to.
VELMORA_TEST(TstLogonQueries, "logonqueries")
#include "tst_logonqueries.moc"
