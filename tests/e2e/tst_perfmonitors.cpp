#include "agentlog.h"
#include "installedagent.h"
#include "testregistry.h"

#include "vplat/scm.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>

// The installed agent finds the simulated host's GPU and samples it and the session and
// RemoteFX counters of an active and a disconnected session, all set through
// velmora-hostctl: the control server hears of the GPU once (again only on a retry after
// that), then receives the counters in batches of five.
class TstPerfMonitors : public QObject {
    Q_OBJECT

    InstalledAgent m_agent;

    QList<QJsonObject> reports(const QString &type)
    {
        QList<QJsonObject> bodies;
        for (const QJsonObject &entry : m_agent.server().journalFor(type))
            bodies << QJsonDocument::fromJson(entry.value(QStringLiteral("body")).toString().toUtf8()).object();
        return bodies;
    }

    // Whether each further announcement of the GPU the log holds answers a retry of its
    // own; empty when so, else which did not. *announcements: how many the log holds.
    // Each report's body is logged on a line of its own as it is formed, and a retry
    // (logged as it fires) sends the reason of the latest report formed before it: a retry
    // after an address change's report sends that change again. So each GPU_DETECTED body
    // after the first needs a retry logged after the GPU_DETECTED body before it whose
    // latest report was the GPU's, one retry for one body.
    QString unretriedAnnouncement(qsizetype *announcements) const
    {
        static const QRegularExpression reasonOf(QStringLiteral(R"(updateVmInfoReason\\?"\s*:\s*\\?"(\w+))"));
        const QStringList lines = m_agent.log().split(QLatin1Char('\n'));
        QString latestReason;
        *announcements = 0;
        qsizetype retries = 0;   // of the GPU's report, since its latest announcement
        for (const QString &line : lines) {
            if (line.contains(QLatin1String("AgentModule::sendVMUpdateInfo"))) {
                if (latestReason == QLatin1String("GPU_DETECTED"))
                    ++retries;
                continue;
            }
            // A change of the reboot status becomes the latest reason without a report.
            if (line.contains(QLatin1String("detected change in reboot status"))) {
                latestReason = QStringLiteral("REBOOT_STATUS_CHANGE");
                continue;
            }
            if (!line.contains(QLatin1String("AgentAPIUpdateInformation")))
                continue;
            const QRegularExpressionMatch reason = reasonOf.match(line);
            if (!reason.hasMatch())
                continue;
            latestReason = reason.captured(1);
            if (latestReason != QLatin1String("GPU_DETECTED"))
                continue;
            if (++*announcements > 1 && retries == 0)
                return QStringLiteral("announcement %1 of the GPU follows no retry of the one before it: %2")
                    .arg(*announcements)
                    .arg(line);
            retries = 0;
        }
        return QString();
    }

    bool hostctl(const QStringList &arguments)
    {
        return m_agent.install()
                   .run(QStringLiteral("velmora-hostctl"),
                        QStringList{QStringLiteral("--root"), m_agent.install().hostRoot()} + arguments)
                   .exitCode
               == 0;
    }

    // Session 3 active, session 4 disconnected, each with its counters.
    bool seedSessions()
    {
        for (const int id : {3, 4}) {
            const QString perf = QStringLiteral(R"({"HandleCount":%1,"PageFaultsPersec":1,"PageFileBytes":"6442450944",)"
                                                R"("PercentProcessorTime":7,"PercentUserTime":5,"ThreadCount":40,)"
                                                R"("PrivateBytes":4096})")
                                     .arg(100 * id);
            if (!hostctl({QStringLiteral("sessions"), QStringLiteral("logon"), QStringLiteral("CORP"),
                          QStringLiteral("user%1").arg(id), QStringLiteral("--id"), QString::number(id)})
                || !hostctl({QStringLiteral("sessions"), QStringLiteral("perf"), QString::number(id), perf}))
                return false;
        }
        return hostctl({QStringLiteral("sessions"), QStringLiteral("disconnect"), QStringLiteral("4")});
    }

private Q_SLOTS:
    void initTestCase()
    {
        QString error;
        // A sample every 1.5 s, a batch every 7.5 s; the channel's check every 3 s.
        QVERIFY2(m_agent.setUpVM(0.05, &error, QStringLiteral("52:54:00:12:34:58"), QStringLiteral("10.0.0.7")), qPrintable(error));
    }

