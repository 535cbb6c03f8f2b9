#include "agentlog.h"
#include "installedagent.h"
#include "networkbound.h"
#include "resolverlog.h"
#include "simnetwork.h"
#include "testinstall.h"
#include "testregistry.h"

#include "vplat/scm.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>

// The installed agent with its built-in hosts at the local control server: a periodic
// pass sends a rotated log gzip-compressed, and after a crash the next start sends the
// minidump, which stays when the service refuses it.
class TstUploads : public QObject {
    Q_OBJECT

    InstalledAgent m_agent;
    const QString m_mac = QStringLiteral("52:54:00:12:34:56");

    QString dataDir() { return m_agent.install().hostRoot() + QStringLiteral("/ProgramData/VelmoraAgent"); }
    QString logDir() { return dataDir() + QStringLiteral("/Log"); }
    QString dumpDir() { return dataDir() + QStringLiteral("/CrashDump"); }
    QStringList dumps() { return QDir(dumpDir()).entryList({QStringLiteral("*.dmp")}, QDir::Files); }

    // The periodic pass comes six hours after the start: 54 s at this scale, as long as a
    // test of its label may wait for it. The agent's bounds on network work and on child
    // programs keep the floors every fast-clock test gives them, so a TLS round trip or a
    // stand-in's run on a loaded machine is not cut short.
    static constexpr double kPassTimeScale = 0.0025;

    // builtinHostsLocal false: the built-in hosts keep their names.
    bool writeIni(double timeScale, qint64 leastNetworkBoundMs = velmora::test::kLeastNetworkBoundMs,
                  bool builtinHostsLocal = true)
    {
        const QString local = QStringLiteral("127.0.0.1:%1").arg(m_agent.server().port());
        QMap<QString, QString> settings{
            {QStringLiteral("platform/leastNetworkBoundMs"), QString::number(leastNetworkBoundMs)},
            {QStringLiteral("platform/leastChildProgramBoundMs"),
             QString::number(velmora::test::kLeastChildProgramBoundMs)}};
        if (builtinHostsLocal) {
            settings.insert(QStringLiteral("builtin/controlHost"), local);
            settings.insert(QStringLiteral("builtin/crashReportHost"), local);
            settings.insert(QStringLiteral("builtin/minidumpHost"), local);
        }
        return m_agent.install().writePlatformIni(QStringLiteral("simulated"), timeScale, settings);
    }

    // A rotated log of the size that travels alone: one upload holds exactly this file.
    bool writeRotatedLog(const QString &name, QByteArray *text)
    {
        text->clear();
        for (int i = 0; text->size() < 4096; ++i)
            *text += "2026-01-04T09:00:00:000  (PID: 7) (TID: 9) (agent.cpp:" + QByteArray::number(i) + ") line\r\n";
        QFile file(logDir() + QLatin1Char('/') + name);
        return QDir().mkpath(logDir()) && file.open(QIODevice::WriteOnly) && file.write(*text) == text->size()
               && file.resize(16777216);
    }

    QList<QJsonObject> postsTo(const QString &pathPrefix)
    {
        QList<QJsonObject> posts;
        for (const QJsonObject &entry : m_agent.server().journal()) {
            if (entry.value(QStringLiteral("method")).toString() == QLatin1String("POST")
                && entry.value(QStringLiteral("path")).toString().startsWith(pathPrefix))
                posts.append(entry);
        }
        return posts;
    }

    static QJsonObject part(const QJsonObject &entry, const QString &name)
    {
        for (const QJsonValue &value : entry.value(QStringLiteral("parts")).toArray()) {
            if (value.toObject().value(QStringLiteral("name")).toString() == name)
                return value.toObject();
        }
        return {};
    }

    static QByteArray bytes(const QJsonObject &part)
    {
        return QByteArray::fromBase64(part.value(QStringLiteral("bodyBase64")).toString().toLatin1());
    }

