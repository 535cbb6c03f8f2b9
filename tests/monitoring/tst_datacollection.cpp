#include "datacollection/datacollection.h"
#include "logcapture.h"
#include "monitoringmodule.h"
#include "testbounds.h"
#include "testpaths.h"
#include "testregistry.h"
#include "util/o1path.h"
#include "workflow/vmworkflowcontrol.h"

#include "vplat/host.h"
#include "vplat/journal.h"
#include "vplat/progstubrule.h"
#include "vplat/timescale.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QStringList>
#include <QTest>

#include <functional>
#include <memory>

using PayloadList = QList<QJsonObject>;
using RoundList = QList<int>;

namespace {

// A collection whose rounds take their payload from a list in place of the script, and
// hand it to the send decision as the script's end would. Unless told otherwise it stops
// itself after the last; else later rounds take the last again. The loop asks for rounds
// from its own thread while this one runs them, so on a loaded machine a round may
// already be queued when the stop comes: a round after the stop records nothing, though
// it counts as a call.
class ScriptedCollection : public DataCollection {
public:
    bool round() { return collectData(); }

    PayloadList payloads;
    QList<int> sentRounds;
    QList<qint64> roundTimes;
    QElapsedTimer clock;
    std::function<void(int)> onRound;
    bool scripted = false;
    bool stopsAfterLast = true;
    int calls = 0;

    ScriptedCollection(AgentModule *module, const QString &type, const QString &version, quint32 intervalMs)
        : DataCollection(module, type, version, intervalMs)
    {
        connect(this, &DataCollection::dataAvailable, this, [this] { sentRounds << int(roundTimes.size()) - 1; });
    }

protected:
    bool collectData() override
    {
        if (!scripted)
            return DataCollection::collectData();
        ++calls;
        if (isStopRequested())
            return true;
        const int round = int(roundTimes.size());
        roundTimes << clock.elapsed();
        m_payload = payloads.value(qMin(round, int(payloads.size()) - 1));
        if (onRound)
            onRound(round);
        checkAndSendApi();
        if (stopsAfterLast && round + 1 >= payloads.size())
            stopDataCollection();
        return true;
    }
};

QJsonObject object(const char *json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

}  // namespace

// The data-collection threads: when a payload is sent, how a reply's frequency retunes a
// collection, the principal names of "processData", and what a script run leaves.
class TstDataCollection : public QObject {
    Q_OBJECT

    std::unique_ptr<ModuleHost> m_host;
    std::unique_ptr<MonitoringModule> m_module;

    bool installScript(const QByteArray &text = QByteArray())
    {
        const QString path = O1Path::instance()->getScriptsPath() + QStringLiteral("/VLDataCollection.ps1");
        QFile::remove(path);
        if (text.isEmpty()) {
            if (!QFile::copy(velmora::test::sourceDir() + QStringLiteral("/scripts/VLDataCollection.ps1"), path))
                return false;
        } else {
            QFile file(path);
            if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size())
                return false;
        }
        return m_host->host().trust().sign(path, QStringLiteral("Velmora Inc"));
    }

    // A payload the simulated host hands the stand-in for a type.
    bool hostPayload(const QString &type, const QByteArray &content)
    {
        const QString folder = m_host->host().root() + QStringLiteral("/datacollection");
        QDir().mkpath(folder);
        QFile file(folder + QLatin1Char('/') + type + QStringLiteral(".json"));
        return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
    }

    // The shutdown query of the system-information report answers only after a while, and
    // its bound leaves that answer ample room.
    bool slowShutdownQuery()
    {
        vplat::ProgStubRule rule;
        rule.match = QStringLiteral("get-winevent");
        rule.delayMs = 300000;
        return m_host->host().programs().rule(QStringLiteral("powershell.exe"), rule);
    }

private Q_SLOTS:
    void init()
    {
        m_host = std::make_unique<ModuleHost>();
        QVERIFY(m_host->isValid());
        QVERIFY(m_host->mapProgramsToStub());
        m_module = std::make_unique<MonitoringModule>();
        m_module->m_agentGoingDownEvent = vplat::Event::create(true, false);
    }

    void cleanup()
    {
        m_module.reset();
        m_host.reset();
    }