    // The monitors' rounds are what a failure here is about.
    void cleanup() { printAgentLogIfFailed(m_agent, 100000, AgentLogLines::All); }

    void cleanupTestCase() { m_agent.tearDown(); }

    void setUpGpu()
    {
        QVERIFY(hostctl({QStringLiteral("wmi"), QStringLiteral("set"), QStringLiteral("root\\cimv2"),
                         QStringLiteral("Win32_VideoController"),
                         QStringLiteral(R"([{"DeviceID":"VideoController1","Name":"NVIDIA A10",)"
                                        R"("VideoProcessor":"NVIDIA A10","DriverVersion":"31.0.15.3598"}])")}));
        const QString adapter = QStringLiteral("HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\"
                                               "{4d36e968-e325-11ce-bfc1-08002be10318}\\0000");
        QVERIFY(hostctl({QStringLiteral("registry"), QStringLiteral("set"), adapter, QStringLiteral("DriverDesc"),
                         QStringLiteral("--sz"), QStringLiteral("NVIDIA A10")}));
        QVERIFY(hostctl({QStringLiteral("registry"), QStringLiteral("set"), adapter,
                         QStringLiteral("HardwareInformation.qwMemorySize"), QStringLiteral("--qword"),
                         QStringLiteral("25769803776")}));
        const QString directX = QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\DirectX\\{adapter-1}");
        QVERIFY(hostctl({QStringLiteral("registry"), QStringLiteral("set"), directX, QStringLiteral("Description"),
                         QStringLiteral("--sz"), QStringLiteral("NVIDIA A10")}));
        QVERIFY(hostctl({QStringLiteral("registry"), QStringLiteral("set"), directX, QStringLiteral("AdapterLuid"),
                         QStringLiteral("--qword"), QStringLiteral("50353")}));   // 0xC4B1
        // 6 of 24 GiB in use; 35.5 + 12.25 % 3D load.
        QVERIFY(hostctl({QStringLiteral("pdh"), QStringLiteral("set"), QStringLiteral("\\GPU Process Memory(*)\\Local Usage"),
                         QStringLiteral(R"({"pid_1200_luid_0x00000000_0x0000C4B1_phys_0":4294967296,)"
                                        R"("pid_1300_luid_0x00000000_0x0000C4B1_phys_0":2147483648})")}));
        QVERIFY(hostctl({QStringLiteral("pdh"), QStringLiteral("set"),
                         QStringLiteral("\\GPU Engine(*)\\Utilization Percentage"),
                         QStringLiteral(R"({"pid_1200_luid_0x00000000_0x0000C4B1_phys_0_eng_0_engtype_3D":35.5,)"
                                        R"("pid_1300_luid_0x00000000_0x0000C4B1_phys_0_eng_0_engtype_3D":12.25})")}));
    }

