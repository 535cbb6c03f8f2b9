/*
 * Checks the JSON that the workflow posts to the control server. A test fills the harness's
 * session list and module, calls a workflow slot and compares the request that the harness
 * received with a complete expected object, so an extra key fails as much as a missing one. The
 * timestamp is cut out first, since it differs on each run. The audit tests also write log files
 * into alice's folder on the simulated host and check which of them remain. Session and process
 * records are counted while alive, which shows whether the workflow frees them.
 */
#include "reportfixture.h"

#include "logcapture.h"
#include "testregistry.h"

#include "workflow/o1updatesessioninfo.h"

#include "vplat/host.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QStringEncoder>
#include <QTest>

#include <unistd.h>

namespace {

// What a fixture session looks like in the report.
QJsonObject sessionEntry(const SessionFields &fields, bool withType, const QString &connectionId = {})
{
    QJsonObject entry{{"sessionID", fields.sessionID},
                      {"userName", fields.userName},
                      {"userUPN", fields.userName + "@corp.example"},
                      {"domainName", "CORP"},
                      {"state", fields.state},
                      {"sessionInitProgram", "explorer"},
                      {"clientAddress", "10.1.0." + fields.sessionID},
                      {"logonTime", "1765540000000"},
                      {"connectTime", "1765540001000"},
                      {"disConnectTime", "0"}};
    // The type and the connection id are left out, not sent empty, when they do not apply; the
    // comparison of whole objects depends on that.
    if (withType)
        entry.insert("sessionType", fields.sessionType);
    if (!connectionId.isEmpty())
        entry.insert("userConnectionId", connectionId);
    return entry;
}

bool isNow(const QJsonValue &value)
{
    // Demands a JSON number, so a time sent as text fails, and accepts ten minutes either way.
    // Milliseconds since 1970 fit a double without loss.
    return value.isDouble() && qAbs(qint64(value.toDouble()) - QDateTime::currentMSecsSinceEpoch()) < 600000;
}

bool writeUtf16(const QString &path, const QStringList &lines, QStringConverter::Encoding encoding, bool bom)
{
    // Without the flag the file starts directly with text, and a reader has no mark to tell the
    // byte order from.
    QStringEncoder encoder(encoding, bom ? QStringConverter::Flag::WriteBom : QStringConverter::Flag::Default);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // Each line, the last included, ends in CR LF. The file is closed when the function returns,
    // so its content is complete before a test hands the path on.
    file.write(encoder.encode(lines.join(QStringLiteral("\r\n")) + QStringLiteral("\r\n")));
    return true;
}

// Two disconnected sessions are needed to see their order reversed, and dave's state is neither
// active nor disconnected. The fifth field, the session type, keeps its default.
const SessionFields kActiveA{"1", "ACTIVE", "alice", "RDP-Tcp#1"};
const SessionFields kDisconnectedB{"2", "DISCONNECTED", "bob", "RDP-Tcp#2"};
const SessionFields kDisconnectedC{"3", "DISCONNECTED", "carol", "RDP-Tcp#3"};
const SessionFields kUndefinedD{"4", "UNDEFINED", "dave", "RDP-Tcp#4"};

}  // namespace

// The session, process, user-event and logon reports of a virtual desktop as the control
// server receives them over TLS.
class TstSessionReports : public QObject {
    Q_OBJECT

    std::unique_ptr<ReportHarness> m_harness;

    ReportHarness &h() { return *m_harness; }
    // Where alice's audit files lie: the user's own folder.
    static QString auditFolder()
    {
        // Asks the current host on each call, so the path belongs to the running test's harness
        // and must not be kept from one test to the next.
        return vplat::Host::instance().path(QStringLiteral("Users/alice/AppData/LocalLow/Velmora/fileaudit"));
    }

private Q_SLOTS:
    void init()
    {
        m_harness = std::make_unique<ReportHarness>();
        QVERIFY(m_harness->isValid());
        // Creates the missing parents too. auditThroughLink() has to remove part of this tree
        // again before it can put a link there.
        QVERIFY(QDir().mkpath(auditFolder()));
    }

    void cleanup() { m_harness.reset(); }

