/*
 * Runs the session tracker against a simulated host and checks the records it lists, the changes
 * it announces and the host calls it makes. Each test gets a new harness from init(), logs users
 * on with logon() and calls scan() where the tracker must follow them; without a scan it follows
 * no session, however many the host has. Injected faults and direct edits of the host's state file
 * then change what the system answers between two steps. Results are compared as joined strings,
 * so content and order are checked together.
 */
#include "logcapture.h"
#include "testregistry.h"
#include "trackerfixture.h"

#include "rdsessions/o1processinfo.h"
#include "rdsessions/o1sessioninfo.h"
#include "rdsessions/wtsutils.h"

#include "vplat/codes.h"
#include "vplat/host.h"
#include "vplat/remotedesktop.h"
#include "vplat/statefiles.h"

#include <QJsonArray>
#include <QScopeGuard>
#include <QTest>

#include <memory>

namespace {

// The tracker's map as the host's sessions give it, without its thread.
void scan(TrackerHarness &h)
{
    // Takes the host's sessions as they are at this call. What a test changes on the host
    // afterwards reaches the tracker's map only with another scan, and several tests work in that
    // gap.
    QList<vplat::WtsSessionEntry> sessions;
    vplat::Host::instance().wts().enumerateSessions(vplat::WtsServer::current(), &sessions);
    h.tracker().checkAllSessions(&sessions);
}

// Edits one member of a session's row.
bool setSessionMember(const QString &root, quint32 id, const QString &member, const QJsonValue &value)
{
    // JSON arrays and objects are values here: the edited row has to go back into the array and
    // the array into the file object, or the edit is lost. The callback returns true even when no
    // row has the id, so the result does not tell whether a session was changed.
    return vplat::StateFiles(root).update(vplat::RemoteDesktop::fileName(), [&](QJsonObject &file) {
        QJsonArray sessions = file.value(QStringLiteral("sessions")).toArray();
        for (qsizetype i = 0; i < sessions.size(); ++i) {
            QJsonObject row = sessions.at(i).toObject();
            if (row.value(QStringLiteral("id")).toInt() != int(id))
                continue;
            row.insert(member, value);
            sessions.replace(i, row);
        }
        file.insert(QStringLiteral("sessions"), sessions);
        return true;
    });
}

// Flattens the host's journal to "action id" strings such as "logoffSession 2", in journal order,
// so that one list comparison covers which calls were made, on which session and in which
// sequence.
QStringList journaledActions(TrackerHarness &h)
{
    QStringList actions;
    for (const QJsonObject &entry : h.host().host().journal().entries(QStringLiteral("wts")))
        actions << entry.value(QStringLiteral("action")).toString() + QLatin1Char(' ')
                       + QString::number(entry.value(QStringLiteral("sessionId")).toInteger());
    return actions;
}

}  // namespace

// The session and process lists, the look-ups they are made of, and the actions and
// messages on the followed sessions.
class TstSessionLists : public QObject {
    Q_OBJECT

    std::unique_ptr<TrackerHarness> m_harness;
    TrackerHarness &h() { return *m_harness; }

    quint32 logon(const QString &domain, const QString &user, const QString &program = {}, const QString &client = {})
    {
        vplat::sim::SimHost::Sessions::LogonOptions options;
        options.initialProgram = program;
        options.client = client;
        options.upn = user + QStringLiteral("@corp.example");
        return h().sessions().logon(domain, user, options);
    }

private Q_SLOTS:
    void init()
    {
        m_harness = std::make_unique<TrackerHarness>();
        QVERIFY(m_harness->isValid());
        // These two lines set up the domain cases: DESK-1 counts as this machine although its case
        // differs, CORP resolves to corp.example, and a domain not added here, such as FAR, fails
        // its look-up.
        QVERIFY(h().host().host().machine().setHostName(QStringLiteral("desk-1")));
        QVERIFY(h().host().host().directory().addDomain(QStringLiteral("CORP"), QStringLiteral("corp.example")));
    }
    void cleanup() { m_harness.reset(); }

