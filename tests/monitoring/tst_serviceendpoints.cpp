/*
 * Hands the module endpoint replies and the results of posts directly, and checks the table, URLs,
 * timers and intervals that follow. onUpdateServiceEndpoints() turns a reply into
 * m_serviceEndpoints, from which getServiceEndpointURL() derives the address for a data type; the
 * first reply also starts the trace collector. Results arrive through onDataCollectionSentFailed()
 * and onHandleResponseForDataCollection(), which act on the collection stored in m_dataCollections
 * under the type's name, so a test fills that table first. Effects that may come after a call has
 * returned are polled for up to kThreadWorkBoundMs.
 */
#include "datacollection/datacollection.h"
#include "datacollection/diagnostictracesmanager.h"
#include "scriptmanager/o1scriptmanager.h"
#include "util/o1path.h"
#include "logcapture.h"
#include "monitoringmodule.h"
#include "testbounds.h"
#include "testregistry.h"

#include "vplat/timescale.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>

#include <memory>

using velmora::test::kThreadWorkBoundMs;

using StringMap = QMap<QString, QString>;

namespace {

// The module after a maintenance restart, with the custom script's support as the row
// wants it and the start of monitoring counted instead of made.
class RestartModule : public MonitoringModule {
public:
    bool supported = true;
    // Checked for exactly 0 or 1, so a second start would fail the test as well.
    int monitoringStarts = 0;

    bool isCustomStartupScriptSupported() override { return supported; }
    void onVMStartMonitoring() override { ++monitoringStarts; }
};

}  // namespace

// The module's table of service endpoints, the data-collection URLs derived from it, the
// actions of the first endpoint reply and the module's reaction to data-collection posts.
class TstServiceEndpoints : public QObject {
    Q_OBJECT

    std::unique_ptr<ModuleHost> m_host;

    // Wraps the endpoints in the object the module expects, as compact JSON text. Malformed
    // replies cannot be built this way and are written out as plain strings in their rows.
    static QString reply(const QJsonArray &endpoints)
    {
        return QString::fromUtf8(
            QJsonDocument(QJsonObject{{QStringLiteral("service-endpoints"), endpoints}}).toJson(QJsonDocument::Compact));
    }

    static QJsonObject endpoint(const QString &key, const QJsonValue &url) { return QJsonObject{{key, url}}; }

    // Monitoring counts as running, so the end of the start-up script leads nowhere.
    std::unique_ptr<MonitoringModule> module()
    {
        auto created = std::make_unique<MonitoringModule>();
        created->m_monitoringStarted = true;
        return created;
    }

private Q_SLOTS:
    void init()
    {
        m_host = std::make_unique<ModuleHost>();
        QVERIFY(m_host->isValid());
    }

    // The modules are local to the test functions and therefore gone by the time the host is
    // released.
    void cleanup() { m_host.reset(); }

