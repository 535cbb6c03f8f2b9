#include "reportfixture.h"
#include "testfiles.h"

#include "logcapture.h"
#include "networkbound.h"
#include "testregistry.h"

#include "workflow/o1vmagentutils.h"

#include "vplat/sim/simhost.h"
#include "vplat/timescale.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QString>
#include <QStringList>
#include <QTest>

namespace {

SessionPerfData perf(const QString &name, quint32 base)
{
    SessionPerfData data;
    data.name = name;
    data.handleCount = base + 1;
    data.pageFileBytes = base + 2;
    data.percentProcessorTime = base + 3;
    data.percentUserTime = base + 4;
    data.threadCount = base + 5;
    data.privateBytes = 999;
    return data;
}

SessionRemoteFxData remoteFx(const QString &name, quint32 udpReceived, quint32 udpSent, quint32 udpRtt,
                             quint32 tcpRtt)
{
    SessionRemoteFxData data;
    data.name = name;
    data.currentTCPRTT = tcpRtt;
    data.currentUDPRTT = udpRtt;
    data.currentTCPBandwidth = 10000;
    data.currentUDPBandwidth = 20000;
    data.totalReceivedRate = 300;
    data.totalSentRate = 400;
    data.tcpReceivedRate = 4000000000u;   // with the sent rate beyond 32 bits
    data.tcpSentRate = 1000000000u;
    data.udpReceivedRate = udpReceived;
    data.udpSentRate = udpSent;
    data.lossRate = 2;
    data.retransmissionRate = 1;
    return data;
}

QJsonObject dataSet(qint64 time, const QJsonArray &counters)
{
    return QJsonObject{{"timeStamp", time}, {"sessionCounters", counters}};
}

QJsonObject allCounters(const QJsonArray &system, const QJsonArray &remoteFx)
{
    return QJsonObject{
        {"agentAPIType", "AgentAPIPerfInfo"},
        {"vmRegKey", "vm-key-0042"},
        {"allCounters", QJsonArray{QJsonObject{{"counterType", "SessionSystemData"}, {"counterDataSet", system}},
                                   QJsonObject{{"counterType", "RemoteFxNetwork"}, {"counterDataSet", remoteFx}}}}};
}

QJsonObject connectionEvent(int n)
{
    return QJsonObject{{"connectionId", QStringLiteral("c-%1").arg(n)}};
}

// The numbers of the events as runs "first-last", in their order, joined by commas.
QString eventRuns(const QJsonArray &events)
{
    QStringList runs;
    int first = -1;
    int last = -1;
    for (const QJsonValue &event : events) {
        const int n = event.toObject().value("connectionId").toString().mid(2).toInt();
        if (first >= 0 && n == last + 1) {
            last = n;
            continue;
        }
        if (first >= 0)
            runs << QStringLiteral("%1-%2").arg(first).arg(last);
        first = last = n;
    }
    if (first >= 0)
        runs << QStringLiteral("%1-%2").arg(first).arg(last);
    return runs.join(',');
}

const qint64 kT1 = 1765540000000;
const qint64 kT2 = 1765540060000;

}  // namespace

// The performance, GPU, application-list, connection and pause reports of a virtual
// desktop as the control server receives them over TLS.
class TstPerfReports : public QObject {
    Q_OBJECT

    std::unique_ptr<ReportHarness> m_harness;

    ReportHarness &h() { return *m_harness; }

    QString addApp(const QString &file, const QString &name, const QString &program, const QString &arguments = {})
    {
        const QString bin = h().host().root() + "/programs";
        QDir().mkpath(bin);
        const QString path = bin + "/" + program;
        if (!writeExecutable(path, "#!/bin/sh\n"))
            return {};
        const QString command = arguments.isEmpty() ? path : path + " " + arguments;
        return h().host().host().startMenu().addShortcut(file, name, command).isEmpty() ? QString() : path;
    }

    static QString appsHash()
    {
        QJsonObject json;
        O1VMAgentUtils::populateUpdateAppsList(json);
        return json.value("appsHash").toString();
    }

private Q_SLOTS:
    void init()
    {
        m_harness = std::make_unique<ReportHarness>();
        QVERIFY(m_harness->isValid());
        h().sessions().sessions = {{"3", "ACTIVE", "alice", "RDP-Tcp#3"}, {"4", "ACTIVE", "bob", "RDP-Tcp#4"}};
    }

    void cleanup() { m_harness.reset(); }

