/*
 * Runs the diagnostic-trace collector through Qt Test, alone and inside the monitoring module.
 * Warnings logged through the trace category become JSON records in the list of new traces; a
 * flush merges them behind the pending ones and hands the payload out through dataAvailable, and a
 * payload reported as failed becomes pending again. A maintenance restart saves both lists to a
 * file in the Log folder, which the next start reads back. The tests share the logger and that
 * folder, so init and cleanup rebuild them around each test run, and a collector must be
 * initialized before it captures anything.
 */
#include "common/commonfuncs.h"
#include "datacollection/diagnostictracesmanager.h"
#include "maintenancemgr/o1maintenancemanager.h"
#include "monitoringmodule.h"
#include "o1log.h"
#include "testregistry.h"
#include "util/o1path.h"

#include "vplat/codes.h"
#include "vplat/sim/simhost.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <functional>
#include <memory>

using TraceAction = std::function<void()>;
// Makes std::function storable in a QVariant, which a test-table column needs: capture_data puts a
// callable in each row and capture fetches it back.
Q_DECLARE_METATYPE(TraceAction)

namespace {

const QLoggingCategory &tracesDebugCategory()
{
    // Static because the logging macros keep using the returned reference. QtDebugMsg switches on
    // every level, so the debug and info messages of the capture table are really emitted and it
    // is the collector that has to ignore them, not the category that swallows them.
    static const QLoggingCategory category("agent.Trace.detail", QtDebugMsg);
    return category;
}

// Builds a record in the shape the collector produces, with the time stamp as a string of digits.
// To equal a captured text, the text passed in must start with a space, as the capture keeps the
// one that follows the closing bracket.
QJsonObject traceRecord(const QString &text)
{
    return {{QStringLiteral("level"), QStringLiteral("Warning")},
            {QStringLiteral("timeStamp"), QStringLiteral("1765530000000")},
            {QStringLiteral("messageType"), QStringLiteral("OPERATIONAL_FAILURE")},
            {QStringLiteral("trace"), text}};
}

// The type and text of each record.
QStringList tracesOf(const QJsonArray &records)
{
    // Level and time stamp are left out because the time differs on each run. A record without a
    // tag gives an empty type, so its entry starts with the bar, as in "|plain failure".
    QStringList texts;
    for (const QJsonValue &record : records)
        texts << record.toObject().value(QStringLiteral("messageType")).toString() + QLatin1Char('|')
                     + record.toObject().value(QStringLiteral("trace")).toString();
    return texts;
}

}  // namespace

// The diagnostic-trace collector over the real logger in a temporary Log folder: what it
// captures, how it merges and sends, and what survives a restart.
class TstDiagnosticTraces : public QObject {
    Q_OBJECT

    std::unique_ptr<ModuleHost> m_host;

    static QString tracesFile() { return O1Path::instance()->getLogPath() + QStringLiteral("/diagnostic.traces"); }

private Q_SLOTS:
    // Qt Test calls this before each test function and again for each data row, so no row sees the
    // traces or the file of another.
    void init()
    {
        // The host comes first: the log path is asked for only once the host is valid, and the
        // logger is then opened on that path.
        m_host = std::make_unique<ModuleHost>();
        QVERIFY(m_host->isValid());
        const QString logs = O1Path::instance()->getLogPath();
        O1Log::instance()->init(logs, QStringLiteral("Velmora.log"), logs + QStringLiteral("/dumps"), 2097152, 30,
                                false);
    }

    void cleanup()
    {
        // Reverse order of init: the logger goes while the host it was set up under still exists.
        delete O1Log::instance();
        m_host.reset();
    }