    // Each row gives a reply, the table it must produce and the URL derived from it for
    // processData. An empty URL means the data has nowhere to go and is not sent.
    void endpointTable_data()
    {
        QTest::addColumn<QString>("reply");
        QTest::addColumn<StringMap>("endpoints");
        QTest::addColumn<QString>("processDataUrl");

        const QString a = QStringLiteral("https://a.example/api/v1/perf");
        const QString b = QStringLiteral("https://b.example/dc/");
        const QString c = QStringLiteral("https://c.example/api/v1/perf/extra/v1/x");
        // QJsonObject keeps its keys sorted, so genericData stands before perfData in the text,
        // yet perfData is the one taken: "first" does not mean the text's order. The later
        // perfData replaces the earlier one. Its URL is cut after the first /v1/, not the last,
        // and dataType/processData is appended.
        QTest::newRow("first key of each element only")
            << reply({endpoint(QStringLiteral("perfData"), a),
                      QJsonObject{{QStringLiteral("genericData"), b}, {QStringLiteral("perfData"), c}}})
            << StringMap{{QStringLiteral("perfData"), c}}
            << QStringLiteral("https://c.example/api/v1/dataType/processData");
        QTest::newRow("genericData is appended without a separator")
            << reply({endpoint(QStringLiteral("perfData"), a), endpoint(QStringLiteral("genericData"), b)})
            << StringMap{{QStringLiteral("perfData"), a}, {QStringLiteral("genericData"), b}}
            << b + QStringLiteral("processData");
        // Without a /v1/ there is no place to cut, so not even the type name is added.
        QTest::newRow("perfData without /v1/ is used as it is")
            << reply({endpoint(QStringLiteral("perfData"), QStringLiteral("https://p.example/perf"))})
            << StringMap{{QStringLiteral("perfData"), QStringLiteral("https://p.example/perf")}}
            << QStringLiteral("https://p.example/perf");
        QTest::newRow("neither: not sent")
            << reply({endpoint(QStringLiteral("rusageData"), QStringLiteral("https://r.example/ru"))})
            << StringMap{{QStringLiteral("rusageData"), QStringLiteral("https://r.example/ru")}} << QString();
        // A null perfData is passed over and the element's other key is read instead. The number 7
        // is no string, so its key is stored with an empty URL.
        QTest::newRow("null value skipped, non-string stored empty")
            << reply({QJsonObject{{QStringLiteral("perfData"), QJsonValue()}, {QStringLiteral("gpuData"), 7}}})
            << StringMap{{QStringLiteral("gpuData"), QString()}} << QString();
        // Only TLS endpoints are kept; the element's first key is still the only one read.
        QTest::newRow("http:// ignored")
            << reply({QJsonObject{{QStringLiteral("perfData"), QStringLiteral("http://plain.example/api/v1/perf")},
                                  {QStringLiteral("genericData"), b}},
                      endpoint(QStringLiteral("perfData"), QStringLiteral("HTTP://plain.example/api/v1/perf"))})
            << StringMap{} << QString();
        QTest::newRow("relative ignored, https kept")
            << reply({endpoint(QStringLiteral("genericData"), QStringLiteral("/endpoints/v1/dataType/")),
                      endpoint(QStringLiteral("perfData"), QStringLiteral("endpoints/v1/perf")),
                      endpoint(QStringLiteral("rusageData"), QStringLiteral("HTTPS://r.example/ru?sig=secret"))})
            << StringMap{{QStringLiteral("rusageData"), QStringLiteral("HTTPS://r.example/ru?sig=secret")}} << QString();
        // A reply that cannot be parsed or has no list leaves the table empty. It still counts as
        // the first reply and starts the trace collector.
        QTest::newRow("not JSON") << QStringLiteral("{service-endpoints") << StringMap{} << QString();
        QTest::newRow("null list") << QStringLiteral("{\"service-endpoints\":null}") << StringMap{} << QString();
    }

    void endpointTable()
    {
        // Inside this function the fetched string hides the static function reply().
        QFETCH(QString, reply);
        QFETCH(StringMap, endpoints);
        QFETCH(QString, processDataUrl);
        auto m = module();
        LogCapture log;
        m->onUpdateServiceEndpoints(reply);
        QCOMPARE(m->m_serviceEndpoints, endpoints);
        // The URLs are logged without their query, kept or not.
        QVERIFY2(!log.allText().contains(QStringLiteral("secret")), qPrintable(log.allText()));
        // The row's name sets the expectation: a row with "ignored" in its name must hold exactly
        // two refused URLs, and any other row none.
        const int ignored = QString::fromLatin1(QTest::currentDataTag()).contains(QStringLiteral("ignored")) ? 2 : 0;
        QCOMPARE(log.count(QStringLiteral("is not an https URL, ignored")), ignored);
        QCOMPARE(m->getServiceEndpointURL(QStringLiteral("processData")), processDataUrl);
        QCOMPARE(m->getServiceEndpointURL(QString()), QString());
        // A type missing from the table gives an empty string, not an error.
        QCOMPARE(m->serviceEndpoint(QStringLiteral("connectionData")), QString());
        // Whatever the reply held, the first one starts the trace collector.
        QVERIFY(qobject_cast<DiagnosticTracesManager *>(m->m_dataCollections.value(QStringLiteral("diagnosticTrace"))));
    }