    bool stopAgent()
    {
        return m_agent.agent({QStringLiteral("--stop")}).exitCode == 0
               && QTest::qWaitFor([this] { return m_agent.serviceState() == vplat::ServiceStopped; }, 60000);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QString error;
        QVERIFY2(m_agent.setUp(kPassTimeScale, simulatedVMNetwork(m_mac, QStringLiteral("10.0.0.5")), &error),
                 qPrintable(error));
        QVERIFY(writeIni(kPassTimeScale));
        // The data collections' script is left out: through the passes' agent-hours their
        // rounds would start it every few agent-minutes, most of this test's processor time
        // (84 CPU seconds of it under AddressSanitizer, 37 without them), and the uploads
        // neither wait for nor send anything of theirs. Without it each round logs that the
        // script is not run and starts nothing.
        QVERIFY(QFile::remove(m_agent.install().installDir() + QStringLiteral("/VelmoraScripts/VLDataCollection.ps1")));
    }

    void cleanup() { printAgentLogIfFailed(m_agent); }

    void cleanupTestCase() { m_agent.tearDown(); }

    void periodicPassSendsRotatedLog()
    {
        const QString name = QStringLiteral("2026-01-4_09-00-00.log");
        QByteArray text;
        QVERIFY(writeRotatedLog(name, &text));
        QByteArray source = text + QByteArray(16777216 - text.size(), '\0');

        QVERIFY(m_agent.installAndRegisterWithToken());
        QTRY_VERIFY_WITH_TIMEOUT(!postsTo(QStringLiteral("/uploadlogs")).isEmpty(), 180000);
        QJsonObject upload;
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                for (const QJsonObject &entry : postsTo(QStringLiteral("/uploadlogs"))) {
                    if (part(entry, QStringLiteral("logFile")).value(QStringLiteral("filename")).toString()
                        == name + QStringLiteral(".gzip"))
                        upload = entry;
                }
                return !upload.isEmpty();
            }(),
            120000);
        // The server answers from this thread: it has to keep running until the agent has
        // its answer, which the deletion shows, before anything here blocks it.
        QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(logDir() + QLatin1Char('/') + name), 60000);
        QCOMPARE(upload.value(QStringLiteral("headers")).toObject().value(QStringLiteral("User-Agent")).toString(),
                 QStringLiteral("Velmora Agent"));
        QCOMPARE(bytes(part(upload, QStringLiteral("AgentType"))), QByteArray("VDI"));
        QCOMPARE(bytes(part(upload, QStringLiteral("isTemplate"))), QByteArray("false"));

        QProcess gzip;
        gzip.start(QStringLiteral("gzip"), {QStringLiteral("-d")});
        QVERIFY(gzip.waitForStarted(10000));
        gzip.write(bytes(part(upload, QStringLiteral("logFile"))));
        gzip.closeWriteChannel();
        QVERIFY(gzip.waitForFinished(60000));
        QCOMPARE(gzip.exitCode(), 0);
        QVERIFY(gzip.readAllStandardOutput() == source);
        QVERIFY(stopAgent());
    }

    void crashDumpSentAtNextStart()
    {
        // Slower time: the crash comes 60000 ms (scaled) after the start and the upload
        // may take 30000 ms (scaled), 3 s. A run sends its dump once: the least bound on
        // network work outlasts a loaded machine's first TLS connections, and the refusal
        // comes after the scaled bound, which the least one extends.
        QVERIFY(writeIni(0.1, velmora::test::kFirstConnectionsBoundMs));
        const QString minidumpPath = QStringLiteral("/api/1742/minidump/");
        m_agent.server().setReply(minidumpPath, QJsonObject{{QStringLiteral("httpStatus"), 503},
                                                            {QStringLiteral("delayMs"), 4000}});
        QVERIFY(dumps().isEmpty());
        QCOMPARE(m_agent.agent({QStringLiteral("--start"), QStringLiteral("--crash-test")}).exitCode, 0);

        // The restarted run offers the dump; refused, it stays.
        QTRY_COMPARE_WITH_TIMEOUT(postsTo(minidumpPath).size(), 1, velmora::test::kFirstConnectionsWaitMs);
        QVERIFY(m_agent.waitForLog(QStringLiteral("with response code:  503")));
        QCOMPARE(dumps().size(), 1);
        QFile dump(dumpDir() + QLatin1Char('/') + dumps().first());
        QVERIFY(dump.open(QIODevice::ReadOnly));
        const QByteArray dumpBytes = dump.readAll();
        dump.close();
        QVERIFY(dumpBytes.startsWith("MDMP"));
        QVERIFY(stopAgent());

        m_agent.server().clearReplies();
        QCOMPARE(m_agent.agent({QStringLiteral("--start")}).exitCode, 0);
        QTRY_COMPARE_WITH_TIMEOUT(postsTo(minidumpPath).size(), 2, velmora::test::kFirstConnectionsWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(dumps().isEmpty(), 60000);

        const QJsonObject post = postsTo(minidumpPath).last();
        QVERIFY(post.value(QStringLiteral("path")).toString().contains(QLatin1String("?sentry_key=")));
        QStringList names;
        for (const QJsonValue &value : post.value(QStringLiteral("parts")).toArray())
            names << value.toObject().value(QStringLiteral("name")).toString();
        QCOMPARE(names, (QStringList{"sentry[tags][email]", "sentry[tags][uuid]", "sentry[tags][device_uuid]",
                                     "sentry[release]", "package", "sentry[environment]", "upload_file_minidump"}));
        QCOMPARE(bytes(part(post, QStringLiteral("sentry[tags][device_uuid]"))), m_mac.toUtf8());
        QVERIFY(!bytes(part(post, QStringLiteral("sentry[tags][uuid]"))).isEmpty());
        QCOMPARE(bytes(part(post, QStringLiteral("sentry[release]"))), QByteArray("3.8.1.2298"));
        QCOMPARE(bytes(part(post, QStringLiteral("sentry[environment]"))), QByteArray("production"));
        const QJsonObject file = part(post, QStringLiteral("upload_file_minidump"));
        QVERIFY(file.value(QStringLiteral("filename")).toString().endsWith(QLatin1String(".dmp")));
        QVERIFY(bytes(file) == dumpBytes);
        QVERIFY(stopAgent());
    }

    // The registered agent on a machine whose table lacks the built-in control host, which
    // the log upload goes to: the table is the simulated machine's whole DNS, so the pass's
    // upload fails at once as host not found and the log stays for a later pass. No
    // process of the agent asks the machine's resolver for any name (resolverlog.h).
    void builtinHostOutsideTheTable()
    {
        QVERIFY(writeIni(kPassTimeScale, velmora::test::kLeastNetworkBoundMs, false));
        const QString name = QStringLiteral("2026-01-5_09-00-00.log");
        QByteArray text;
        QVERIFY(writeRotatedLog(name, &text));
        const QString resolverLog = m_agent.install().root() + QStringLiteral("/resolver.log");
        const qsizetype uploadsBefore = postsTo(QStringLiteral("/uploadlogs")).size();
        const QProcessEnvironment environment =
            velmora::test::withResolverLog(m_agent.environment(), resolverLog);
        QCOMPARE(m_agent.install()
                     .run(QStringLiteral("velmora-agent"), {QStringLiteral("--start")}, 120000, environment)
                     .exitCode,
                 0);
        QVERIFY(m_agent.waitForLog(QStringLiteral("Host control.velmora.example not found"), 180000));
        QVERIFY(QFile::exists(logDir() + QLatin1Char('/') + name));
        QCOMPARE(postsTo(QStringLiteral("/uploadlogs")).size(), uploadsBefore);
        QVERIFY(stopAgent());
        const QStringList asked = velmora::test::resolverNamesIn(resolverLog);
        QVERIFY2(asked.isEmpty(), qPrintable(asked.join(QLatin1Char(' '))));
    }
};

VELMORA_TEST(TstUploads, "uploads")
#include "tst_uploads.moc"