    // QDebug puts a space between streamed items, so the first row logs "[ OPERATIONAL_FAILURE ]
    // disk full". The tag between the brackets is trimmed and becomes the type, while the text is
    // all that follows the closing bracket, leading space included: "OPERATIONAL_FAILURE| disk
    // full".
    void capture_data()
    {
        QTest::addColumn<TraceAction>("action");
        QTest::addColumn<QStringList>("traces");   // "type|text" of each new record

        QTest::newRow("tagged warning") << TraceAction([] {
            qCWarning(o1TraceLoggingCategory) << "[" << "OPERATIONAL_FAILURE" << "]" << "disk full";
        }) << QStringList{"OPERATIONAL_FAILURE| disk full"};
        QTest::newRow("no brackets: whole message") << TraceAction([] {
            qCWarning(o1TraceLoggingCategory) << "plain failure";
        }) << QStringList{"|plain failure"};
        // The first closing bracket stands before the opening one, so the message counts as
        // untagged and is kept whole, even though a well-formed [TAG] follows.
        QTest::newRow("] before [: no tag") << TraceAction([] {
            qCWarning(o1TraceLoggingCategory).noquote() << "odd] text [TAG] x";
        }) << QStringList{"|odd] text [TAG] x"};
        // Duplicates are judged by text alone. The third warning has another type but the same
        // text, so it is dropped too and the record keeps the type that came first.
        QTest::newRow("same text twice: once") << TraceAction([] {
            for (int i = 0; i < 2; ++i)
                qCWarning(o1TraceLoggingCategory) << "[" << "SERVICE_COMMUNICATION" << "]" << "refused";
            qCWarning(o1TraceLoggingCategory) << "[" << "UPGRADE_INSTALL" << "]" << "refused";
        }) << QStringList{"SERVICE_COMMUNICATION| refused"};
        QTest::newRow("other levels and categories ignored") << TraceAction([] {
            qCDebug(tracesDebugCategory) << "[" << "A" << "]" << "debug";
            qCInfo(tracesDebugCategory) << "[" << "A" << "]" << "info";
            qCCritical(o1TraceLoggingCategory) << "[" << "A" << "]" << "critical";
            qWarning() << "[" << "A" << "]" << "not a trace category";
        }) << QStringList{};
        QTest::newRow("another thread") << TraceAction([] {
            // QThread::create hands ownership to the caller, hence the wait and the delete. The
            // wait ensures the warning has been logged before the action returns.
            QThread *worker = QThread::create(
                [] { qCWarning(o1TraceLoggingCategory) << "[" << "SECURITY_POSTURE_CHECK" << "]" << "unsigned"; });
            worker->start();
            worker->wait();
            delete worker;
        }) << QStringList{"SECURITY_POSTURE_CHECK| unsigned"};
    }

    void capture()
    {
        QFETCH(TraceAction, action);
        QFETCH(QStringList, traces);
        DiagnosticTracesManager manager;
        manager.initialize();
        // The action runs only after initialize, since capture starts there.
        action();
        // A sentinel from this thread comes after whatever the action queued.
        QThread *sentinel = QThread::create([] { qCWarning(o1TraceLoggingCategory) << "sentinel"; });
        sentinel->start();
        sentinel->wait();
        delete sentinel;
        // Expected last in each row. For the row that captures nothing it also proves the silence:
        // the comparison cannot pass until the sentinel has arrived, and by then an unwanted
        // earlier record would show.
        traces << QStringLiteral("|sentinel");
        // Retries while running the event loop, which records logged on another thread may need in
        // order to reach the manager.
        QTRY_COMPARE(tracesOf(manager.newTraces()), traces);
        for (const QJsonValue &record : manager.newTraces()) {
            QCOMPARE(record.toObject().value(QStringLiteral("level")).toString(), QStringLiteral("Warning"));
            bool number = false;
            // The time stamp travels as a string, yet it must parse as a 64-bit integer.
            record.toObject().value(QStringLiteral("timeStamp")).toString().toLongLong(&number);
            QVERIFY(number);
        }
    }

    // 100 pending and one new: the oldest pending goes; a flush empties everything; a
    // flush with nothing sends nothing. The flush timer runs the same flush.
    void mergeAndFlush()
    {
        DiagnosticTracesManager manager(nullptr, QStringLiteral("diagnosticTrace"), QStringLiteral("1.0"), 200000);
        QSignalSpy sent(&manager, &DataCollection::dataAvailable);
        manager.initialize();
        QJsonArray pending;
        for (int i = 0; i < 100; ++i)
            pending.append(traceRecord(QStringLiteral(" pending %1").arg(i)));
        // Takes the same object shape that a flush sends, with the records under "traces", so a
        // failed payload can be handed back unchanged.
        manager.onHandleDiagnosticTraceFailure({{QStringLiteral("traces"), pending}});
        qCWarning(o1TraceLoggingCategory) << "[" << "OPERATIONAL_FAILURE" << "]" << "pending 5";   // already pending
        qCWarning(o1TraceLoggingCategory) << "[" << "OPERATIONAL_FAILURE" << "]" << "fresh";
        // No event loop runs between the warnings and this flush, so the test relies on warnings
        // from the manager's own thread being captured at once.
        manager.onFlushTraces();
        QCOMPARE(sent.size(), 1);
        const QJsonObject payload = sent.at(0).at(0).toJsonObject();
        QCOMPARE(payload.value(QStringLiteral("payLoadVersion")).toString(), QStringLiteral("1.0"));
        const QJsonArray traces = payload.value(QStringLiteral("traces")).toArray();
        // The texts are " pending 0" to " pending 99" plus " fresh", 101 distinct ones, since "
        // pending 5" is a repeat. The limit of 100 drops " pending 0", which leaves " pending 1"
        // first and " fresh" last.
        QCOMPARE(traces.size(), 100);
        QCOMPARE(traces.first().toObject().value(QStringLiteral("trace")).toString(), QStringLiteral(" pending 1"));   // the pending text still cost one place
        QCOMPARE(traces.last().toObject().value(QStringLiteral("trace")).toString(), QStringLiteral(" fresh"));
        QCOMPARE(sent.at(0).at(1).toString(), QStringLiteral("diagnosticTrace"));

        manager.onFlushTraces();
        QCOMPARE(sent.size(), 1);
        QVERIFY(manager.pendingTraces().isEmpty() && manager.newTraces().isEmpty());

        // Nobody calls the flush here; waiting on the spy runs the event loop so that the
        // manager's own timer can fire.
        qCWarning(o1TraceLoggingCategory) << "timer";
        QVERIFY(sent.wait(10000));
        QCOMPARE(tracesOf(sent.at(1).at(0).toJsonObject().value(QStringLiteral("traces")).toArray()),
                 QStringList{"|timer"});
    }