    void countersReachTheServer()
    {
        setUpGpu();
        QVERIFY(seedSessions());
        QVERIFY(m_agent.installAndRegisterWithToken());

        // The GPU is announced once, with its facts.
        const auto detections = [this] {
            QList<QJsonObject> found;
            for (const QJsonObject &body : reports(QStringLiteral("AgentAPIUpdateInformation"))) {
                if (body.value(QStringLiteral("updateVmInfoReason")).toString() == QLatin1String("GPU_DETECTED"))
                    found << body;
            }
            return found;
        };
        QTRY_VERIFY_WITH_TIMEOUT(!detections().isEmpty(), InstalledAgent::kStartBoundMs);

        QTRY_VERIFY_WITH_TIMEOUT(!reports(QStringLiteral("AgentAPIGPUCounters")).isEmpty(), 60000);
        const QJsonObject gpuReport = reports(QStringLiteral("AgentAPIGPUCounters")).first();
        QCOMPARE(gpuReport.value(QStringLiteral("gpuCount")).toInt(), 1);
        const QJsonArray gpus = gpuReport.value(QStringLiteral("allGPUSamples")).toArray();
        QCOMPARE(gpus.size(), 1);
        QCOMPARE(gpus.first().toObject().value(QStringLiteral("GPU")).toString(), QStringLiteral("1"));
        const QJsonArray gpuSamples = gpus.first().toObject().value(QStringLiteral("gpuSamples")).toArray();
        QCOMPARE(gpuSamples.size(), 5);
        for (const QJsonValue &sample : gpuSamples) {
            QCOMPARE(sample.toObject().value(QStringLiteral("percentGPUMemory")).toString(), QStringLiteral("25"));
            QCOMPARE(sample.toObject().value(QStringLiteral("percentGPU")).toString(), QStringLiteral("47"));
        }
        // The monitor announces the GPU once. A VM-information report that failed is sent
        // again with the latest reason, and posts are at least once: a post given up after
        // the server had taken it goes again. So each further announcement is a retry of
        // the GPU's report logged after the announcement before it; a loaded machine once
        // cut one and the server heard of the GPU twice.
        const QList<QJsonObject> announced = detections();
        for (const QJsonObject &detected : announced) {
            QCOMPARE(detected.value(QStringLiteral("gpuCount")).toInt(), 1);
            QCOMPARE(detected.value(QStringLiteral("gpuProductName")).toString(), QStringLiteral("NVIDIA A10"));
            QCOMPARE(detected.value(QStringLiteral("gpuDriverVersion")).toString(), QStringLiteral("31.0.15.3598"));
        }
        // The log is written on a thread of its own, in order: it holds each announcement
        // the server has heard, and the retries before it, once it has been written.
        qsizetype logged = 0;
        QString unretried;
        QTRY_VERIFY2_WITH_TIMEOUT((unretried = unretriedAnnouncement(&logged), !unretried.isEmpty() || logged >= announced.size()),
                                  qPrintable(QStringLiteral("%1 announcements heard, %2 logged")
                                                 .arg(announced.size())
                                                 .arg(logged)),
                                  60000);
        QVERIFY2(unretried.isEmpty(), qPrintable(unretried));

        const QString type = QStringLiteral("AgentAPIPerfInfo");
        QTRY_VERIFY_WITH_TIMEOUT(!reports(type).isEmpty(), 60000);
        const QJsonObject report = reports(type).first();
        const QJsonArray counters = report.value(QStringLiteral("allCounters")).toArray();
        QCOMPARE(counters.size(), 2);
        const QJsonObject system = counters.at(0).toObject();
        QCOMPARE(system.value(QStringLiteral("counterType")).toString(), QStringLiteral("SessionSystemData"));
        const QJsonArray samples = system.value(QStringLiteral("counterDataSet")).toArray();
        QCOMPARE(samples.size(), 5);
        const QJsonArray remoteFx =
            counters.at(1).toObject().value(QStringLiteral("counterDataSet")).toArray();
        QCOMPARE(remoteFx.size(), 5);
        for (int i = 0; i < 5; ++i) {
            const QJsonObject sample = samples.at(i).toObject();
            QCOMPARE(sample.value(QStringLiteral("timeStamp")), remoteFx.at(i).toObject().value(QStringLiteral("timeStamp")));
            const QJsonArray sessions = sample.value(QStringLiteral("sessionCounters")).toArray();
            // In the order of the instances' names: "4 Disc", then "rdp-tcp 0" of session 3.
            QCOMPARE(sessions.size(), 2);
            const QJsonObject disconnected = sessions.at(0).toObject();
            QCOMPARE(disconnected.value(QStringLiteral("sessionID")).toString(), QStringLiteral("4"));
            QCOMPARE(disconnected.value(QStringLiteral("handleCount")).toString(), QStringLiteral("400"));
            const QJsonObject active = sessions.at(1).toObject();
            QCOMPARE(active.value(QStringLiteral("sessionID")).toString(), QStringLiteral("3"));
            QCOMPARE(active.value(QStringLiteral("handleCount")).toString(), QStringLiteral("300"));
            QCOMPARE(active.value(QStringLiteral("pageFileBytes")).toString(), QStringLiteral("6442450944"));
        }

        QCOMPARE(m_agent.agent({QStringLiteral("--stop")}).exitCode, 0);
        QTRY_COMPARE_WITH_TIMEOUT(m_agent.serviceState(), vplat::ServiceStopped, 60000);
    }
};

VELMORA_TEST(TstPerfMonitors, "perfmonitors")
#include "tst_perfmonitors.moc"