    // Disconnected sessions lead, in reverse list order; the rest follow in list order.
    // Only an active session has a type, and on a timer report its connection id.
    void sessionReport()
    {
        // The expected order is that of putting each disconnected session in front and each other
        // one at the end: A, then B A, then C B A, then C B A D.
        h().sessions().sessions = {kActiveA, kDisconnectedB, kDisconnectedC, kUndefinedD};
        // Bob has a connection id as well, but his session is disconnected, so the id must not
        // appear in the report.
        h().addConnectionManager()->ids = {{1, "conn-alice"}, {2, "conn-bob"}};
        // Larger than 32 bits can hold, so the report only matches if the id is carried in 64 bits
        // all the way and written as a number.
        h().module().m_desktopId = 7700123456789;
        const QString endpoint = h().setEndpoint("sessionData");
        // The spies have to exist before the call, because sessionUpdateSent is emitted while it
        // runs.
        QSignalSpy sent(&h().workflow(), &VMWorkFlowControl::sessionUpdateSent);
        QSignalSpy times(&h().workflow(), &VMWorkFlowControl::updateLastSessionUpdateTime);
        QSignalSpy status(&h().workflow(), &O1WorkFlowControl::setRdpSessionsSentStatus);
        LogCapture log;

        h().workflow().onUpdateVMSessionsToControl(SessionUpdateTimer);
        QCOMPARE(sent.count(), 1);

        const QJsonObject request = h().request("AgentAPIUpdateSessions");
        QCOMPARE(request.value("path").toString(), QStringLiteral("/endpoints/sessionData"));
        const QJsonObject expected{{"agentAPIType", "AgentAPIUpdateSessions"},
                                   {"vmRegKey", "vm-key-0042"},
                                   {"desktopId", qint64(7700123456789)},
                                   {"sessionCount", 4},
                                   {"sessions", QJsonArray{sessionEntry(kDisconnectedC, false),
                                                           sessionEntry(kDisconnectedB, false),
                                                           sessionEntry(kActiveA, true, "conn-alice"),
                                                           sessionEntry(kUndefinedD, false)}}};
        QCOMPARE(indentedJson(ReportHarness::withoutTimestamp(h().body("AgentAPIUpdateSessions"))), indentedJson(expected));

        // One update for the one active session: its id 1 and the present time, passed as text in
        // milliseconds.
        QCOMPARE(times.count(), 1);
        QCOMPARE(times.at(0).at(0).toInt(), 1);
        QVERIFY(isNow(QJsonValue(times.at(0).at(1).toString().toLongLong())));
        QVERIFY(log.contains("Will be sent to ServiceEndpoint URL :"));
        QVERIFY(log.contains(endpoint));
        // The status depends on the server's reply and so needs the event loop, unlike the signal
        // checked straight after the call.
        QTRY_COMPARE_WITH_TIMEOUT(status.count(), 1, ReportWaitMs);
        QCOMPARE(status.at(0).at(0).toBool(), true);
        // The records may be released some time after the post, so the count is polled until it
        // reaches zero.
        QTRY_COMPARE_WITH_TIMEOUT(h().sessions().liveRecords, 0, ReportWaitMs);
    }

    void sessionReportByReason_data()
    {
        QTest::addColumn<int>("reason");
        QTest::addColumn<bool>("withManager");
        QTest::addColumn<QString>("connectionId");
        QTest::addColumn<bool>("reportsConnectionId");
        QTest::addColumn<int>("timeUpdates");

        // The manager knows an id in these first two rows, yet neither the id nor a time update
        // may follow: only the timer and resend reasons ask for them.
        QTest::newRow("state change") << int(SessionUpdateStateChange) << true << "conn-e" << false << 0;
        QTest::newRow("first scan") << int(SessionUpdateFirstScan) << true << "conn-e" << false << 0;
        QTest::newRow("timer") << int(SessionUpdateTimer) << true << "conn-e" << true << 1;
        QTest::newRow("resend") << int(SessionUpdateResend) << true << "conn-e" << true << 1;
        // An empty id is omitted from the report, but the session's update time is still
        // announced.
        QTest::newRow("timer, no id yet") << int(SessionUpdateTimer) << true << QString() << false << 1;
        // Without a manager the time update is dropped too, not just the id.
        QTest::newRow("timer, no manager") << int(SessionUpdateTimer) << false << "conn-e" << false << 0;
    }