    // One record per followed session with a user, in ascending id: the domain resolved
    // unless local or Azure AD, the type from the initial program, the address and the
    // times as the system gives them.
    void sessionRecords()
    {
        QCOMPARE(logon(QStringLiteral("FAR"), QStringLiteral("dave"), QStringLiteral("notepad.exe")), 2u);
        QCOMPARE(logon(QStringLiteral("CORP"), QStringLiteral("alice"), QString(), QStringLiteral("10.0.0.7")), 3u);
        QCOMPARE(logon(QStringLiteral("DESK-1"), QStringLiteral("bob"), QStringLiteral("rdpinit.exe"),
                       QStringLiteral("fe80::1")),
                 4u);
        QCOMPARE(logon(QStringLiteral("AzureAD"), QStringLiteral("carol"), QStringLiteral("a||b")), 5u);
        // Puts the disconnect 60 seconds into the past, the offset that the check of the
        // disconnect time subtracts again.
        QVERIFY(h().sessions().disconnect(2, 60));
        scan(h());
        // Edited after the scan and still reported as "unhandled" below, so the address must be
        // read when the list is built, not when the session was first followed.
        QVERIFY(setSessionMember(h().host().host().root(), 5, QStringLiteral("client"), QJsonObject{{"family", 17}}));

        LogCapture log;
        const QList<O1SessionInfo *> records = h().tracker().getRDPSessionsList();
        // The caller owns the records. The guard deletes them also when a failing QCOMPARE returns
        // early from the test.
        const auto release = qScopeGuard([&records] { qDeleteAll(records); });
        QCOMPARE(records.size(), 4);
        QStringList rows;
        for (const O1SessionInfo *record : records) {
            rows << QStringList{record->sessionID(),     record->userName(),     record->domainName(),
                                record->userUPN(),       record->state(),        record->sessionType(),
                                record->clientAddress(), record->sessionName(), record->sessionInitProgram()}
                        .join(QLatin1Char('|'));
        }
        // The third field shows the domain cases: FAR keeps its name after the failed look-up,
        // CORP is replaced by corp.example, DESK-1 and AzureAD stay without one. The sixth follows
        // the program: none gives DESKTOP, rdpinit.exe RAIL, one with "||" ALTERNATE_SHELL,
        // another UNKNOWN.
        QCOMPARE(rows, (QStringList{"2|dave|FAR|dave@corp.example|DISCONNECTED|UNKNOWN|unspecified|RDP-Tcp#0|notepad.exe",
                                    "3|alice|corp.example|alice@corp.example|ACTIVE|DESKTOP|10.0.0.7|RDP-Tcp#1|",
                                    "4|bob|DESK-1|bob@corp.example|ACTIVE|RAIL|ipv6|RDP-Tcp#2|rdpinit.exe",
                                    "5|carol|AzureAD|carol@corp.example|ACTIVE|ALTERNATE_SHELL|unhandled|RDP-Tcp#3|a||b"}));
        QVERIFY(log.contains(QStringLiteral("failed to getFQDN for given domain:  \"FAR\"")));
        QVERIFY(log.contains(QStringLiteral("This is local user, FQDN for this machine will not be looked up")));
        QVERIFY(log.contains(QStringLiteral("This is AzureAD user, FQDN for this machine will not be looked up")));

        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        QVERIFY(qAbs(now - 60000 - records.at(0)->disConnectTime().toLongLong()) < 60000);
        QVERIFY(qAbs(now - records.at(1)->logonTime().toLongLong()) < 60000);
        // Never disconnected: the zero FILETIME of 1601.
        QCOMPARE(records.at(1)->disConnectTime(), QStringLiteral("-11644473600000"));
    }

    // The same user logged off and on again between two scans: the logon time the scan
    // reads tells the new session from the old; one it cannot read changes nothing.
    void sameUserLoggedOnAgain()
    {
        QCOMPARE(logon(QStringLiteral("CORP"), QStringLiteral("alice")), 2u);
        scan(h());
        h().recorded().clear();
        // Lets only the query for session 2 fail. The fault has to be spent in the next scan,
        // since the one after it must read the changed logon time.
        QVERIFY(h().host().host().faults().inject(QStringLiteral("wts"), QStringLiteral("querySessionInfo"),
                                                  {{QStringLiteral("sessionId"), 2}}, 1722));
        scan(h());
        QVERIFY(h().recorded().all().isEmpty());
        // A minute ahead of the clock, so it cannot equal the time recorded at the real logon. Id,
        // domain and user stay the same, leaving the time as the only difference.
        const qint64 later = QDateTime::currentMSecsSinceEpoch() + 60000;
        QVERIFY(setSessionMember(h().host().host().root(), 2, QStringLiteral("logonMs"), later));
        scan(h());
        // The old session's end is announced before the new logon, so a receiver that keys its
        // data by session id can drop the old entry first.
        QCOMPARE(h().recorded().all(), (QStringList{"disconnect 2", "file-disconnect 2",
                                                    "logon 2 CORP alice alice@corp.example", "file-logon 2 new"}));
        h().recorded().clear();
        // The new logon time must have been stored by the previous scan; otherwise each further
        // scan would announce the logon again.
        scan(h());
        QVERIFY(h().recorded().all().isEmpty());
    }