    // A later reply adds and replaces entries, never removes one, and the trace collector and
    // the start-up script start once per run.
    void laterRepliesOnlyUpdateTheTable()
    {
        auto m = module();
        LogCapture log;
        m->onUpdateServiceEndpoints(reply({endpoint(QStringLiteral("perfData"), QStringLiteral("https://one/v1/p")),
                                           endpoint(QStringLiteral("rusageData"), QStringLiteral("https://one/ru"))}));
        // A QPointer becomes null when its object is deleted, so the comparison after the second
        // reply also notices a collector that was destroyed and made again.
        QPointer<DataCollection> traces = m->m_dataCollections.value(QStringLiteral("diagnosticTrace"));
        QVERIFY(traces);
        QVERIFY(m->m_startUpScriptManager);
        // Lets the start-up script's run come to its end first, so the second reply meets a
        // finished run and would show if that started another.
        QTRY_VERIFY_WITH_TIMEOUT(
            log.contains(QStringLiteral("Startup script not executed......proceeding for custom script")),
            kThreadWorkBoundMs);

        m->onUpdateServiceEndpoints(reply({endpoint(QStringLiteral("rusageData"), QStringLiteral("https://two/ru"))}));
        QCOMPARE(m->m_dataCollections.value(QStringLiteral("diagnosticTrace")), traces.data());
        QCOMPARE(m->m_dataCollections.size(), 1);
        // Counted over both replies: a second start of the script or the collector would log its
        // line again.
        QCOMPARE(log.count(QStringLiteral("set timeout of:")), 1);
        QCOMPARE(log.count(QStringLiteral("DiagnosticTracesManager::initialize")), 1);
        // perfData is absent from the second reply and keeps its URL, while rusageData takes the
        // new one.
        QCOMPARE(m->serviceEndpoint(QStringLiteral("perfData")), QStringLiteral("https://one/v1/p"));
        QCOMPARE(m->serviceEndpoint(QStringLiteral("rusageData")), QStringLiteral("https://two/ru"));
    }

    void restartCustomScript_data()
    {
        QTest::addColumn<bool>("supported");
        QTest::addColumn<bool>("previouslyFailed");
        QTest::addColumn<bool>("present");
        // Counts through the eight combinations, one bit for each flag. Row 6, binary 110, is
        // supported and failed before, but has no script; only row 7 lets the script run.
        for (int row = 0; row < 8; ++row) {
            const bool supported = row & 4;
            const bool failed = row & 2;
            const bool present = row & 1;
            QTest::addRow("supported %d, failed before %d, script %d", supported, failed, present)
                << supported << failed << present;
        }
    }

    // After a maintenance restart the custom start-up script runs again only when it failed
    // in the run before; otherwise monitoring starts.
    void restartCustomScript()
    {
        QFETCH(bool, supported);
        QFETCH(bool, previouslyFailed);
        QFETCH(bool, present);
        // Programs are mapped to a stub, so no real script host starts, and the host records what
        // would have been launched.
        QVERIFY(m_host->mapProgramsToStub());
        if (present) {
            QFile script(O1Path::instance()->getConfigPath() + QStringLiteral("/VLCustomStartup.ps1"));
            // "exit 0\n" is 7 bytes long, so a short write fails here. The file is closed at the
            // end of this block, before the module looks for it.
            QVERIFY(script.open(QIODevice::WriteOnly) && script.write("exit 0\n") == 7);
        }
        RestartModule m;
        // The restart state must be complete before the reply arrives, because the decision is
        // made inside onUpdateServiceEndpoints(). That is also why the results below are read
        // without waiting.
        m.supported = supported;
        m.m_autoRestart = true;
        m.m_customStartupScriptPreviouslyFailed = previouslyFailed;
        m.m_scriptManager = new O1ScriptManager(&m);
        m.onUpdateServiceEndpoints(reply({}));
        const bool runs = supported && previouslyFailed && present;
        const bool started = m_host->startedProcesses().join(QLatin1Char('\n')).contains(QStringLiteral("VLCustomStartup.ps1"));
        QVERIFY2(started == runs, qPrintable(m_host->startedProcesses().join(QLatin1Char('\n'))));
        // Exactly one of the two happens: either the script is launched and monitoring does not
        // start yet, or monitoring starts once.
        QCOMPARE(m.monitoringStarts, runs ? 0 : 1);
    }