    // A failed send followed by a maintenance restart writes the file, which the next run
    // loads, removes and sends; a plain stop writes nothing. Through the module's wiring.
    void survivesMaintenanceRestartOnly_data()
    {
        QTest::addColumn<bool>("maintenanceRestart");
        QTest::newRow("maintenance restart") << true;
        QTest::newRow("plain stop") << false;
    }

    void survivesMaintenanceRestartOnly()
    {
        QFETCH(bool, maintenanceRestart);
        const QString reply = QStringLiteral("{\"service-endpoints\":[]}");
        {
            // The inner scope is the first run: the module's destruction at its end stands for the
            // stop. The maintenance manager is set before the endpoints reply, so it is in place
            // when that call creates the collectors. An empty endpoint list is enough to get the
            // diagnosticTrace collector.
            MonitoringModule module;
            module.m_monitoringStarted = true;
            module.m_maintenanceManager = new O1MaintenanceManager(&module);
            module.onUpdateServiceEndpoints(reply);
            auto *traces = qobject_cast<DiagnosticTracesManager *>(module.m_dataCollections.value("diagnosticTrace"));
            QVERIFY(traces);
            QSignalSpy sent(traces, &DataCollection::dataAvailable);
            qCWarning(o1TraceLoggingCategory) << "[" << "UPGRADE_INSTALL" << "]" << "sent and failed";
            traces->onFlushTraces();
            QCOMPARE(sent.size(), 1);
            // The module finds the collector by its collection name and returns the payload to it,
            // which makes the sent record pending again.
            module.onDataCollectionSentFailed(QStringLiteral("diagnosticTrace"), sent.at(0).at(0).toJsonObject());
            QTRY_COMPARE(traces->pendingTraces().size(), 1);
            // Stays among the new traces, so the restart has one record in each list to save, and
            // the file must show the pending one first.
            qCWarning(o1TraceLoggingCategory) << "[" << "UPGRADE_INSTALL" << "]" << "since the send";
            if (maintenanceRestart) {
                Q_EMIT module.m_maintenanceManager->serviceMaintenanceRestart();
                QTRY_VERIFY(QFile::exists(tracesFile()));
                QFile file(tracesFile());
                QVERIFY(file.open(QIODevice::ReadOnly));
                const QByteArray content = file.readAll();
                QVERIFY(content.contains("\n    {\n        \""));   // indented
                QCOMPARE(tracesOf(QJsonDocument::fromJson(content).array()),
                         (QStringList{"UPGRADE_INSTALL| sent and failed", "UPGRADE_INSTALL| since the send"}));
            }
            module.m_monitoringStarted = false;
        }
        // Checked after the module is gone: destruction alone must not write the file, nor remove
        // one that the restart wrote.
        QCOMPARE(QFile::exists(tracesFile()), maintenanceRestart);

        // The next run.
        MonitoringModule module;
        module.m_monitoringStarted = true;
        module.onUpdateServiceEndpoints(reply);
        auto *traces = qobject_cast<DiagnosticTracesManager *>(module.m_dataCollections.value("diagnosticTrace"));
        QVERIFY(traces);
        // The file is consumed as soon as the collector starts, before anything is sent; from here
        // on the loaded traces live only in memory.
        QVERIFY(!QFile::exists(tracesFile()));
        QSignalSpy sent(traces, &DataCollection::dataAvailable);
        traces->onFlushTraces();
        if (maintenanceRestart) {
            QCOMPARE(sent.size(), 1);
            QCOMPARE(tracesOf(sent.at(0).at(0).toJsonObject().value(QStringLiteral("traces")).toArray()),
                     (QStringList{"UPGRADE_INSTALL| sent and failed", "UPGRADE_INSTALL| since the send"}));
        } else {
            QCOMPARE(sent.size(), 0);
        }
        module.m_monitoringStarted = false;
    }