    // Only the session information unreadable: the session stays listed with its names
    // read on their own, and without times.
    void sessionInformationUnreadable()
    {
        QCOMPARE(logon(QStringLiteral("CORP"), QStringLiteral("alice")), 2u);
        QCOMPARE(logon(QStringLiteral("CORP"), QStringLiteral("bob")), 3u);
        scan(h());
        QVERIFY(h().host().host().faults().inject(QStringLiteral("wts"), QStringLiteral("querySessionInfo"),
                                                  {{QStringLiteral("sessionId"), 3}}, 1722));
        const QList<O1SessionInfo *> records = h().tracker().getRDPSessionsList();
        const auto release = qScopeGuard([&records] { qDeleteAll(records); });
        QCOMPARE(records.size(), 2);
        QVERIFY(!records.at(0)->logonTime().isEmpty());
        const O1SessionInfo *bob = records.at(1);
        QCOMPARE((QStringList{bob->sessionID(), bob->userName(), bob->domainName(), bob->sessionName(), bob->state()}),
                 (QStringList{"3", "bob", "corp.example", "RDP-Tcp#1", "ACTIVE"}));
        // Unreadable times are empty strings, unlike a time that was read as zero, which gives the
        // 1601 value in sessionRecords().
        QCOMPARE((QStringList{bob->logonTime(), bob->connectTime(), bob->disConnectTime(), bob->lastInputTime()}),
                 (QStringList{QString(), QString(), QString(), QString()}));
    }

    // A followed session whose user can no longer be read is left out of the list but
    // still counted; a record of unreadable times prints them as the epoch.
    void sessionsThatEnded()
    {
        QCOMPARE(logon(QStringLiteral("CORP"), QStringLiteral("alice")), 2u);
        QCOMPARE(logon(QStringLiteral("CORP"), QStringLiteral("bob")), 3u);
        scan(h());
        // Removes the session behind the tracker's back: its map still holds id 2, but the host
        // can no longer name the user.
        QVERIFY(h().sessions().purge(2));
        LogCapture log;
        const QList<O1SessionInfo *> records = h().tracker().getRDPSessionsList();
        QCOMPARE(records.size(), 1);
        QCOMPARE(records.first()->userName(), QStringLiteral("bob"));
        qDeleteAll(records);
        QVERIFY(log.contains(QStringLiteral("Skipping addition of empty user session to the map for Session ID :  2")));
        // Counts the map, which no scan has updated since the purge, hence 2 beside a list of 1.
        QCOMPARE(h().tracker().getSessionCount(), 2);

        O1SessionInfo empty;
        empty.setSessionID(QStringLiteral("9"));
        log.clear();
        empty.printDeatils();
        // Built with the same local-time conversion and format as the printed text, so the check
        // holds in any time zone.
        const QString epoch = QDateTime::fromMSecsSinceEpoch(0).toLocalTime().toString("yyyy-MM-ddThh:mm:ss.zzz");
        QCOMPARE(log.lines().size(), 1);
        QVERIFY(log.lines().first().text.startsWith(QStringLiteral("Session ID: 9 Domain:  User: Session State: ")));
        QCOMPARE(log.lines().first().text.count(epoch), 4);
    }