    void sendTable_data()
    {
        QTest::addColumn<quint32>("intervalMs");
        QTest::addColumn<quint32>("subIntervalMs");
        QTest::addColumn<PayloadList>("payloads");
        QTest::addColumn<RoundList>("sent");

        const QJsonObject a = object(R"({"disk":"a"})");
        const QJsonObject b = object(R"({"disk":"b"})");
        QTest::newRow("periodic: every round") << 300000u << 0u << PayloadList{a, a, a} << RoundList{0, 1, 2};
        QTest::newRow("empty payload") << 300000u << 0u << PayloadList{{}, a} << RoundList{1};
        PayloadList unchanged;
        for (int i = 0; i < 12; ++i)
            unchanged << a;
        QTest::newRow("monitoringSettings unchanged: again at the tenth wait")
            << 1200000u << 120000u << unchanged << RoundList{0, 10};
        PayloadList changed{a, a, a};
        for (int i = 0; i < 11; ++i)
            changed << b;
        QTest::newRow("monitoringSettings change: at once, count restarts")
            << 1200000u << 120000u << changed << RoundList{0, 3, 13};
        QTest::newRow("a sub-interval not below the interval is off")
            << 120000u << 120000u << PayloadList{a, a} << RoundList{0, 1};
    }

    void sendTable()
    {
        QFETCH(quint32, intervalMs);
        QFETCH(quint32, subIntervalMs);
        QFETCH(PayloadList, payloads);
        QFETCH(RoundList, sent);
        LogCapture log;
        ScriptedCollection collection(m_module.get(), QStringLiteral("monitoringSettings"), QStringLiteral("1.0"),
                                      intervalMs);
        collection.setSubIntervalMs(subIntervalMs);
        collection.scripted = true;
        collection.payloads = payloads;
        collection.clock.start();
        collection.start();
        QTRY_VERIFY_WITH_TIMEOUT(collection.isFinished(), 30000);
        QCOMPARE(collection.roundTimes.size(), payloads.size());
        QCOMPARE(collection.sentRounds, sent);
        QCOMPARE(log.count(QStringLiteral("Empty payload for :")), int(payloads.count(QJsonObject())));
    }

    // The first round does not wait for an interval, nor for a sub-interval. Both are
    // minutes here, whatever the time scale, so a round that waited for one never comes
    // within the bound, and one that did not has ample room on a loaded machine.
    void firstRoundAtOnce_data()
    {
        QTest::addColumn<bool>("subIntervals");
        QTest::newRow("periodic") << false;
        QTest::newRow("sub-intervals") << true;
    }

    void firstRoundAtOnce()
    {
        QFETCH(bool, subIntervals);
        const quint32 fiveMinutes = quint32(300000 / vplat::timeScale());
        ScriptedCollection collection(m_module.get(), QStringLiteral("monitoringSettings"), QStringLiteral("1.0"),
                                      subIntervals ? 2 * fiveMinutes : fiveMinutes);
        if (subIntervals)
            collection.setSubIntervalMs(fiveMinutes);
        collection.scripted = true;
        collection.payloads = PayloadList(2, object(R"({"disk":"a"})"));
        collection.clock.start();
        collection.start();
        QTRY_COMPARE_WITH_TIMEOUT(collection.roundTimes.size(), 1, 30000);
        QVERIFY(collection.stop());
        QCOMPARE(collection.roundTimes.size(), 1);
    }

    // Through the signal: a payload goes with its version; after a failed post the
    // unchanged payload goes again and its hash, version included, is what later ones
    // are compared with.
    void onlyOnChangeAndResendAfterFailure()
    {
        DataCollection policy(m_module.get(), QStringLiteral("velmoraPolicy"));
        policy.setSendOnlyOnChange(true);
        QSignalSpy sent(&policy, &DataCollection::dataAvailable);
        const QJsonObject a = object(R"({"policy":1})");
        policy.setPayload(a);
        policy.checkAndSendApi();
        policy.setPayload(a);
        policy.checkAndSendApi();
        QCOMPARE(sent.size(), 1);
        QJsonObject expected = a;
        expected.insert(QStringLiteral("payLoadVersion"), QStringLiteral("1.0"));
        QCOMPARE(sent.at(0).at(0).toJsonObject(), expected);
        QCOMPARE(sent.at(0).at(1).toString(), QStringLiteral("velmoraPolicy"));

        // The failed attempt left the version in the payload.
        policy.setPayload(expected);
        policy.setLastSendAcknowledged(false);
        policy.checkAndSendApi();
        QCOMPARE(sent.size(), 2);
        policy.setLastSendAcknowledged(true);
        policy.checkAndSendApi();
        QCOMPARE(sent.size(), 2);
        policy.setPayload(a);
        policy.checkAndSendApi();
        QCOMPARE(sent.size(), 3);
    }