    // A failed post clears the acknowledgement and arms the type's single retry; a success
    // for the same type stops it and applies the reply's frequency.
    void dataCollectionOutcomes()
    {
        auto m = module();
        auto *systemInfo = new DataCollection(m.get(), QStringLiteral("systemInfo"), QStringLiteral("1.5"), 0);
        auto *policy = new DataCollection(m.get(), QStringLiteral("velmoraPolicy"));
        auto *disk = new DataCollection(m.get(), QStringLiteral("processDiskData"), QStringLiteral("1.1"), 330000);
        auto *process = new DataCollection(m.get(), QStringLiteral("processData"), QStringLiteral("1.2"), 300000);
        process->appendScriptArguments({QStringLiteral("-IsMultiUserOS"), QStringLiteral("True"),
                                        QStringLiteral("-apiFrequency"), QStringLiteral("300")});
        // Uses each collection's own payload type as the key, the same name the results below
        // arrive under.
        for (DataCollection *collection : {systemInfo, policy, disk, process})
            m->m_dataCollections.insert(collection->payloadType(), collection);

        m->onDataCollectionSentFailed(QStringLiteral("systemInfo"), {});
        m->onDataCollectionSentFailed(QStringLiteral("velmoraPolicy"), {});
        QVERIFY(!systemInfo->lastSendAcknowledged());
        QVERIFY(m->m_systemInfoRetryTimer.isActive());
        // The retry is due after 300000 ms, five minutes, shortened or stretched by the time scale
        // in use. The expected value needs the same scaling.
        QCOMPARE(m->m_systemInfoRetryTimer.interval(), vplat::scaledMs(300000));
        QVERIFY(m->m_velmoraPolicyRetryTimer.isActive());

        // Only the timer of the named type may stop, so the policy's retry must still be waiting
        // after this.
        m->onHandleResponseForDataCollection(QStringLiteral("systemInfo"), 0);
        QVERIFY(systemInfo->lastSendAcknowledged());
        QVERIFY(!m->m_systemInfoRetryTimer.isActive());
        QVERIFY(m->m_velmoraPolicyRetryTimer.isActive());

        // Type names are exact: no timer moves for another spelling.
        m->onHandleResponseForDataCollection(QStringLiteral("VelmoraPolicy"), 0);
        QVERIFY(m->m_velmoraPolicyRetryTimer.isActive());
        // No collection has this name, so the failed lookup must be harmless; the test has only to
        // get past this line.
        m->onDataCollectionSentFailed(QStringLiteral("unknownType"), {});

        // The frequency is in minutes and the interval in milliseconds: 15 * 60 * 1000 = 900000. A
        // frequency of 0 brings back the 330000 given at construction.
        m->onHandleResponseForDataCollection(QStringLiteral("processDiskData"), 15);
        QCOMPARE(disk->intervalMs(), 900000u);
        m->onHandleResponseForDataCollection(QStringLiteral("processDiskData"), 0);
        QCOMPARE(disk->intervalMs(), 330000u);
        m->onHandleResponseForDataCollection(QStringLiteral("processData"), 10);
        // Reads the value that follows the flag. Should the flag be missing, indexOf() gives -1
        // and the lambda returns the first argument, which fails the comparison.
        const auto frequencyArgument = [process] {
            const QStringList arguments = process->scriptArguments();
            return arguments.value(arguments.indexOf(QStringLiteral("-apiFrequency")) + 1);
        };
        // For processData the frequency also goes into the script's arguments, in seconds: 10
        // minutes become 600.
        QCOMPARE(frequencyArgument(), QStringLiteral("600"));
        // A negative frequency asks the collection to stop. It must not be converted like the
        // others, so the argument remains 600 and does not become -60.
        m->onHandleResponseForDataCollection(QStringLiteral("processData"), -1);
        QVERIFY(process->isStopRequested());
        QCOMPARE(frequencyArgument(), QStringLiteral("600"));
    }

    // The traces of a failed send go back to the collector for the next one.
    void failedTraceSendReturnsTraces()
    {
        auto m = module();
        // An empty list is enough, since the first reply creates the trace collector whatever it
        // holds.
        m->onUpdateServiceEndpoints(reply({}));
        auto *traces = qobject_cast<DiagnosticTracesManager *>(m->m_dataCollections.value(QStringLiteral("diagnosticTrace")));
        QVERIFY(traces);
        const QJsonArray sent{QJsonObject{{QStringLiteral("trace"), QStringLiteral(" disk full")}}};
        // The failed payload comes back with the result, and its "traces" array is what the
        // collector must take over again.
        m->onDataCollectionSentFailed(QStringLiteral("diagnosticTrace"), {{QStringLiteral("traces"), sent}});
        QVERIFY(!traces->lastSendAcknowledged());
        // Polled, since the traces may reach the collector after the call has returned. The
        // comparison is exact, so a lost, doubled or altered trace fails, down to the leading
        // blank in the text.
        QTRY_COMPARE_WITH_TIMEOUT(traces->pendingTraces(), sent, kThreadWorkBoundMs);
    }
};

VELMORA_TEST(TstServiceEndpoints, "serviceendpoints")
#include "tst_serviceendpoints.moc"