    // Instances map to sessions by WinStation name or by their "Disc" prefix; an instance
    // of no session is left out.
    void sessionPerfReport()
    {
        h().module().m_tsSessionPerfData = {
            {kT2, {{"rdp-tcp 3", perf("rdp-tcp 3", 200)}}},
            {kT1,
             {{"rdp-tcp 3", perf("rdp-tcp 3", 100)},
              {"12 Disc", perf("12 Disc", 10)},
              {"Console", perf("Console", 0)}}}};
        h().module().m_tsSessionRemoteFxData = {
            {kT1, {{"rdp-tcp 4", remoteFx("rdp-tcp 4", 0, 0, 0, 45)}, {"Console", remoteFx("Console", 0, 0, 0, 1)}}}};
        h().setEndpoint("perfData");
        LogCapture log;

        h().workflow().onUpdateSessionPerfCounters();

        auto system = [](const QString &id, int base) {
            return QJsonObject{{"sessionID", id},
                               {"handleCount", QString::number(base + 1)},
                               {"pageFileBytes", QString::number(base + 2)},
                               {"percentProcessorTime", QString::number(base + 3)},
                               {"percentUserTime", QString::number(base + 4)},
                               {"threadCount", QString::number(base + 5)}};
        };
        const QJsonObject network{{"sessionID", "4"},
                                  {"currentTCPRTT", "45"},
                                  {"currentUDPRTT", "0"},
                                  {"availableTCPBandwidth", "10000"},
                                  {"currentTCPBandwidth", "5000000000"},
                                  {"availableUDPBandwidth", "20000"},
                                  {"currentUDPBandwidth", "0"},
                                  {"totalReceivedRate", "300"},
                                  {"totalSentRate", "400"},
                                  {"lossRate", "2"},
                                  {"retransmissionRate", "1"}};
        const QJsonObject expected =
            allCounters({dataSet(kT1, {system("12", 10), system("3", 100)}), dataSet(kT2, {system("3", 200)})},
                        {dataSet(kT1, {network})});
        QCOMPARE(indentedJson(ReportHarness::withoutTimestamp(h().body("AgentAPIPerfInfo"))), indentedJson(expected));
        QCOMPARE(h().request("AgentAPIPerfInfo").value("path").toString(), QStringLiteral("/endpoints/perfData"));
        QCOMPARE(log.count("Discarded Perf data for Session Name: "), 1);
        QVERIFY(log.contains("Console"));
        QTRY_COMPARE_WITH_TIMEOUT(h().sessions().liveRecords, 0, ReportWaitMs);
    }

    // Without a "perfData" endpoint the report still goes, to the API URL.
    void sessionPerfReportWithoutEndpoint()
    {
        LogCapture log;
        h().workflow().onUpdateSessionPerfCounters();
        QCOMPARE(indentedJson(ReportHarness::withoutTimestamp(h().body("AgentAPIPerfInfo"))), indentedJson(allCounters({}, {})));
        QCOMPARE(h().request("AgentAPIPerfInfo").value("path").toString(), QStringLiteral("/api/agent/v1/"));
        QVERIFY(log.contains("Will be sent to ServiceEndpoint URL:  default"));
    }

    void findSessionID_data()
    {
        QTest::addColumn<QString>("instance");
        QTest::addColumn<QStringList>("sessionNames");   // sessions "1", "2", ... in order
        QTest::addColumn<bool>("found");
        QTest::addColumn<QString>("sessionID");
        QTest::addColumn<int>("listCalls");

        QTest::newRow("disconnected prefix") << "12 Disc" << QStringList{"12 disc"} << true << "12" << 0;
        QTest::newRow("last Disc counts") << "7 Disc 8 Disc" << QStringList() << true << "7 Disc 8" << 0;
        QTest::newRow("Disc at 1: by name") << "xDisc" << QStringList{"other", "XDISC"} << true << "2" << 1;
        QTest::newRow("Disc at 0: by name") << "Disc" << QStringList{"disc"} << true << "1" << 1;
        QTest::newRow("WinStation name") << "rdp-tcp 3" << QStringList{"Console", "RDP-Tcp#3"} << true << "2" << 1;
        QTest::newRow("last match wins") << "RDP-Tcp 5" << QStringList{"rdp-tcp#5", "x", "RDP-TCP#5"} << true << "3"
                                         << 1;
        QTest::newRow("no match") << "console" << QStringList{"RDP-Tcp#1"} << false << "keep" << 1;
        QTest::newRow("no sessions") << "rdp-tcp 1" << QStringList() << false << "keep" << 1;
    }

    void findSessionID()
    {
        QFETCH(QString, instance);
        QFETCH(QStringList, sessionNames);
        QFETCH(bool, found);
        QFETCH(QString, sessionID);
        QFETCH(int, listCalls);

        QList<SessionFields> sessions;
        for (int i = 0; i < sessionNames.size(); ++i)
            sessions << SessionFields{QString::number(i + 1), "ACTIVE", "user", sessionNames.at(i)};
        h().sessions().sessions = sessions;

        QString id = "keep";
        QCOMPARE(h().workflow().findSessionID(instance, id), found);
        QCOMPARE(id, sessionID);
        QCOMPARE(h().sessions().sessionListCalls, listCalls);
        QTRY_COMPARE_WITH_TIMEOUT(h().sessions().liveRecords, 0, ReportWaitMs);
    }

    void tcpRoundTrip_data()
    {
        QTest::addColumn<int>("udpReceived");
        QTest::addColumn<int>("udpSent");
        QTest::addColumn<int>("udpRtt");
        QTest::addColumn<QString>("tcpRtt");

        QTest::newRow("UDP traffic") << 700 << 500 << 0 << "0";
        QTest::newRow("UDP sent only") << 0 << 1 << 0 << "0";
        QTest::newRow("UDP round trip") << 0 << 0 << 12 << "0";
        QTest::newRow("TCP only") << 0 << 0 << 0 << "45";
    }

    // While the connection runs over UDP the TCP round-trip time is reported as 0.
    void tcpRoundTrip()
    {
        QFETCH(int, udpReceived);
        QFETCH(int, udpSent);
        QFETCH(int, udpRtt);
        QFETCH(QString, tcpRtt);

        h().module().m_tsSessionRemoteFxData = {
            {kT1, {{"5 Disc", remoteFx("5 Disc", quint32(udpReceived), quint32(udpSent), quint32(udpRtt), 45)}}}};
        h().workflow().onUpdateSessionPerfCounters();

        const QJsonObject counters = h().body("AgentAPIPerfInfo")
                                         .value("allCounters").toArray().at(1).toObject()
                                         .value("counterDataSet").toArray().at(0).toObject()
                                         .value("sessionCounters").toArray().at(0).toObject();
        QCOMPARE(counters.value("sessionID").toString(), QStringLiteral("5"));
        QCOMPARE(counters.value("currentTCPRTT").toString(), tcpRtt);
        QCOMPARE(counters.value("currentUDPRTT").toString(), QString::number(udpRtt));
        QCOMPARE(counters.value("currentUDPBandwidth").toString(), QString::number(udpReceived + udpSent));
    }