    // Without an endpoint and a desktop id: the API URL, no "desktopId".
    void sessionReportByReason()
    {
        QFETCH(int, reason);
        QFETCH(bool, withManager);
        QFETCH(QString, connectionId);
        QFETCH(bool, reportsConnectionId);
        QFETCH(int, timeUpdates);

        const SessionFields active{"5", "ACTIVE", "eve", "RDP-Tcp#5", "RemoteApp"};
        const SessionFields disconnected{"6", "DISCONNECTED", "frank", "RDP-Tcp#6"};
        // The active session comes first here and second in the expected report, so the order is
        // checked for each reason.
        h().sessions().sessions = {active, disconnected};
        if (withManager)
            h().addConnectionManager()->ids = {{5, connectionId}, {6, "conn-f"}};
        QSignalSpy times(&h().workflow(), &VMWorkFlowControl::updateLastSessionUpdateTime);
        LogCapture log;

        h().workflow().onUpdateVMSessionsToControl(SessionUpdateReason(reason));

        const QJsonObject request = h().request("AgentAPIUpdateSessions");
        QCOMPARE(request.value("path").toString(), QStringLiteral("/api/agent/v1/"));
        const QJsonObject expected{
            {"agentAPIType", "AgentAPIUpdateSessions"},
            {"vmRegKey", "vm-key-0042"},
            {"sessionCount", 2},
            {"sessions", QJsonArray{sessionEntry(disconnected, false),
                                    sessionEntry(active, true, reportsConnectionId ? connectionId : QString())}}};
        QCOMPARE(indentedJson(ReportHarness::withoutTimestamp(h().body("AgentAPIUpdateSessions"))), indentedJson(expected));
        QCOMPARE(times.count(), timeUpdates);
        // The guard is needed because at(0) on a spy without signals is out of range.
        if (timeUpdates)
            QCOMPARE(times.at(0).at(0).toInt(), 5);
        // True in one row only, "timer, no id yet": a manager is present, an update was made and
        // no id was reported. With no manager there is no update, so nothing is logged.
        QCOMPARE(log.contains("Empty velmora connectionID for user: "),
                 withManager && timeUpdates && !reportsConnectionId);
        QVERIFY(log.contains("Got send update VM sessions event. Will be sent to ServiceEndpoint URL : default"));
    }

    // A module that is not monitored reports no sessions and asks for no list.
    void notMonitored()
    {
        h().module().m_monitoringStarted = false;
        h().sessions().sessions = {kActiveA};
        QSignalSpy sent(&h().workflow(), &VMWorkFlowControl::sessionUpdateSent);
        LogCapture log;

        h().workflow().onUpdateVMSessionsToControl(SessionUpdateTimer);
        // This report is not held back by monitoring. Waiting for it means the count of session
        // requests is taken after traffic has reached the server, not before a post could have
        // arrived.
        h().workflow().onHandleGetProcessList(1);
        QVERIFY(!h().request("AgentAPIUpdateProcessList").isEmpty());

        QVERIFY(log.hasLine(QtWarningMsg, "Sessions will NOT be reported to Control!  VM is not being monitored"));
        QCOMPARE(h().requestCount("AgentAPIUpdateSessions"), 0);
        QCOMPARE(sent.count(), 0);
        // The check for monitoring comes before the session list is fetched, so no records are
        // created that would have to be freed.
        QCOMPARE(h().sessions().sessionListCalls, 0);
    }

    void sessionReportFailure_data()
    {
        QTest::addColumn<QString>("errorText");
        QTest::addColumn<bool>("retry");

        // The first two rows show that the text is looked for anywhere in the error and without
        // regard to case. The third has "shutdown while in init" without the "SSL_shutdown:"
        // before it, which is not enough for a retry.
        QTest::newRow("as the TLS stack says it") << "SSL_shutdown:shutdown while in init" << true;
        QTest::newRow("other case, inside a text")
            << "Error during SSL shutdown: ssl_SHUTDOWN:Shutdown While In INIT (1)" << true;
        QTest::newRow("other TLS failure") << "SSL handshake failed: shutdown while in init" << false;
        QTest::newRow("refused") << "Connection refused" << false;
    }