    // A file that does not parse is removed at start and its traces are lost; an empty
    // list is never written.
    void unparsableFileIsDropped()
    {
        QFile file(tracesFile());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("[{\"trace\": ");
        file.close();
        DiagnosticTracesManager manager;
        // Attached before initialize so that a send made during the start would be counted as
        // well.
        QSignalSpy sent(&manager, &DataCollection::dataAvailable);
        manager.initialize();
        QVERIFY(!QFile::exists(tracesFile()));
        QVERIFY(manager.pendingTraces().isEmpty());
        manager.onServiceMaintenanceRestart();
        QVERIFY(!QFile::exists(tracesFile()));
        manager.onFlushTraces();
        QCOMPARE(sent.size(), 0);
    }

    void fileThatDoesNotRead_data()
    {
        QTest::addColumn<int>("code");
        // Whether the file must still be on disk after initialize.
        QTest::addColumn<bool>("kept");
        QTest::newRow("I/O error") << int(vplat::ErrorIoDevice) << true;
        QTest::newRow("access denied") << int(vplat::ErrorAccessDenied) << true;
        QTest::newRow("file not found") << int(vplat::ErrorFileNotFound) << false;
    }

    // A pending-trace file that is there and does not read at the start holds traces never
    // sent: it stays, a maintenance restart does not write over it while it still does
    // not read, and once it reads its traces go first. Only the platform's "not found"
    // makes it absent (and then the start removes it as served).
    void fileThatDoesNotRead()
    {
        QFETCH(int, code);
        QFETCH(bool, kept);
        const QByteArray content = QJsonDocument(QJsonArray{traceRecord(QStringLiteral(" left by the last run"))}).toJson();
        QFile file(tracesFile());
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(content), content.size());
        file.close();
        vplat::sim::SimHost::Faults &faults = m_host->host().faults();
        // Only reads made through the platform layer fail; the file itself exists, and the test's
        // own QFile still sees it. The fault must last through the start and the first maintenance
        // restart and be used up by the second.
        QVERIFY(faults.inject(QStringLiteral("files"), QStringLiteral("readRegularFile"), {{"path", tracesFile()}},
                              code, 2));
        DiagnosticTracesManager manager;
        QSignalSpy sent(&manager, &DataCollection::dataAvailable);
        manager.initialize();
        QVERIFY(manager.pendingTraces().isEmpty());
        QCOMPARE(QFile::exists(tracesFile()), kept);
        if (!kept)
            return;
        manager.onHandleDiagnosticTraceFailure(
            {{QStringLiteral("traces"), QJsonArray{traceRecord(QStringLiteral(" failed since"))}}});
        // This read still fails, so the file must stay byte for byte the same. The " failed since"
        // record is not lost: it remains pending in memory for the next attempt.
        manager.onServiceMaintenanceRestart();
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), content);
        file.close();

        // Now the file reads, so its old traces are merged ahead of the pending one and the result
        // is written back.
        manager.onServiceMaintenanceRestart();
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(tracesOf(QJsonDocument::fromJson(file.readAll()).array()),
                 (QStringList{"OPERATIONAL_FAILURE| left by the last run", "OPERATIONAL_FAILURE| failed since"}));
        file.close();
        QCOMPARE(sent.size(), 0);
    }

    // A negative reply frequency ends capture and flushing for the rest of the run.
    void negativeFrequencyStopsCapture()
    {
        DiagnosticTracesManager manager(nullptr, QStringLiteral("diagnosticTrace"), QStringLiteral("1.0"), 200000);
        QSignalSpy sent(&manager, &DataCollection::dataAvailable);
        manager.initialize();
        QVERIFY(!manager.checkAndUpdateFrequency(-1));
        qCWarning(o1TraceLoggingCategory) << "after the stop";
        // Can be checked without waiting, as a warning from this thread would already have been
        // captured by now.
        QVERIFY(manager.newTraces().isEmpty());
        manager.onFlushTraces();
        QCOMPARE(sent.size(), 0);
    }
};

// The class with Q_OBJECT is defined in a .cpp file, so its generated moc code has to be included
// below, after the class definition.
VELMORA_TEST(TstDiagnosticTraces, "diagnostictraces")
#include "tst_diagnostictraces.moc"