    // One object per GPU, samples or not; a sample's time is text here.
    void gpuReport()
    {
        GPUPerfData busy;
        busy.percentGpuUsage = 40;
        busy.percentGpuMemoryUsage = 10;
        GPUPerfData busier;
        busier.percentGpuUsage = 55;
        busier.percentGpuMemoryUsage = 12;
        h().module().m_timeStampedGPUPerfData = {{1, {}}, {0, {{kT1, busy}, {kT2, busier}}}};
        const QString endpoint = h().setEndpoint("gpuData");
        LogCapture log;

        h().workflow().onUpdateGPUPerfCounters();

        const QJsonObject expected{
            {"agentAPIType", "AgentAPIGPUCounters"},
            {"vmRegKey", "vm-key-0042"},
            {"gpuCount", 2},
            {"allGPUSamples",
             QJsonArray{QJsonObject{{"GPU", "0"},
                                    {"gpuSamples",
                                     QJsonArray{QJsonObject{{"timeStamp", QString::number(kT1)},
                                                            {"percentGPU", "40"},
                                                            {"percentGPUMemory", "10"}},
                                                QJsonObject{{"timeStamp", QString::number(kT2)},
                                                            {"percentGPU", "55"},
                                                            {"percentGPUMemory", "12"}}}}},
                        QJsonObject{{"GPU", "1"}, {"gpuSamples", QJsonArray()}}}}};
        QCOMPARE(indentedJson(ReportHarness::withoutTimestamp(h().body("AgentAPIGPUCounters"))), indentedJson(expected));
        QCOMPARE(h().request("AgentAPIGPUCounters").value("path").toString(), QStringLiteral("/endpoints/gpuData"));
        QVERIFY(log.contains("Got send GPU Perf event. Will be sent to ServiceEndpoint URL :"));
        QVERIFY(log.contains(endpoint));
    }

    // A multi-user template lists its Start-menu apps by name with their digest; the end of
    // the report ends the one-shot command.
    void applicationList()
    {
        const QString editor = addApp("Editor.desktop", "Editor", "editor", "--new-window");
        const QString calc = addApp("Accessories/Calc.desktop", "Calculator", "calc");
        h().module().m_multiUserHost = true;
        h().module().m_templateRegKey = "tpl-key-7";
        QSignalSpy close(&h().module(), &AgentModule::readyToCloseService);

        h().workflow().onUpdateTemplateAppList();

        QJsonObject body = ReportHarness::withoutTimestamp(h().body("AgentAPIApplicationList"));
        const QString hash = body.take("appsHash").toString();
        // The digest is the MD5 of the list as the indented JSON writer lays it out.
        const QByteArray listed = "[\n"
                                  "    {\n"
                                  "        \"appName\": \"Calculator\",\n"
                                  "        \"appParameter\": \"\",\n"
                                  "        \"appPath\": \"" + calc.toUtf8() + "\"\n"
                                  "    },\n"
                                  "    {\n"
                                  "        \"appName\": \"Editor\",\n"
                                  "        \"appParameter\": \"--new-window\",\n"
                                  "        \"appPath\": \"" + editor.toUtf8() + "\"\n"
                                  "    }\n"
                                  "]\n";
        QCOMPARE(hash, QString::fromLatin1(QCryptographicHash::hash(listed, QCryptographicHash::Md5).toHex()));
        const QJsonObject expected{{"agentAPIType", "AgentAPIApplicationList"},
                                   {"templateRegKey", "tpl-key-7"},
                                   {"applicationCount", 2},
                                   {"applications",
                                    QJsonArray{QJsonObject{{"appName", "Calculator"},
                                                           {"appPath", calc},
                                                           {"appParameter", ""}},
                                               QJsonObject{{"appName", "Editor"},
                                                           {"appPath", editor},
                                                           {"appParameter", "--new-window"}}}}};
        QCOMPARE(indentedJson(body), indentedJson(expected));
        QCOMPARE(h().request("AgentAPIApplicationList").value("path").toString(), QStringLiteral("/api/agent/v1/"));
        QVERIFY(close.wait(ReportWaitMs));
        QCOMPARE(close.at(0).at(0).toBool(), false);

        QJsonObject again;
        O1VMAgentUtils::onUpdateAppsList(again);
        QCOMPARE(again.value("appsHash").toString(), hash);
    }

    void applicationHash_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("arguments");