    // The module first learns that the report failed, then the network error, then that a
    // quick retry is due.
    void sessionReportFailure()
    {
        QFETCH(QString, errorText);
        QFETCH(bool, retry);

        VMWorkFlowControl &workflow = h().workflow();
        // All three signals append to one list, since separate spies would give counts but not the
        // order between them.
        QStringList order;
        connect(&workflow, &O1WorkFlowControl::setRdpSessionsSentStatus, &workflow,
                [&](bool sent) { order << QStringLiteral("sent:%1").arg(sent); });
        connect(&workflow, &O1WorkFlowControl::controlCommNetworkError, &workflow,
                [&](int err, const QString &text) { order << QStringLiteral("error:%1:%2").arg(err).arg(text); });
        connect(&workflow, &O1WorkFlowControl::retrySessionUpdateForSSLShutdownError, &workflow,
                [&] { order << QStringLiteral("retry"); });

        // Has no owner that deletes it here: the reporter must destroy itself once it has handled
        // an error.
        auto *reporter = new O1UpdateSessionInfo(&workflow);
        QSignalSpy gone(reporter, &QObject::destroyed);
        reporter->onNetworkError(QNetworkReply::RemoteHostClosedError, errorText);
        // The second error must add nothing to the list: a report fails once, even if the network
        // layer signals again before the object is gone.
        reporter->onNetworkError(QNetworkReply::RemoteHostClosedError, errorText);

        const int code = int(QNetworkReply::RemoteHostClosedError);
        QStringList expected{"sent:0", QStringLiteral("error:%1:%2").arg(code).arg(errorText)};
        if (retry)
            expected << "retry";
        QCOMPARE(order, expected);
        // Waits for a signal still to come, so the deletion has to be deferred to the event loop.
        // Deleted within the first call, the reporter would be gone before the second.
        QVERIFY(gone.wait(ReportWaitMs));
    }

    void processReport()
    {
        // The count is changed right after the first call, so that report is complete only if its
        // list was taken during the call.
        h().sessions().processesPerSession = 2;
        h().workflow().onHandleGetProcessList(7);
        h().sessions().processesPerSession = 0;
        h().workflow().onHandleGetProcessList(8);

        // Two posts may reach the server in either order.
        const QJsonObject request = h().request("AgentAPIUpdateProcessList", 1);
        QCOMPARE(request.value("path").toString(), QStringLiteral("/api/agent/v1/"));
        // The request with index 1 was read above, so both posts are in. The process count tells
        // which is which: "full" is the index of the one with two processes, 1 - full that of the
        // empty one.
        const int full = h().body("AgentAPIUpdateProcessList").value("processCount").toInt() == 2 ? 0 : 1;
        // Every figure gets its own leading digit, so swapped fields show: process(1) has id
        // "4001", handle count "11", thread count "21" and CPU usage "71".
        auto process = [](int i) {
            const QString n = QString::number(i);
            return QJsonObject{{"sessionID", "7"},         {"processID", QString::number(4000 + i)},
                               {"processName", "proc" + n + ".exe"},
                               {"handleCount", "1" + n},   {"threadCount", "2" + n},
                               {"workingSet", "3" + n},    {"peakWorkingSet", "4" + n},
                               {"pageFileSize", "5" + n},  {"peakPageFileSize", "6" + n},
                               {"userName", "alice"},      {"domainName", "CORP"},
                               {"cpuUsage", "7" + n}};
        };
        const QJsonObject expected{{"agentAPIType", "AgentAPIUpdateProcessList"},
                                   {"vmRegKey", "vm-key-0042"},
                                   {"processCount", 2},
                                   {"processDetails", QJsonArray{process(0), process(1)}}};
        QCOMPARE(indentedJson(ReportHarness::withoutTimestamp(h().body("AgentAPIUpdateProcessList", full))), indentedJson(expected));
        // A session without processes is still reported, with a zero count and an empty array
        // instead of a missing key.
        const QJsonObject empty{{"agentAPIType", "AgentAPIUpdateProcessList"},
                                {"vmRegKey", "vm-key-0042"},
                                {"processCount", 0},
                                {"processDetails", QJsonArray()}};
        QCOMPARE(indentedJson(ReportHarness::withoutTimestamp(h().body("AgentAPIUpdateProcessList", 1 - full))), indentedJson(empty));
        QTRY_COMPARE_WITH_TIMEOUT(h().sessions().liveRecords, 0, ReportWaitMs);
    }

    void sessionAction_data()
    {
        QTest::addColumn<int>("action");
        QTest::addColumn<QString>("detailedEvent");

        // Only these two actions are named in the event. The others still post one, but without
        // the "detailedEvent" key.
        QTest::newRow("disconnect") << int(SessionActionDisconnect) << "sessionDisconnect";
        QTest::newRow("log off") << int(SessionActionLogoff) << "sessionLogoff";
        QTest::newRow("message") << int(SessionActionMessage) << QString();
        QTest::newRow("idle log off") << int(SessionActionIdleLogoff) << QString();
    }