    void frequencyTable_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<quint32>("defaultMs");
        QTest::addColumn<int>("before");   // a frequency applied first; 0: none
        QTest::addColumn<int>("minutes");
        QTest::addColumn<bool>("refresh");
        QTest::addColumn<quint32>("intervalMs");
        QTest::addColumn<bool>("stopped");
        QTest::addColumn<QString>("apiFrequency");   // empty: no such argument
        QTest::addColumn<QString>("logged");

        QTest::newRow("0 at the default") << "diskPerfData" << 300000u << 0 << 0 << false << 300000u << false
                                          << QString() << QString();
        QTest::newRow("0 restores the default") << "processData" << 300000u << 20 << 0 << true << 300000u << false
                                                << "300" << QString();
        QTest::newRow("negative stops") << "diskPerfData" << 300000u << 0 << -1 << false << 300000u << true
                                        << QString() << "DataCollection stopped for: ";
        QTest::newRow("10 for processData") << "processData" << 300000u << 0 << 10 << true << 600000u << false
                                            << "600" << "Changing the frequency for collection : ";
        QTest::newRow("15 for processDiskData") << "processDiskData" << 330000u << 0 << 15 << true << 900000u
                                                << false << QString() << "Changing the frequency";
        QTest::newRow("same interval") << "diskPerfData" << 300000u << 0 << 5 << true << 300000u << false
                                       << QString() << QString();
        QTest::newRow("beyond 32 bits: kept") << "processData" << 300000u << 0 << 40000000 << false << 300000u
                                              << false << "300" << "is beyond the longest interval, keeping ";
        QTest::newRow("largest that fits") << "diskPerfData" << 300000u << 0 << 71582 << true << 4294920000u << false
                                           << QString() << "Changing the frequency";
    }

    void frequencyTable()
    {
        QFETCH(QString, type);
        QFETCH(quint32, defaultMs);
        QFETCH(int, before);
        QFETCH(int, minutes);
        QFETCH(bool, refresh);
        QFETCH(quint32, intervalMs);
        QFETCH(bool, stopped);
        QFETCH(QString, apiFrequency);
        QFETCH(QString, logged);
        DataCollection collection(m_module.get(), type, QStringLiteral("1.0"), defaultMs);
        if (type == QLatin1String("processData"))
            collection.appendScriptArguments({QStringLiteral("-IsMultiUserOS"), QStringLiteral("True"),
                                              QStringLiteral("-apiFrequency"), QStringLiteral("300")});
        if (before != 0 && collection.checkAndUpdateFrequency(before))
            collection.updateApiFrequencyArgument();
        LogCapture log;
        QCOMPARE(collection.checkAndUpdateFrequency(minutes), refresh);
        if (refresh)
            collection.updateApiFrequencyArgument();
        QCOMPARE(collection.intervalMs(), intervalMs);
        QCOMPARE(collection.isStopRequested(), stopped);
        const QStringList arguments = collection.scriptArguments();
        const int at = int(arguments.indexOf(QStringLiteral("-apiFrequency")));
        QCOMPARE(at < 0 ? QString() : arguments.value(at + 1), apiFrequency);
        if (!logged.isEmpty())
            QVERIFY2(log.contains(logged), qPrintable(log.allText()));
        else
            QVERIFY2(!log.contains(QStringLiteral("Changing the frequency")), qPrintable(log.allText()));
    }

    // A new interval applies from the next wait on and stays. Which interval each wait
    // took is read from the loop's line for it, in the log's order beside the line of the
    // change, so how soon this thread runs the rounds the loop asks for does not matter.
    void frequencyInTheLoop()
    {
        const QString type = QStringLiteral("processDiskData");
        const auto waitLine = [&type](quint32 intervalMs) {
            return QStringLiteral("Data collection for: %1 , next round in %2 ms")
                .arg(type)
                .arg(vplat::scaledMs(qint64(intervalMs)));
        };
        const QString shortWait = waitLine(330000);
        const QString longWait = waitLine(900000);
        LogCapture log;
        ScriptedCollection disk(m_module.get(), type, QStringLiteral("1.1"), 330000);
        disk.scripted = true;
        disk.stopsAfterLast = false;
        disk.payloads = PayloadList(1, object(R"({"d":1})"));
        disk.onRound = [&disk](int round) {
            if (round == 1)
                disk.checkAndUpdateFrequency(15);
        };
        disk.start();
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(longWait), velmora::test::kThreadWorkBoundMs);
        QVERIFY(disk.stop());

        QStringList waits;
        qsizetype changedAfter = -1;  // the waits logged before the change
        const QString waitPrefix = QStringLiteral("Data collection for: %1 , next round in ").arg(type);
        for (const LogCapture::Line &line : log.lines()) {
            if (line.text.startsWith(waitPrefix))
                waits << line.text;
            else if (line.text.contains(QStringLiteral("Changing the frequency for collection : ")))
                changedAfter = waits.size();
        }
        const qsizetype firstLong = waits.indexOf(longWait);
        QVERIFY2(changedAfter >= 1 && firstLong >= 1, qPrintable(log.allText()));
        // The wait before the change's round, and every wait up to the new interval, took
        // the old one; the new one came at the latest with the second wait logged after
        // the change, whose interval was read after it, and stayed.
        for (qsizetype i = 0; i < waits.size(); ++i)
            QVERIFY2(waits.at(i) == (i < firstLong ? shortWait : longWait), qPrintable(log.allText()));
        QVERIFY2(firstLong <= changedAfter + 1, qPrintable(log.allText()));
    }

    // A negative frequency ends the loop at its next wake-up without asking for another
    // round: the stop is in place before the loop starts, and only its first round comes.
    void negativeFrequencyEndsTheLoop()
    {
        LogCapture log;
        ScriptedCollection stopping(m_module.get(), QStringLiteral("diskPerfData"), QStringLiteral("1.0"), 300000);
        stopping.scripted = true;
        stopping.payloads = PayloadList(10, object(R"({"d":1})"));
        QVERIFY(!stopping.checkAndUpdateFrequency(-1));
        stopping.start();
        QTRY_VERIFY_WITH_TIMEOUT(stopping.isFinished(), velmora::test::kThreadWorkBoundMs);
        // Queued behind any round the loop asked for before it ended.
        bool drained = false;
        QMetaObject::invokeMethod(&stopping, [&drained] { drained = true; }, Qt::QueuedConnection);
        QTRY_VERIFY_WITH_TIMEOUT(drained, velmora::test::kThreadWorkBoundMs);
        QCOMPARE(stopping.calls, 1);
        QVERIFY(log.contains(QStringLiteral("Got close event or wait failed, going to stop data collection for payload type: ")));
    }

    void intervalZeroCollectsOnce()
    {
        LogCapture log;
        ScriptedCollection once(m_module.get(), QStringLiteral("diskPerfData"), QStringLiteral("1.0"), 0);
        once.scripted = true;
        once.payloads = PayloadList(3, object(R"({"d":1})"));
        once.start();
        QVERIFY(once.wait(10000));
        QTRY_COMPARE(once.roundTimes.size(), 1);
        QVERIFY(log.contains(QStringLiteral("Invalid timeout for data collection, it will not be collected : ")));
    }

    void upnTable_data()
    {
        QTest::addColumn<QJsonObject>("payload");
        QTest::addColumn<QJsonObject>("expected");

        QTest::newRow("CORP\\user7 in session 2")
            << object(R"({"pubApplications":[{"name":"calc","users":[{"sessionID":2,"userName":"CORP\\user7"}]}]})")
            << object(R"({"pubApplications":[{"name":"calc","users":[{"sessionID":2,"userName":"CORP\\user7","userUPN":"user7@corp.example"}]}]})");
        QTest::newRow("no backslash: the whole name")
            << object(R"({"pubApplications":[{"users":[{"sessionID":2,"userName":"user7"}]}]})")
            << object(R"({"pubApplications":[{"users":[{"sessionID":2,"userName":"user7","userUPN":"user7@corp.example"}]}]})");
        QTest::newRow("the part after the last backslash")
            << object(R"({"pubApplications":[{"users":[{"sessionID":2,"userName":"A\\B\\user7"}]}]})")
            << object(R"({"pubApplications":[{"users":[{"sessionID":2,"userName":"A\\B\\user7","userUPN":"user7@corp.example"}]}]})");
        QTest::newRow("other session: unchanged")
            << object(R"({"pubApplications":[{"users":[{"sessionID":3,"userName":"CORP\\user7"}]}]})")
            << object(R"({"pubApplications":[{"users":[{"sessionID":3,"userName":"CORP\\user7"}]}]})");
        QTest::newRow("absent keys stay absent")
            << object(R"({"diskRead":4,"pubApplications":[{"name":"x"},{"users":[{"userName":"CORP\\user7"},{"sessionID":2}]}]})")
            << object(R"({"diskRead":4,"pubApplications":[{"name":"x"},{"users":[{"userName":"CORP\\user7"},{"sessionID":2}]}]})");
        QTest::newRow("no applications") << object(R"({"diskRead":4})") << object(R"({"diskRead":4})");
    }

    void upnTable()
    {
        QFETCH(QJsonObject, payload);
        QFETCH(QJsonObject, expected);
        m_module->m_sessionUserUPNs.insert(QStringLiteral("2@user7"), QStringLiteral("user7@corp.example"));
        DataCollection collection(m_module.get(), QStringLiteral("processData"), QStringLiteral("1.2"), 300000);
        collection.setPayload(payload);
        collection.addUpnToProcessDataPayload();
        QCOMPARE(collection.payload(), expected);
    }

    void outputTable_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QByteArray>("script");      // empty: the shipped stand-in
        QTest::addColumn<QByteArray>("hostPayload"); // for the stand-in; empty: none
        QTest::addColumn<QJsonObject>("sent");       // empty: nothing sent
        QTest::addColumn<bool>("fileKept");
        QTest::addColumn<QString>("logged");

        QTest::newRow("object") << "diskPerfData" << QByteArray() << QByteArray(R"({"disks":[{"id":"C:"}]})")
                                << object(R"({"disks":[{"id":"C:"}],"payLoadVersion":"1.0"})") << false << QString();
        QTest::newRow("array: its first object")
            << "processDiskData" << QByteArray() << QByteArray(R"([{"p":1},{"p":2}])")
            << object(R"({"p":1,"payLoadVersion":"1.1"})") << false << QString();
        QTest::newRow("stand-in default") << "monitoringSettings" << QByteArray() << QByteArray()
                                          << object(R"({"collector":"VLDataCollection stand-in","operation":"monitoringSettings","payLoadVersion":"1.0"})")
                                          << false << QString();
        QTest::newRow("unparsable: kept on disk")
            << "diskPerfData" << QByteArray("#!/bin/sh\nprintf '{nope' > \"$4\"\n") << QByteArray() << QJsonObject()
            << true << "Empty payload for : ";
        QTest::newRow("missing") << "diskPerfData" << QByteArray("#!/bin/sh\nexit 0\n") << QByteArray()
                                 << QJsonObject() << false << "Data file not found for : ";
        QTest::newRow("exit 1: nothing sent")
            << "unknownType" << QByteArray() << QByteArray() << QJsonObject() << false
            << "failed with Error Code: 1 Error: VLDataCollection: unknown operation 'unknownType'";
    }

    void outputTable()
    {
        QFETCH(QString, type);
        QFETCH(QByteArray, script);
        QFETCH(QByteArray, hostPayload);
        QFETCH(QJsonObject, sent);
        QFETCH(bool, fileKept);
        QFETCH(QString, logged);
        QVERIFY(installScript(script));
        if (!hostPayload.isEmpty())
            QVERIFY(this->hostPayload(type, hostPayload));
        LogCapture log;
        DataCollection collection(m_module.get(), type, type == QLatin1String("processDiskData") ? "1.1" : "1.0", 0);
        QSignalSpy spy(&collection, &DataCollection::dataAvailable);
        collection.collectDataWithThread();
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("DataCollection::onVLScriptProcessfinished"))
                                     || log.contains(QStringLiteral("failed with Error Code:")),
                                 20000);
        QCOMPARE(spy.isEmpty(), sent.isEmpty());
        if (!sent.isEmpty())
            QCOMPARE(spy.at(0).at(0).toJsonObject(), sent);
        QCOMPARE(QFile::exists(collection.outputFilePath()), fileKept);
        if (!logged.isEmpty())
            QVERIFY2(log.contains(logged), qPrintable(log.allText()));
        // The script ran with its operation and output file.
        const QList<QJsonObject> runs = vplat::Host::instance().journal().entries(QStringLiteral("powershell"));
        QCOMPARE(runs.size(), 1);
        QCOMPARE(runs.at(0).value(QStringLiteral("words")).toArray(),
                 QJsonArray({QStringLiteral("-Operation"), type, QStringLiteral("-OutputFile"),
                             collection.outputFilePath()}));
    }

    // A round that finds the last run still going abandons it (its process is killed) and
    // starts nothing; the next round runs the script again.
    void roundWhileTheLastRuns()
    {
        QVERIFY(installScript("#!/bin/sh\nexec sleep 5\n"));
        LogCapture log;
        ScriptedCollection collection(m_module.get(), QStringLiteral("diskPerfData"), QStringLiteral("1.0"), 0);
        QSignalSpy spy(&collection, &DataCollection::dataAvailable);
        const auto runs = [] { return vplat::Host::instance().journal().entries(QStringLiteral("processes")).size(); };
        QVERIFY(collection.round());
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("is executing...")), 20000);
        QCOMPARE(runs(), 1);
        QVERIFY(collection.round());
        QVERIFY(log.contains(QStringLiteral("Previous Data collection thread is still running,it will be stopped")));
        QVERIFY(log.contains(QStringLiteral("VLScriptManager::stopScript")));
        QCOMPARE(runs(), 1);
        QVERIFY(collection.round());
        QTRY_COMPARE_WITH_TIMEOUT(runs(), 2, 20000);
        QVERIFY(spy.isEmpty());
    }

    // The virtual desktop's collections by host kind, with their versions, intervals and
    // script arguments; the periodic ones run.
    void startDataCollection_data()
    {
        QTest::addColumn<bool>("multiUser");
        QTest::addColumn<QString>("gcpSelfLink");
        QTest::addColumn<QStringList>("types");
        QTest::addColumn<QStringList>("systemInfoArguments");
        QTest::newRow("single-user") << false << QString()
                                     << QStringList{"diskPerfData", "monitoringSettings", "processDiskData", "systemInfo"}
                                     << QStringList();
        QTest::newRow("multi-user on GCP")
            << true << "projects/p/zones/z/instances/vm"
            << QStringList{"diskPerfData", "monitoringSettings", "processData", "systemInfo"}
            << QStringList{"-Cloud", "GCP", "-IsMultiUserOS", "True"};
    }

    void startDataCollection()
    {
        QFETCH(bool, multiUser);
        QFETCH(QString, gcpSelfLink);
        QFETCH(QStringList, types);
        QFETCH(QStringList, systemInfoArguments);
        m_module->m_multiUserHost = multiUser;
        m_module->m_gcpVmSelfLink = gcpSelfLink;
        m_module->m_workFlowControl = new VMWorkFlowControl(m_module.get());
        m_module->startDataCollection();
        QCOMPARE(m_module->m_dataCollections.keys(), types);
        const auto collection = [this](const char *type) { return m_module->m_dataCollections.value(QLatin1String(type)); };
        QCOMPARE(collection("systemInfo")->payloadVersion(), QStringLiteral("1.5"));
        QCOMPARE(collection("systemInfo")->scriptArguments().mid(4), systemInfoArguments);
        QVERIFY(!collection("systemInfo")->isRunning());
        QVERIFY(m_module->m_systemInfoRetryTimer.isSingleShot());
        QCOMPARE(collection("monitoringSettings")->subIntervalMs(), 120000u);
        QCOMPARE(collection("monitoringSettings")->intervalMs(), 1200000u);
        QVERIFY(collection("diskPerfData")->isRunning());
        if (multiUser) {
            QCOMPARE(collection("processData")->payloadVersion(), QStringLiteral("1.2"));
            QCOMPARE(collection("processData")->scriptArguments().mid(4),
                     (QStringList{"-IsMultiUserOS", "True", "-apiFrequency", "300"}));
        } else {
            QCOMPARE(collection("processDiskData")->intervalMs(), 330000u);
        }
        QVERIFY(m_module->m_agentGoingDownEvent.set());
    }
    // A stop of monitoring that arrives while the report's query runs takes effect once
    // the report is done: nothing of the start runs on in a module whose collections and
    // workflow are gone, and no collection outlives the stop.
    void stopWhileSystemInfoQueries()
    {
        QVERIFY(slowShutdownQuery());
        const double scale = vplat::timeScale();
        vplat::setTimeScale(0.5);
        LogCapture log;
        m_module->m_workFlowControl = new VMWorkFlowControl(m_module.get());
        m_module->m_monitoringStarted = true;
        MonitoringModule *module = m_module.get();
        QMetaObject::invokeMethod(module, [module] { module->onVMStopMonitoring(); }, Qt::QueuedConnection);
        m_module->startDataCollection();
        vplat::setTimeScale(scale);
        QCOMPARE(m_module->m_dataCollections.size(), 4);
        QTRY_VERIFY_WITH_TIMEOUT(!m_module->isMonitoringStarted(), 20000);
        QVERIFY(m_module->m_dataCollections.isEmpty());
        QVERIFY(!m_module->m_workFlowControl);
        const QList<LogCapture::Line> lines = log.lines();
        qsizetype report = -1;
        qsizetype stop = -1;
        for (qsizetype i = 0; i < lines.size(); ++i) {
            if (lines.at(i).text.contains(QStringLiteral("AgentModule::collectSystemInfo")))
                report = i;
            else if (lines.at(i).text.contains(QStringLiteral("Stop monitoring of resources")))
                stop = i;
        }
        QVERIFY2(report >= 0 && stop > report, qPrintable(log.allText()));
    }

    // A report asked for while one is being built goes after it: the newest reason is the
    // one the collection holds last.
    void secondReportWhileOneQueries()
    {
        QVERIFY(slowShutdownQuery());
        const double scale = vplat::timeScale();
        vplat::setTimeScale(0.5);
        m_module->m_workFlowControl = new VMWorkFlowControl(m_module.get());
        m_module->m_lastUpdateReason = QStringLiteral("IP_ADDRESS_CHANGE");
        MonitoringModule *module = m_module.get();
        QMetaObject::invokeMethod(
            module,
            [module] {
                module->m_lastUpdateReason = QStringLiteral("REBOOT_STATUS_CHANGE");
                module->collectSystemInfo();
            },
            Qt::QueuedConnection);
        m_module->startDataCollection();
        const auto reason = [this] {
            return m_module->m_dataCollections.value(QStringLiteral("systemInfo"))
                ->payload()
                .value(QStringLiteral("updateVmInfoReason"))
                .toString();
        };
        QCOMPARE(reason(), QStringLiteral("IP_ADDRESS_CHANGE"));
        QTRY_COMPARE_WITH_TIMEOUT(reason(), QStringLiteral("REBOOT_STATUS_CHANGE"), 20000);
        vplat::setTimeScale(scale);
        QVERIFY(m_module->m_agentGoingDownEvent.set());
    }

    // The hash that decides "changed" is the MD5 of the payload's compact UTF-8 JSON, keys
    // in order, as lower-case hexadecimal.
    void payloadHash_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("md5");
        QTest::newRow("one member") << QByteArray(R"({"disk":"a"})") << "8f81120bf3ceaca8421d09f5dfc8f82c";
        QTest::newRow("empty") << QByteArray("{}") << "99914b932bd37a50b983c5e7c90ae93b";
        QTest::newRow("keys sorted, non-ASCII as UTF-8")
            << QByteArray("{ \"b\": \"\xc3\xa9\", \"a\": 1 }") << "71f9cb93cf48b55d5dd830ccfdcbe279";
    }

    void payloadHash()
    {
        QFETCH(QByteArray, json);
        QFETCH(QString, md5);
        DataCollection collection(m_module.get(), QStringLiteral("systemInfo"));
        collection.setPayload(QJsonDocument::fromJson(json).object());
        QCOMPARE(collection.computePayloadHash(), md5);
    }

    // Without a "systemInfo" collection the report is built and dropped; the map gains no
    // empty entry.
    void systemInfoWithoutCollection()
    {
        LogCapture log;
        m_module->collectSystemInfo();
        QVERIFY(log.contains(QStringLiteral("AgentModule::constructSystemInfoPayload")));
        QVERIFY(m_module->m_dataCollections.isEmpty());
    }
};

VELMORA_TEST(TstDataCollection, "datacollection")
#include "tst_datacollection.moc"