        QTest::newRow("name") << "Editor 2" << "editor" << "--new-window";
        QTest::newRow("path") << "Editor" << "editor2" << "--new-window";
        QTest::newRow("parameter") << "Editor" << "editor" << "--new-tab";
    }

    // The digest follows every field of every app.
    void applicationHash()
    {
        QFETCH(QString, name);
        QFETCH(QString, program);
        QFETCH(QString, arguments);

        addApp("Calc.desktop", "Calculator", "calc");
        addApp("Editor.desktop", "Editor", "editor", "--new-window");
        const QString before = appsHash();
        QCOMPARE(before.size(), 32);
        addApp("Editor.desktop", name, program, arguments);
        const QString after = appsHash();
        QCOMPARE(after.size(), 32);
        QVERIFY(after != before);
    }

    // Nothing to list: no digest, and a single-user machine sends nothing at all.
    void noApplications()
    {
        QJsonObject json;
        O1VMAgentUtils::populateUpdateAppsList(json);
        const QJsonObject none{{"applicationCount", 0}, {"applications", QJsonArray()}, {"appsHash", ""}};
        QCOMPARE(indentedJson(json), indentedJson(none));

        LogCapture log;
        h().workflow().onUpdateTemplateAppList();
        QVERIFY(log.hasLine(QtWarningMsg, "Operation is valid only for Multi-user RDSH templates"));
        QCOMPARE(h().workflow().findChildren<O1ControlJsonCallback *>().size(), 0);
    }

    void connectionReport()
    {
        FixtureConnectionManager *manager = h().addConnectionManager();
        h().module().m_desktopId = 5;
        h().setEndpoint("connectionData");
        const QJsonArray connections{QJsonObject{{"connectionId", "c-1"}, {"event", "start"}},
                                     QJsonObject{{"connectionId", "c-2"}, {"event", "end"}}};

        h().workflow().onPostVLConnectionData(connections);
        h().module().m_desktopId = 0;
        h().workflow().onPostVLConnectionData({});

        // Two posts may reach the server in either order.
        QVERIFY(!h().request("AgentAPIUpdateUserConnections", 1).isEmpty());
        const int full = h().body("AgentAPIUpdateUserConnections").value("connectionCount").toInt() == 2 ? 0 : 1;
        const QJsonObject expected{{"agentAPIType", "AgentAPIUpdateUserConnections"},
                                   {"vmRegKey", "vm-key-0042"},
                                   {"desktopId", 5},
                                   {"connections", connections},
                                   {"connectionCount", 2}};
        const QString name = "AgentAPIUpdateUserConnections";
        QCOMPARE(indentedJson(ReportHarness::withoutTimestamp(h().body(name, full))), indentedJson(expected));
        QCOMPARE(h().request("AgentAPIUpdateUserConnections", full).value("path").toString(),
                 QStringLiteral("/endpoints/connectionData"));
        const QJsonObject empty{{"agentAPIType", "AgentAPIUpdateUserConnections"},
                                {"vmRegKey", "vm-key-0042"},
                                {"connections", QJsonArray()},
                                {"connectionCount", 0}};
        QCOMPARE(indentedJson(ReportHarness::withoutTimestamp(h().body(name, 1 - full))), indentedJson(empty));
        QTRY_COMPARE_WITH_TIMEOUT(h().workflow().findChildren<O1ControlJsonCallback *>().size(), 0, ReportWaitMs);
        QCOMPARE(manager->pendingConnections().size(), 0);
    }

    void connectionOutcome_data()
    {
        QTest::addColumn<QJsonObject>("reply");
        QTest::addColumn<bool>("kept");
        QTest::addColumn<QString>("logLine");
        QTest::addColumn<int>("networkErrors");
        QTest::addColumn<int>("authErrors");

        QTest::newRow("delivered, the reply masked")
            << QJsonObject{{"status", "Success"}, {"response", QJsonObject{{"bprtToken", "bprt-9e04c3b7"}}}} << false
            << "Root: " << 0 << 0;
        QTest::newRow("other status") << QJsonObject{{"status", "Failure"}} << false << "Unexpected status code" << 0
                                      << 0;
        QTest::newRow("no JSON") << QJsonObject{{"rawBody", "<html/>"}} << false << "Unexpected status code" << 0
                                 << 0;
        QTest::newRow("too many requests") << QJsonObject{{"httpStatus", 429}, {"retryAfter", 30}} << true
                                           << "Received Retry-After time from control: " << 1 << 0;
        QTest::newRow("service unavailable") << QJsonObject{{"httpStatus", 503}} << true
                                             << "Received ServiceUnavailableError" << 1 << 0;
        QTest::newRow("unauthorised") << QJsonObject{{"httpStatus", 401}} << true << "Authentication error " << 0 << 1;
        QTest::newRow("body refused") << QJsonObject{{"httpStatus", 422}} << false
                                      << "The server refused the velmora connection report with HTTP status 422: its 1 "
                                         "events are dropped"
                                      << 1 << 0;
    }

    // Events of a post that did not get through go back behind the newer ones; the reply
    // to a delivered one is logged with its secrets masked; a refused authentication is
    // reported, its events going back as the server did not judge them; a body the server
    // read and refused is dropped.
    void connectionOutcome()
    {
        QFETCH(QJsonObject, reply);
        QFETCH(bool, kept);
        QFETCH(QString, logLine);
        QFETCH(int, networkErrors);
        QFETCH(int, authErrors);

        FixtureConnectionManager *manager = h().addConnectionManager();
        manager->addPendingConnections({QJsonObject{{"connectionId", "newer"}}});
        h().setEndpoint("connectionData");
        h().server().setReply("AgentAPIUpdateUserConnections", reply);
        QSignalSpy errors(&h().workflow(), &O1WorkFlowControl::controlCommNetworkError);
        QSignalSpy unauthorised(&h().workflow(), &O1WorkFlowControl::endpointAuthenticationError);
        LogCapture log;

        h().workflow().onPostVLConnectionData({QJsonObject{{"connectionId", "failed"}}});
        QTRY_COMPARE_WITH_TIMEOUT(h().workflow().findChildren<O1ControlJsonCallback *>().size(), 0, ReportWaitMs);

        QCOMPARE(errors.count(), networkErrors);
        QCOMPARE(unauthorised.count(), authErrors);
        QJsonArray pending{QJsonObject{{"connectionId", "newer"}}};
        if (kept)
            pending.append(QJsonObject{{"connectionId", "failed"}});
        QCOMPARE(manager->pendingConnections(), pending);
        QVERIFY2(log.contains(logLine), qPrintable(log.allText()));
        QVERIFY(!log.allText().contains(QLatin1String("bprt-9e04c3b7")));
    }

    // Events handed over at a maintenance save leave the store once the server answers the
    // tracker's post of them, whatever it says; a post without an answer leaves them there.
    void handedOverUntilAnswered_data()
    {
        QTest::addColumn<QJsonObject>("reply");
        QTest::addColumn<bool>("stored");
        QTest::newRow("success") << QJsonObject{{"status", "Success"}} << false;
        QTest::newRow("other status") << QJsonObject{{"status", "Failure"}} << false;
        QTest::newRow("service unavailable") << QJsonObject{{"httpStatus", 503}} << true;
        QTest::newRow("unauthorised") << QJsonObject{{"httpStatus", 401}} << true;
    }
    void handedOverUntilAnswered()
    {
        QFETCH(QJsonObject, reply);
        QFETCH(bool, stored);
        // The connection store is sealed by the vault.
        QVERIFY(ModuleHost::loadCryptoProviders() && ModuleHost::storeRegistration({}));
        FixtureConnectionManager *manager = h().addConnectionManager();
        connect(manager, &VLConnectionManager::postVLConnectionData, &h().workflow(),
                &VMWorkFlowControl::onPostVLConnectionData);
        h().setEndpoint("connectionData");
        h().server().setReply("AgentAPIUpdateUserConnections", reply);
        const QJsonArray events{QJsonObject{{"connectionId", "c-1"}}};
        manager->addPendingConnections(events);
        manager->onServiceMaintenanceRestart();

        manager->restart(QJsonObject{{"inactivityTime", -1}});
        QTRY_COMPARE_WITH_TIMEOUT(h().requestCount("AgentAPIUpdateUserConnections"), 1, ReportWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(h().workflow().findChildren<O1ControlJsonCallback *>().size(), 0, ReportWaitMs);

        VLConnectionManager next;
        next.initialize();
        QCOMPARE(next.pendingConnections(), stored ? events : QJsonArray());
    }

    // Connection reports through the server, step by step: q<N> the tracker queues N new
    // events, s a maintenance save, p it posts and every post that follows is answered,
    // r the pause after a failed post ends and what it gave back is posted and answered,
    // n<N> a start now would load N events, u the module takes the machine for one the
    // server no longer knows (as a 401 leaves it), x no pause waits to post what was given back. A body the server read and refused is dropped
    // for good; one whose post failed, or whose route was turned away (an endpoint not
    // there yet, a proxy that refuses), goes back, once, to go first again with the next
    // post, or with none after the pause. A post carries at most 100 events, the next batch
    // going at once after an answer; at most 1,000 wait, past that the oldest are dropped.
    // Rows of the next event's post run with the pause at its full length, past the row.
    void connectionBatches_data()
    {
        QTest::addColumn<QJsonArray>("replies");
        QTest::addColumn<QString>("steps");
        QTest::addColumn<QString>("posts");     // the events of each post, in order
        QTest::addColumn<QString>("warning");   // the one warning of dropped events
        QTest::addColumn<bool>("fullPause");
        const auto failingFirst = [](const QJsonObject &failure) {
            return QJsonArray{failure, QJsonObject{{"status", "Success"}}};
        };
        for (const int status : {400, 413, 415, 422})
            QTest::addRow("%d: dropped, not posted again", status)
                << failingFirst({{"httpStatus", status}}) << "q1 s p n0 q1 p" << "0-0 1-1"
                << QStringLiteral("The server refused the velmora connection report with HTTP status %1: its 1 "
                                  "events are dropped")
                       .arg(status)
                << false;
        for (const int status : {401, 403, 404, 405, 407, 408, 410, 429, 503}) {
            QTest::addRow("%d: given back once, goes with the next event", status)
                << failingFirst({{"httpStatus", status}}) << "q1 s p n1 q1 p" << "0-0 0-1" << QString() << true;
            QTest::addRow("%d: given back once, goes after the pause", status)
                << failingFirst({{"httpStatus", status}}) << "q1 s p r n0" << "0-0 0-0" << QString() << false;
        }
        QTest::newRow("401 to a machine no longer registered: given back once, no pause, goes with the next event")
            << failingFirst({{"httpStatus", 401}}) << "u q1 s p x n1 q1 p"
            << "0-0 0-1" << QString() << true;
        QTest::newRow("503, then answered: each event once, at most 100 a post")
            << failingFirst({{"httpStatus", 503}}) << "q150 s p p" << "0-99 0-99 100-149" << QString() << true;
        QTest::newRow("503, then answered after the pause: each event once, at most 100 a post")
            << failingFirst({{"httpStatus", 503}}) << "q150 s p r" << "0-99 0-99 100-149" << QString() << false;
        QString recovered = QStringLiteral("0-99");
        for (int first = 50; first < 1050; first += 100)
            recovered += QStringLiteral(" %1-%2").arg(first).arg(first + 99);
        QTest::newRow("1,050 during an outage: the newest 1,000 kept")
            << failingFirst({{"httpStatus", 503}}) << "q600 p q450 s n1000 p" << recovered
            << "More than 1000 velmora connection events wait, the oldest 50 are dropped; later drops are "
               "counted until the backlog is sent"
            << true;
    }
    void connectionBatches()
    {
        QFETCH(QJsonArray, replies);
        QFETCH(QString, steps);
        QFETCH(QString, posts);
        QFETCH(QString, warning);
        QFETCH(bool, fullPause);
        const double scale = vplat::timeScale();
        const auto restoreScale = qScopeGuard([scale] { vplat::setTimeScale(scale); });
        if (fullPause)
            vplat::setTimeScale(1.0);
        // The connection store is sealed by the vault.
        QVERIFY(ModuleHost::loadCryptoProviders() && ModuleHost::storeRegistration({}));
        FixtureConnectionManager *manager = h().addConnectionManager();
        connect(manager, &VLConnectionManager::postVLConnectionData, &h().workflow(),
                &VMWorkFlowControl::onPostVLConnectionData);
        h().setEndpoint("connectionData");
        h().server().setReply("AgentAPIUpdateUserConnections", replies);
        LogCapture log;
        const auto handlers = [this] { return h().workflow().findChildren<O1ControlJsonCallback *>().size(); };

        int queued = 0;
        for (const QString &step : steps.split(' ')) {
            const int count = step.mid(1).toInt();
            if (step.startsWith('q')) {
                QJsonArray events;
                for (int i = 0; i < count; ++i)
                    events.append(connectionEvent(queued++));
                manager->addPendingConnections(events);
            } else if (step == QLatin1String("s")) {
                manager->onServiceMaintenanceRestart();
            } else if (step == QLatin1String("p")) {
                manager->restart(QJsonObject{{"inactivityTime", -1}});
                // A post answered makes the next one before it goes: none left, none to come.
                QTRY_COMPARE_WITH_TIMEOUT(handlers(), 0, ReportWaitMs);
            } else if (step == QLatin1String("u")) {
                manager->setAgentModule(&h().module());
                h().module().setDanglingVM(4, QStringLiteral("Control returned Authentication failure"));
            } else if (step == QLatin1String("x")) {
                QVERIFY(!manager->retryTimer().isActive());
            } else if (step == QLatin1String("r")) {
                // Nothing waits and nothing is in flight once the retry's post was answered.
                QTRY_VERIFY_WITH_TIMEOUT(manager->pendingConnections().isEmpty() && handlers() == 0, ReportWaitMs);
            } else {
                VLConnectionManager next;
                next.initialize();
                QVERIFY2(next.pendingConnections().size() == count, qPrintable(step));
            }
        }

        QStringList made;
        for (int i = 0; i < h().requestCount("AgentAPIUpdateUserConnections"); ++i)
            made << eventRuns(h().body("AgentAPIUpdateUserConnections", i).value("connections").toArray());
        QCOMPARE(made.join(' '), posts);
        QCOMPARE(manager->pendingConnections(), QJsonArray());
        VLConnectionManager next;
        next.initialize();
        QCOMPARE(next.pendingConnections(), QJsonArray());
        QCOMPARE(log.count(QStringLiteral("are dropped")), warning.isEmpty() ? 0 : 1);
        if (!warning.isEmpty())
            QVERIFY2(log.hasLine(QtWarningMsg, warning), qPrintable(log.allText()));
    }

    // As a user met it: the server holds its answer to the report of alice's connection;
    // bob and carol log on meanwhile; the policy is withdrawn, the held report answered,
    // and the same policy given back on the next channel; dave logs on. Every START
    // reaches the server, once and in order, and disconnected sessions are watched again.
    // The answer is held until the test releases it; erin logs on last, once no post is in
    // flight, and the reports are compared once hers has been answered.
    // The users log on to the simulated host, followed by the module's own session tracker.
    void reportingOutlastsAWithdrawal()
    {
        // The connection store is sealed by the vault.
        QVERIFY(ModuleHost::loadCryptoProviders() && ModuleHost::storeRegistration({}));
        // The held report is answered, not cut by the post's scaled time-out.
        const velmora::test::LeastNetworkBound networkBound(2 * ReportWaitMs);
        ReportModule &module = h().module();
        module.m_workFlowControl = &h().workflow();
        h().setEndpoint("connectionData");
        const QString name = "AgentAPIUpdateUserConnections";
        const QString held = QStringLiteral("alice's report");
        h().server().setReply(name, QJsonArray{QJsonObject{{"status", "Success"}, {"hold", held}},
                                               QJsonObject{{"status", "Success"}}});
        // The idle monitor lists the sessions from its own thread, as the tracker allows.
        auto *sessions = new RDSessionsManager(&module);
        sessions->initialize();
        module.m_rdSessionsManager = sessions;
        // Its signals come from its own thread: the first scan is taken in here.
        QObject receiver;
        bool scanned = false;
        connect(sessions, &RDSessionsManager::rdSessionManagerInitialized, &receiver, [&scanned] { scanned = true; },
                Qt::QueuedConnection);
        const auto logon = [this](const QString &user) {
            QVERIFY(h().host().host().sessions().logon(QStringLiteral("CORP"), user) != 0);
        };
        const auto handlers = [this] { return h().workflow().findChildren<O1ControlJsonCallback *>().size(); };
        const QJsonObject policy{{"inactivityTime", 5}};

        logon("alice");
        sessions->start();
        QVERIFY(QTest::qWaitFor([&scanned] { return scanned; }, ReportWaitMs));
        module.onSetVLConnectionConfigHandler(policy);
        VLConnectionManager *tracker = module.connectionManager();
        QVERIFY(tracker);
        QTRY_COMPARE_WITH_TIMEOUT(h().server().heldAnswers(held), 1, ReportWaitMs);
        logon("bob");
        logon("carol");
        QTRY_COMPARE_WITH_TIMEOUT(tracker->pendingConnections().size(), 2, ReportWaitMs);
        module.onStopVLConnectionActivity();
        QCOMPARE(handlers(), 1);   // the first report is still held
        QVERIFY(!tracker->idleMonitor());
        QCOMPARE(h().server().releaseHeld(held), 1);
        QTRY_COMPARE_WITH_TIMEOUT(handlers(), 0, ReportWaitMs);
        module.onSetVLConnectionConfigHandler(policy);
        QVERIFY(tracker->idleMonitor());
        logon("dave");

        const auto reported = [this, &name] {
            QStringList events;
            for (int i = 0; i < h().requestCount(name); ++i) {
                for (const QJsonValue &event : h().body(name, i).value("connections").toArray())
                    events << event.toObject().value("userName").toString() + ' '
                                  + event.toObject().value("connectionState").toString();
            }
            return events;
        };
        const bool four = QTest::qWaitFor([&reported] { return reported().size() >= 4; }, ReportWaitMs);
        QVERIFY2(four, qPrintable(reported().join(", ")));
        // A post answered makes the next one before it goes: with none in flight, erin's
        // report is the sentinel behind anything still due, a duplicate included.
        QTRY_COMPARE_WITH_TIMEOUT(handlers(), 0, ReportWaitMs);
        logon("erin");
        const bool five = QTest::qWaitFor([&reported] { return reported().size() >= 5; }, ReportWaitMs);
        QVERIFY2(five, qPrintable(reported().join(", ")));
        QTRY_COMPARE_WITH_TIMEOUT(handlers(), 0, ReportWaitMs);
        QCOMPARE(tracker->pendingConnections(), QJsonArray());
        QCOMPARE(reported(), (QStringList{"alice START", "bob START", "carol START", "dave START", "erin START"}));
    }

    // Two posts that fail give their events back in the order they failed: the server holds
    // its answer to the first past the post's time-out, and answers the second at once.
    void failedPostsInFailureOrder()
    {
        FixtureConnectionManager *manager = h().addConnectionManager();
        h().setEndpoint("connectionData");
        h().server().setReply("AgentAPIUpdateUserConnections",
                              QJsonArray{QJsonObject{{"httpStatus", 503}, {"delayMs", 15000}},
                                         QJsonObject{{"httpStatus", 503}}});
        const QJsonObject first{{"connectionId", "first"}};
        const QJsonObject second{{"connectionId", "second"}};

        h().workflow().onPostVLConnectionData({first});
        QTRY_COMPARE_WITH_TIMEOUT(h().requestCount("AgentAPIUpdateUserConnections"), 1, ReportWaitMs);
        h().workflow().onPostVLConnectionData({second});

        QTRY_COMPARE_WITH_TIMEOUT(manager->pendingConnections(), QJsonArray{second}, ReportWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(manager->pendingConnections(), (QJsonArray{second, first}), ReportWaitMs);
    }

    // A server that keeps failing is asked again, one post at a time, after a pause that
    // doubles from a minute to a quarter of an hour; once it answers, the next failure waits
    // the first pause again. A 429 or 503 that asks for a longer pause (its "Retry-After",
    // real seconds, here longer than the scaled pauses) gets it.
    void givenBackPausesDouble_data()
    {
        QTest::addColumn<QJsonArray>("replies");   // the first event's posts up to the answer, then the second's
        QTest::addColumn<int>("firstPosts");
        QTest::addColumn<QString>("posts");
        QTest::addColumn<QStringList>("pauses");   // seconds, as the log gives them
        const QJsonObject failure{{"httpStatus", 503}};
        const QJsonObject success{{"status", "Success"}};
        QTest::newRow("503") << QJsonArray{failure, failure, failure, failure, failure,
                                           failure, success, failure, success}
                             << 7 << "0-0 0-0 0-0 0-0 0-0 0-0 0-0 1-1 1-1"
                             << QStringList{"60", "120", "240", "480", "900", "900", "60"};
        QTest::newRow("429 and 503 with Retry-After")
            << QJsonArray{QJsonObject{{"httpStatus", 429}, {"retryAfter", 1}},
                          QJsonObject{{"httpStatus", 503}, {"retryAfter", "1"}},
                          failure,
                          success,
                          failure,
                          success}
            << 4 << "0-0 0-0 0-0 0-0 1-1 1-1" << QStringList{"1", "1", "240", "60"};
    }
    void givenBackPausesDouble()
    {
        QFETCH(QJsonArray, replies);
        QFETCH(int, firstPosts);
        QFETCH(QString, posts);
        QFETCH(QStringList, pauses);
        QVERIFY(vplat::scaledMs(VLConnectionManager::LongestRetryPauseMs) < 1000);
        FixtureConnectionManager *manager = h().addConnectionManager();
        connect(manager, &VLConnectionManager::postVLConnectionData, &h().workflow(),
                &VMWorkFlowControl::onPostVLConnectionData);
        h().setEndpoint("connectionData");
        const QString name = QStringLiteral("AgentAPIUpdateUserConnections");
        h().server().setReply(name, replies);
        LogCapture log;
        const auto settled = [this, manager] {
            return manager->pendingConnections().isEmpty()
                && h().workflow().findChildren<O1ControlJsonCallback *>().isEmpty();
        };

        h().workflow().onPostVLConnectionData({connectionEvent(0)});
        QTRY_VERIFY_WITH_TIMEOUT(h().requestCount(name) == firstPosts && settled(), ReportWaitMs);
        h().workflow().onPostVLConnectionData({connectionEvent(1)});
        QTRY_VERIFY_WITH_TIMEOUT(h().requestCount(name) == replies.size() && settled(), ReportWaitMs);

        QStringList made;
        for (int i = 0; i < h().requestCount(name); ++i)
            made << eventRuns(h().body(name, i).value("connections").toArray());
        QCOMPARE(made.join(' '), posts);
        QStringList logged;
        const QRegularExpression pause(QStringLiteral("posted again in (\\d+) s"));
        for (const LogCapture::Line &line : log.matching(QStringLiteral("posted again in")))
            logged << pause.match(line.text).captured(1);
        QCOMPARE(logged, pauses);
        QVERIFY(!manager->retryTimer().isActive());
    }

    // A failure that comes after the connection manager is gone has nowhere to put its
    // events back: they are dropped, and the failure is still reported.
    void failureAfterManagerGone()
    {
        FixtureConnectionManager *manager = h().addConnectionManager();
        h().setEndpoint("connectionData");
        h().server().setReply("AgentAPIUpdateUserConnections", QJsonObject{{"httpStatus", 503}, {"delayMs", 1000}});
        QSignalSpy errors(&h().workflow(), &O1WorkFlowControl::controlCommNetworkError);

        h().workflow().onPostVLConnectionData({QJsonObject{{"connectionId", "orphan"}}});
        QTRY_COMPARE_WITH_TIMEOUT(h().requestCount("AgentAPIUpdateUserConnections"), 1, ReportWaitMs);
        h().module().m_vlConnectionManager = nullptr;
        delete manager;
        LogCapture log;

        QVERIFY(errors.wait(ReportWaitMs));
        QTRY_COMPARE_WITH_TIMEOUT(h().workflow().findChildren<O1ControlJsonCallback *>().size(), 0, ReportWaitMs);
        QVERIFY(log.contains(QStringLiteral("Received ServiceUnavailableError")));
        QVERIFY(!h().module().connectionManager());
    }

    // Without a "connectionData" endpoint nothing reaches the server and nothing is lost.
    void connectionsWithoutEndpoint()
    {
        FixtureConnectionManager *manager = h().addConnectionManager();
        QSignalSpy errors(&h().workflow(), &O1WorkFlowControl::controlCommNetworkError);
        const QJsonArray connections{QJsonObject{{"connectionId", "c-9"}}};

        h().workflow().onPostVLConnectionData(connections);

        QVERIFY(errors.wait(ReportWaitMs));
        QCOMPARE(manager->pendingConnections(), connections);
        QCOMPARE(h().requestCount("AgentAPIUpdateUserConnections"), 0);
    }

    // A server whose certificate is not trusted fails the post like any network error.
    void connectionsOverUntrustedTls()
    {
        FixtureConnectionManager *manager = h().addConnectionManager();
        devcontrol::DevControlServer stranger;
        QVERIFY(stranger.start());
        h().module().m_serviceEndpoints.insert("connectionData", stranger.baseUrl().toString() + "connections");
        QSignalSpy errors(&h().workflow(), &O1WorkFlowControl::controlCommNetworkError);
        const QJsonArray connections{QJsonObject{{"connectionId", "c-10"}}};

        h().workflow().onPostVLConnectionData(connections);

        QVERIFY(errors.wait(ReportWaitMs));
        QCOMPARE(manager->pendingConnections(), connections);
        QTRY_COMPARE_WITH_TIMEOUT(h().workflow().findChildren<O1ControlJsonCallback *>().size(), 0, ReportWaitMs);
    }

    // The manager's body goes as it was built, and its reply comes back to the manager.
    void pauseRequest()
    {
        auto *manager = new FixturePowerSavingManager(&h().module());
        h().module().m_powerSavingManager = manager;
        const QJsonObject pause{{"agentAPIType", "AgentAPIReadyToPause"},
                                {"apiTimestamp", "123"},
                                {"vmRegKey", "vm-key-0042"},
                                {"pauseReason", "idle"},
                                {"details", QJsonObject{{"sessions", QJsonArray{1, 2}}}}};

        h().workflow().onSendPauseRequest(pause);

        QCOMPARE(indentedJson(h().body("AgentAPIReadyToPause")), indentedJson(pause));
        QTRY_COMPARE_WITH_TIMEOUT(manager->replies, 1, ReportWaitMs);
    }

    void pauseWithoutManager()
    {
        LogCapture log;
        h().workflow().onSendPauseRequest({{"agentAPIType", "AgentAPIReadyToPause"}});
        QVERIFY(log.hasLine(QtWarningMsg, "Failed to get powersaving manager instance"));
        h().workflow().onHandleGetProcessList(1);
        QVERIFY(!h().request("AgentAPIUpdateProcessList").isEmpty());
        QCOMPARE(h().requestCount("AgentAPIReadyToPause"), 0);
    }
};

VELMORA_TEST(TstPerfReports, "perfreports")
#include "tst_perfreports.moc"