    void sessionAction()
    {
        QFETCH(int, action);
        QFETCH(QString, detailedEvent);

        h().workflow().onNotifySessionAction(SessionAction(action), "CORP", "alice", "alice@corp.example");

        QJsonObject body = ReportHarness::withoutTimestamp(h().body("AgentAPIUserEvent"));
        // Events and their time are taken out of the body, so that the varying time is checked by
        // range and everything else exactly.
        QJsonArray events = body.take("events").toArray();
        QCOMPARE(events.size(), 1);
        QJsonObject event = events.at(0).toObject();
        QVERIFY(isNow(event.take("tsUTC")));
        QJsonObject expectedEvent{{"eventType", "audit"}};
        if (!detailedEvent.isEmpty())
            expectedEvent.insert("detailedEvent", detailedEvent);
        QCOMPARE(indentedJson(event), indentedJson(expectedEvent));
        const QJsonObject expected{{"agentAPIType", "AgentAPIUserEvent"},
                                   {"vmRegKey", "vm-key-0042"},
                                   {"domainName", "CORP"},
                                   {"userName", "alice"},
                                   {"upn", "alice@corp.example"}};
        QCOMPARE(indentedJson(body), indentedJson(expected));
        QCOMPARE(h().request("AgentAPIUserEvent").value("path").toString(), QStringLiteral("/api/agent/v1/"));
    }

    void auditLine_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("detailedEvent");   // empty: no event
        QTest::addColumn<QString>("filePath");