    // Every session's processes for -1, their owners resolved; an owner that cannot be
    // resolved leaves the names empty and the process listed.
    void processes()
    {
        QCOMPARE(logon(QStringLiteral("CORP"), QStringLiteral("alice")), 2u);
        QCOMPARE(logon(QStringLiteral("CORP"), QStringLiteral("bob")), 3u);
        vplat::WtsProcessEntry orphan;
        orphan.processId = 77;
        orphan.imageName = QStringLiteral("orphan.exe");
        orphan.userSid = QStringLiteral("S-1-5-21-9-9-9-9");
        // User and kernel time are added for the CPU figure: 30 + 12 gives the "42" expected
        // below.
        orphan.userTime = 30;
        orphan.kernelTime = 12;
        orphan.workingSet = 4096;
        QVERIFY(h().sessions().addProcess(3, orphan));
        LogCapture log;
        // No scan precedes this, so the process list comes from the host and not from the followed
        // sessions.
        const QList<O1ProcessInfo *> all = h().tracker().getRDPProcessList(quint32(-1));
        const auto release = qScopeGuard([&all] { qDeleteAll(all); });
        QStringList rows;
        for (const O1ProcessInfo *process : all)
            rows << QStringList{process->sessionID(), process->processName(), process->domainName(),
                                process->userName(), process->cpuUsage(), process->workingSet()}
                        .join(QLatin1Char('|'));
        // Domains stay as the account look-up gives them, CORP and not corp.example as in the
        // session records.
        QCOMPARE(rows, (QStringList{"2|explorer.exe|CORP|alice|0|0", "2|rdpclip.exe|CORP|alice|0|0",
                                    "3|explorer.exe|CORP|bob|0|0", "3|rdpclip.exe|CORP|bob|0|0",
                                    "3|orphan.exe|||42|4096"}));
        QVERIFY(log.contains(QStringLiteral("Failed to find user name from SID: ")));
        const QList<O1ProcessInfo *> one = h().tracker().getRDPProcessList(2);
        QCOMPARE(one.size(), 2);
        qDeleteAll(one);
    }

    // The SID of a session's user: its explorer's, else its last process's.
    void userSid()
    {
        QCOMPARE(logon(QStringLiteral("CORP"), QStringLiteral("alice")), 2u);
        const QString alice = h().sessions().sidOf(QStringLiteral("CORP"), QStringLiteral("alice"));
        QString sid;
        WTSUtils::getWTSUserSID(2, sid);
        QCOMPARE(sid, alice);
        // Replaces the process list by one without explorer.exe and with two different SIDs, so
        // the result shows which process was chosen.
        QVERIFY(setSessionMember(h().host().host().root(), 2, QStringLiteral("processes"),
                                 QJsonArray{QJsonObject{{"pid", 1}, {"image", "rdpinit.exe"}, {"sid", "S-1-5-21-1"}},
                                            QJsonObject{{"pid", 2}, {"image", "app.exe"}, {"sid", "S-1-5-21-2"}}}));
        WTSUtils::getWTSUserSID(2, sid);
        QCOMPARE(sid, QStringLiteral("S-1-5-21-2"));

        QString domain = QStringLiteral("kept");
        QString user = QStringLiteral("kept");
        LogCapture log;
        // Session 40 does not exist. Both queries fail and are logged, yet the call returns true
        // and leaves the strings alone, so a caller has to preset them and cannot rely on the
        // result.
        QVERIFY(getSessionUserAndDomain(40, domain, user));
        QCOMPARE(domain + user, QStringLiteral("keptkept"));
        QCOMPARE(log.count(QStringLiteral("WTSQuerySessionInformation failed for ")), 2);
        QVERIFY(getSessionLastInputTime(40).isNull());
        QVERIFY(getSessionLastInputTime(2).isValid());
    }

    // Only disconnect and log off act; -1 acts on every followed session, and messages
    // go to each of them without waiting.
    void actionsAndMessages()
    {
        QCOMPARE(logon(QStringLiteral("CORP"), QStringLiteral("alice")), 2u);
        QCOMPARE(logon(QStringLiteral("CORP"), QStringLiteral("bob")), 3u);
        RDSessionsManager &tracker = h().tracker();
        // The host has two sessions but none is followed yet: both calls succeed with nothing to
        // do and reach no host function.
        QVERIFY(tracker.takeAllSessionsAction(SessionActionLogoff));
        QVERIFY(tracker.sendMessageForAllSessions(QStringLiteral("t"), QStringLiteral("m"), 5));
        QVERIFY(journaledActions(h()).isEmpty());

        scan(h());
        for (const SessionAction action : {SessionActionMessage, SessionActionIdleLogoff, SessionActionIdleDisconnect})
            QVERIFY(!tracker.takeSessionAction(2, action));
        QVERIFY(!tracker.sendMessage(2, QString(), QString(), 5, false));
        // An empty title is accepted where an empty text was refused, and the negative timeout
        // reaches the host as 0, as the first journal entry shows.
        QVERIFY(tracker.sendMessage(2, QString(), QStringLiteral("m"), -3, false));
        QVERIFY(tracker.takeSessionAction(2, SessionActionDisconnect));
        // An id that is not followed is still passed to the host, which journals the call; the
        // failure comes from there.
        QVERIFY(!tracker.takeSessionAction(40, SessionActionLogoff));
        QVERIFY(tracker.sendMessageForAllSessions(QStringLiteral("t"), QStringLiteral("m"), 5));
        tracker.onTakeSessionAction(-1, SessionActionLogoff);
        QCOMPARE(journaledActions(h()),
                 (QStringList{"sendMessage 2", "disconnectSession 2", "logoffSession 40", "sendMessage 2",
                              "sendMessage 3", "logoffSession 2", "logoffSession 3"}));
        const QList<QJsonObject> entries = h().host().host().journal().entries(QStringLiteral("wts"));
        QCOMPARE(entries.first().value(QStringLiteral("timeout")).toInt(), 0);
        // Entry 3 is the first message of the all-sessions call, after sendMessage 2,
        // disconnectSession 2 and logoffSession 40.
        QCOMPARE(entries.at(3).value(QStringLiteral("wait")).toBool(), false);
    }