        // With the C++ escapes resolved, the line holds C:\\Users with two backslashes, and so
        // does the expected path: the value is cut out of the text between the marker and the next
        // quote, not parsed as JSON.
        QTest::newRow("download, escapes kept")
            << "{\"operation\":\"Download\",\"fileName\": \"C:\\\\Users\\\\alice\\\\a.txt\",\"size\":3}"
            << "filedownload"
            << "C:\\\\Users\\\\alice\\\\a.txt";
        QTest::newRow("upload") << "Upload fileName\": \"D:/b.doc\" done" << "fileupload" << "D:/b.doc";
        // Download wins although Upload stands first in the line, so the order of the tests
        // decides and not the position of the words.
        QTest::newRow("both words: download") << "Upload after Download fileName\": \"x.bin\"" << "filedownload"
                                              << "x.bin";
        QTest::newRow("no closing quote: to the end") << "Download fileName\": \"C:/open/path" << "filedownload"
                                                      << "C:/open/path";
        // An empty path still makes an event; what counts is that the word and the marker are
        // there.
        QTest::newRow("empty value") << "Download fileName\": \"\"" << "filedownload" << "";
        // The last four rows give no event: the operation and the marker are matched by case, the
        // marker needs the blank after its colon, and a line needs one of the two words.
        QTest::newRow("words in lower case") << "download fileName\": \"x\"" << QString() << QString();
        QTest::newRow("marker without blank") << "Upload \"fileName\":\"c.txt\"" << QString() << QString();
        QTest::newRow("marker in other case") << "Upload FileName\": \"c.txt\"" << QString() << QString();
        QTest::newRow("no transfer") << "Delete fileName\": \"x\"" << QString() << QString();
    }

    // One line of an audit file; the file goes once read, whether it gave an event or not.
    void auditLine()
    {
        QFETCH(QString, line);
        QFETCH(QString, detailedEvent);
        QFETCH(QString, filePath);

        const QString path = auditFolder() + QStringLiteral("/wrk_1.log");
        // No byte order mark: such a file has to be read as little endian.
        QVERIFY(writeUtf16(path, {line}, QStringConverter::Utf16LE, false));

        h().workflow().onSendFileMonitorAuditEvents(1, {path});

        // The report is posted in both cases, so a line without a transfer shows as an empty
        // array, not as a missing request.
        const QJsonArray events = h().body("AgentAPIUserEvent").value("events").toArray();
        if (detailedEvent.isEmpty()) {
            QCOMPARE(events.size(), 0);
        } else {
            QCOMPARE(events.size(), 1);
            const QJsonObject event = events.at(0).toObject();
            QCOMPARE(event.value("detailedEvent").toString(), detailedEvent);
            QCOMPARE(event.value("filePath").toString(), filePath);
            QCOMPARE(event.value("eventType").toString(), QStringLiteral("audit"));
        }
        QVERIFY(!QFile::exists(path));
    }

    // Every readable file of the list is read, in order, whatever its byte order; one that
    // cannot be opened is skipped and left in place.
    void auditFiles()
    {
        // Session 9 is grace's while the files lie in alice's folder: the user in the report comes
        // from the session id passed along, not from the path.
        h().sessions().sessions = {kActiveA, {"9", "ACTIVE", "grace", "RDP-Tcp#9"}};
        const QString first = auditFolder() + QStringLiteral("/wrk_1.log");
        const QString missing = auditFolder() + QStringLiteral("/wrk_2.log");
        const QString second = auditFolder() + QStringLiteral("/wrk_3.log");
        // The line between the two transfers gives no event and must not end the reading of the
        // file.
        QVERIFY(writeUtf16(first, {"Download fileName\": \"C:/a.txt\"", "noise", "Upload fileName\": \"C:/b.txt\""},
                           QStringConverter::Utf16LE, false));
        // Big endian can only be recognised by its mark, so this file has one. It comes after the
        // missing file, which must not stop the loop.
        QVERIFY(writeUtf16(second, {"Upload fileName\": \"C:/c.txt\""}, QStringConverter::Utf16BE, true));
        LogCapture log;

        h().workflow().onSendFileMonitorAuditEvents(9, {first, missing, second});

        QJsonObject body = ReportHarness::withoutTimestamp(h().body("AgentAPIUserEvent"));
        const QJsonArray events = body.take("events").toArray();
        const QJsonObject expected{{"agentAPIType", "AgentAPIUserEvent"},
                                   {"vmRegKey", "vm-key-0042"},
                                   {"domainName", "CORP"},
                                   {"userName", "grace"},
                                   {"upn", "grace@corp.example"}};
        QCOMPARE(indentedJson(body), indentedJson(expected));
        QStringList got;
        for (const QJsonValue &value : events) {
            const QJsonObject event = value.toObject();
            // All events of a report carry one and the same time, also across files.
            QCOMPARE(event.value("tsUTC"), events.at(0).toObject().value("tsUTC"));
            got << event.value("detailedEvent").toString() + " " + event.value("filePath").toString();
        }
        QCOMPARE(got, (QStringList{"filedownload C:/a.txt", "fileupload C:/b.txt", "fileupload C:/c.txt"}));
        QVERIFY(isNow(events.at(0).toObject().value("tsUTC")));
        QVERIFY(log.contains("Coud not open Audit file: "));
        QVERIFY(log.contains(missing));
        QVERIFY(!QFile::exists(first));
        QVERIFY(!QFile::exists(second));
        QTRY_COMPARE_WITH_TIMEOUT(h().sessions().liveRecords, 0, ReportWaitMs);
    }

    void auditThroughLink_data()
    {
        QTest::addColumn<QString>("linkAt");   // below alice's profile folder
        QTest::addColumn<QString>("rest");     // from the link to the audit file
        QTest::addColumn<bool>("hard");        // a second name of the file, not a symbolic link

        // "linkAt" is where the link is put and "rest" what follows it in the path handed over. An
        // empty "rest" makes the link itself the audit file.
        const QString audit = QStringLiteral("AppData/LocalLow/Velmora/fileaudit");
        QTest::newRow("the audit folder") << audit << "wrk_1.log" << false;
        QTest::newRow("a folder above it") << "AppData" << "LocalLow/Velmora/fileaudit/wrk_1.log" << false;
        QTest::newRow("a folder below it") << audit + "/sub" << "wrk_1.log" << false;
        QTest::newRow("the file itself") << audit + "/wrk_1.log" << "" << false;
        QTest::newRow("a hard link as the file") << audit + "/wrk_1.log" << "" << true;
    }

    // A link the user put anywhere below the profile folder leads nowhere: the system's
    // file it names is neither reported nor deleted, and the link stays.
    void auditThroughLink()
    {
        QFETCH(QString, linkAt);
        QFETCH(QString, rest);
        QFETCH(bool, hard);
        const QString link = vplat::Host::instance().path(QStringLiteral("Users/alice/") + linkAt);
        const QString path = rest.isEmpty() ? link : link + QLatin1Char('/') + rest;
        const QString system = vplat::Host::instance().path(QStringLiteral("Windows/System32/config"));
        const QString linkTarget = rest.isEmpty() ? system + QStringLiteral("/wrk_1.log") : system;
        // For "a folder above it" the link Users/alice/AppData points to Windows/System32/config,
        // so the file really lies in config/LocalLow/Velmora/fileaudit/wrk_1.log. Where the link
        // is the file, its target is config/wrk_1.log.
        const QString target = rest.isEmpty() ? linkTarget : system + QLatin1Char('/') + rest;
        QVERIFY(QDir().mkpath(QFileInfo(target).path()));
        QVERIFY(writeUtf16(target, {"Download fileName\": \"C:/Windows/secret.txt\""}, QStringConverter::Utf16LE,
                           false));
        QVERIFY(QDir().mkpath(QFileInfo(link).path()));
        // init() has made the real audit folder, so a directory may already have the link's name,
        // and a link cannot be created over it.
        QVERIFY(!QFileInfo::exists(link) || QDir(link).removeRecursively());
        // Both calls take the existing file first and the new name second. A hard link is an
        // ordinary file to any test for symbolic links, so checking for those alone would not
        // detect it.
        QVERIFY(hard ? ::link(QFile::encodeName(linkTarget).constData(), QFile::encodeName(link).constData()) == 0
                     : QFile::link(linkTarget, link));
        QFile original(target);
        QVERIFY(original.open(QIODevice::ReadOnly));
        // Kept from before the call and compared after it: the target must still exist and hold
        // the same bytes.
        const QByteArray bytes = original.readAll();
        original.close();

        h().workflow().onSendFileMonitorAuditEvents(1, {path});

        // The refused file does not suppress the report; it goes out with no events.
        QCOMPARE(h().body("AgentAPIUserEvent").value("events").toArray(), QJsonArray());
        QVERIFY(original.open(QIODevice::ReadOnly));
        QCOMPARE(original.readAll(), bytes);
        QVERIFY(hard ? QFileInfo(link).isFile() : QFileInfo(link).isSymLink());
    }

    // A file far larger than any audit file is neither read nor deleted, with a warning;
    // the genuine one beside it is reported and deleted.
    void auditFileTooLarge()
    {
        const QString large = auditFolder() + QStringLiteral("/wrk_1.log");
        const QString genuine = auditFolder() + QStringLiteral("/wrk_2.log");
        QStringList lines;
        // A line has 32 characters and CR LF, 34 in all and 68 bytes in UTF-16. Times 32768 that
        // is 2228224 bytes, just above the 2097152 of 2 MiB.
        for (int i = 0; i < 32768; ++i)
            lines << QStringLiteral("Upload fileName\": \"C:/large.txt\"");
        QVERIFY(writeUtf16(large, lines, QStringConverter::Utf16LE, false));
        QVERIFY(QFileInfo(large).size() > 2 * 1024 * 1024);
        QVERIFY(writeUtf16(genuine, {"Download fileName\": \"C:/a.txt\""}, QStringConverter::Utf16LE, false));
        LogCapture log;

        // The large file comes first, so the genuine one is reported only if the loop goes on
        // after skipping it.
        h().workflow().onSendFileMonitorAuditEvents(1, {large, genuine});

        const QJsonArray events = h().body("AgentAPIUserEvent").value("events").toArray();
        QCOMPARE(events.size(), 1);
        QCOMPARE(events.at(0).toObject().value("filePath").toString(), QStringLiteral("C:/a.txt"));
        const QList<LogCapture::Line> warned = log.matching(QStringLiteral("Audit file larger than"));
        // The size is tested first, so first() is not called on an empty list. On failure the
        // whole captured log is printed.
        QVERIFY2(warned.size() == 1 && warned.first().type == QtWarningMsg, qPrintable(log.allText()));
        QVERIFY(warned.first().text.contains(large));
        // A deleted file would have size 0, so this covers removal and truncation alike.
        QVERIFY(QFileInfo(large).size() > 2 * 1024 * 1024);
        QVERIFY(!QFile::exists(genuine));
    }

    // An empty list still reports; an unknown session leaves the user empty.
    void auditNothing()
    {
        h().sessions().sessions = {kActiveA};
        h().workflow().onSendFileMonitorAuditEvents(99, {});
        // The three user fields are present as empty strings, unlike the session report, which
        // omits what it does not know.
        const QJsonObject expected{{"agentAPIType", "AgentAPIUserEvent"},
                                   {"vmRegKey", "vm-key-0042"},
                                   {"domainName", ""},
                                   {"userName", ""},
                                   {"upn", ""},
                                   {"events", QJsonArray()}};
        QCOMPARE(indentedJson(ReportHarness::withoutTimestamp(h().body("AgentAPIUserEvent"))), indentedJson(expected));
    }

    void sessionInfo()
    {
        // Two sessions share id 9; the result below must be the first of them, grace and not
        // heidi.
        h().sessions().sessions = {kActiveA, {"9", "ACTIVE", "grace", "RDP-Tcp#9"}, {"9", "ACTIVE", "heidi", "x"}};
        QString domain = "keep";
        QString user = "keep";
        QString upn = "keep";
        // No session has id 10, so the three strings keep what they held. A caller that wants them
        // empty in that case has to pass them empty.
        h().workflow().getSessionInfo(10, domain, user, upn);
        QCOMPARE(QStringList({domain, user, upn}), QStringList({"keep", "keep", "keep"}));
        h().workflow().getSessionInfo(9, domain, user, upn);
        QCOMPARE(QStringList({domain, user, upn}), QStringList({"CORP", "grace", "grace@corp.example"}));
        QTRY_COMPARE_WITH_TIMEOUT(h().sessions().liveRecords, 0, ReportWaitMs);
    }

    // Times go as UTC milliseconds; the total adds each phase's delay and duration.
    void logonAnalysis()
    {
        // Ten o'clock at an offset of one hour is 09:00 UTC. A report that ignored the offset
        // would be 3600000 ms too late.
        const QDateTime logon(QDate(2026, 12, 12), QTime(10, 0), Qt::OffsetFromUTC, 3600);
        O1SessionLogonInfo measured{"CORP", "alice", 3, logon, {}};
        // The last two numbers are the phase's duration and the delay before it: Profile starts
        // 200 ms after the logon and lasts 1500, Shell starts 50 after that and lasts 3000. The
        // total is 200 + 1500 + 50 + 3000 = 4750, the offset at which Shell ends.
        measured.logonPhases << LogonPhaseRecord{"Profile", logon.addMSecs(200), logon.addMSecs(1700), 1500, 200}
                             << LogonPhaseRecord{"Shell", logon.addMSecs(1750), logon.addMSecs(4750), 3000, 50};
        const O1SessionLogonInfo unmeasured{"CORP", "bob", 4, logon.addSecs(60), {}};
        // Written in descending key order, but the report must list key 100 first. The keys are
        // not the session ids, which are 3 and 4 and stand in the records.
        h().module().m_tsSessionLogonData = {{200, unmeasured}, {100, measured}};

        h().workflow().onSendLogonTimeAnalysis();

        const qint64 at = 1797066000000;   // 2026-12-12T09:00:00Z
        // The error text appears only for bob, who has no phases; his entry still has an empty
        // phase array and a total of 0.
        const QJsonObject expected{
            {"agentAPIType", "AgentAPIUpdateLogonTimeAnalysis"},
            {"vmRegKey", "vm-key-0042"},
            {"logonDetailsPerSession",
             QJsonArray{QJsonObject{{"sessionID", 3},
                                    {"userName", "alice"},
                                    {"domainName", "CORP"},
                                    {"loginTime", at},
                                    {"logonPhases",
                                     QJsonArray{QJsonObject{{"phaseName", "Profile"},
                                                            {"startTime", at + 200},
                                                            {"endTime", at + 1700},
                                                            {"interimTime", 200},
                                                            {"phaseTime", 1500}},
                                                QJsonObject{{"phaseName", "Shell"},
                                                            {"startTime", at + 1750},
                                                            {"endTime", at + 4750},
                                                            {"interimTime", 50},
                                                            {"phaseTime", 3000}}}},
                                    {"totalTime", 4750}},
                        QJsonObject{{"sessionID", 4},
                                    {"userName", "bob"},
                                    {"domainName", "CORP"},
                                    {"loginTime", at + 60000},
                                    {"logonAnalysisError",
                                     "Failed to get logon events, Audit logon events and Audit process tracking "
                                     "Policies need to be enabled"},
                                    {"logonPhases", QJsonArray()},
                                    {"totalTime", 0}}}}};
        QCOMPARE(indentedJson(ReportHarness::withoutTimestamp(h().body("AgentAPIUpdateLogonTimeAnalysis"))), indentedJson(expected));
        QCOMPARE(h().request("AgentAPIUpdateLogonTimeAnalysis").value("path").toString(),
                 QStringLiteral("/api/agent/v1/"));
        // Sending leaves the collected data in the module, so a later report can contain the same
        // logons again.
        QCOMPARE(h().module().tsSessionLogonData().size(), 2);
    }
};

VELMORA_TEST(TstSessionReports, "sessionreports")
#include "tst_sessionreports.moc"