    // A principal name stays only while its session has the same user: entries of a
    // session logged off, ended or now another user's go; a user name with "@" stays.
    void userPrincipalNames()
    {
        QCOMPARE(logon(QStringLiteral("CORP"), QStringLiteral("alice")), 2u);
        QCOMPARE(logon(QStringLiteral("CORP"), QStringLiteral("bob")), 3u);
        vplat::sim::SimHost::Sessions::LogonOptions four;
        four.id = 4;
        // Gives the key "4@a@b", which must be split at its first "@": split at the last, it would
        // name the user "b" and the entry would be dropped.
        QCOMPARE(h().sessions().logon(QStringLiteral("CORP"), QStringLiteral("a@b"), four), 4u);
        QCOMPARE(logon(QStringLiteral("CORP"), QStringLiteral("carol")), 5u);
        ReportModule &module = h().module();
        module.onSessionLogonDetected(2, QStringLiteral("CORP"), QStringLiteral("alice"), QStringLiteral("a@corp"));
        module.onSessionLogonDetected(3, QStringLiteral("CORP"), QStringLiteral("bob"), QStringLiteral("b@corp"));
        module.onSessionLogonDetected(4, QStringLiteral("CORP"), QStringLiteral("a@b"), QStringLiteral("ab@corp"));
        module.onSessionLogonDetected(5, QStringLiteral("CORP"), QStringLiteral("carol"), QStringLiteral("c@corp"));
        module.onSessionLogonDetected(9, QStringLiteral("CORP"), QStringLiteral("nobody"), QStringLiteral("n@corp"));
        // Three ways to lose an entry: session 3 is logged off, 5 is purged and its id given to
        // dave, and 9 never existed on the host.
        QVERIFY(h().sessions().logoff(3));
        QVERIFY(h().sessions().purge(5));
        vplat::sim::SimHost::Sessions::LogonOptions five;
        five.id = 5;
        QCOMPARE(h().sessions().logon(QStringLiteral("CORP"), QStringLiteral("dave"), five), 5u);
        module.updateSessionUserUPNs();
        QCOMPARE(module.sessionUserUPNs(),
                 (QMap<QString, QString>{{"2@alice", "a@corp"}, {"4@a@b", "ab@corp"}}));

        // The 501st logon finds the map full and cleans it before adding its own entry.
        for (int i = 0; i < 498; ++i)
            module.onSessionLogonDetected(1000 + i, QStringLiteral("CORP"), QStringLiteral("ghost"), QString());
        // The two entries kept above plus 498 ghosts make 500. The next logon drops the ghosts,
        // whose sessions the host does not have, and then replaces alice's name with a2@corp.
        QCOMPARE(module.sessionUserUPNs().size(), 500);
        module.onSessionLogonDetected(2, QStringLiteral("CORP"), QStringLiteral("alice"), QStringLiteral("a2@corp"));
        QCOMPARE(module.sessionUserUPNs(),
                 (QMap<QString, QString>{{"2@alice", "a2@corp"}, {"4@a@b", "ab@corp"}}));
    }
};

// The .moc include has to follow the class: Q_OBJECT in a .cpp file needs its generated code
// there, and Qt Test finds the private slots through it.
VELMORA_TEST(TstSessionLists, "sessionlists")
#include "tst_sessionlists.moc"
