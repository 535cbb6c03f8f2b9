#include "httptestclient.h"
#include "testfiles.h"
#include "testpaths.h"
#include "testregistry.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

namespace {

// The program as other tests and a user start it, ended by its own process id.
class DevControlProcess {
public:
    explicit DevControlProcess(const QStringList &arguments)
    {
        m_process.setProgram(velmora::test::buildProgram(QStringLiteral("velmora-devcontrol")));
        m_process.setArguments(arguments);
        m_process.start();
    }
    ~DevControlProcess()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(10000))
                m_process.kill();
            m_process.waitForFinished(10000);
        }
    }
    QProcess &process() { return m_process; }

private:
    QProcess m_process;
};

// How long a stop by signal may take to end the program. 320 stops under ThreadSanitizer,
// eight at once on two cores beside six busy processes, each ended within 108 ms (40 ms
// the median): its end waits on no thread, connection or file. A whole run beside a build
// once found it still running after 20 s; should a stop outlast this bound, the row says
// what the kernel knows of the program.
constexpr int kSignalEndBoundMs = 60000;

// What the kernel says of a process that has not ended: its state, the signals pending for
// it and those it blocks or catches, and where it waits.
QByteArray kernelState(qint64 pid)
{
    const QString proc = QStringLiteral("/proc/%1/").arg(pid);
    QByteArray state;
    for (const QByteArray &line : readFile(proc + QStringLiteral("status")).split('\n')) {
        for (const char *field : {"State:", "SigPnd:", "ShdPnd:", "SigBlk:", "SigCgt:"}) {
            if (line.startsWith(field))
                state += line.simplified() + "; ";
        }
    }
    return state + "waits in " + readFile(proc + QStringLiteral("wchan"));
}

}  // namespace

class TstDevControlProcess : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void filesOfTheFolder()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString urlPath = dir.filePath(QStringLiteral("url"));
        QByteArray caPem;
        {
            DevControlProcess server({QStringLiteral("--dir"), dir.path()});
            QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(urlPath), 20000);
            const QUrl base(QString::fromUtf8(readFile(urlPath)));
            QCOMPARE(base.scheme(), QStringLiteral("https"));
            QCOMPARE(base.host(), QStringLiteral("127.0.0.1"));
            QCOMPARE(base.path(), QStringLiteral("/"));

            caPem = readFile(dir.filePath(QStringLiteral("ca.pem")));
            const QList<QSslCertificate> ca = QSslCertificate::fromData(caPem, QSsl::Pem);
            QCOMPARE(ca.size(), 1);
            for (const char *privateFile : {"ca-key.pem", "journal.jsonl"}) {
                QCOMPARE(QFileInfo(dir.filePath(QLatin1String(privateFile))).permissions()
                             & (QFileDevice::ReadGroup | QFileDevice::ReadOther),
                         QFileDevice::Permissions());
            }

            HttpTestClient client(ca);
            const QUrl api = base.resolved(QUrl(QStringLiteral("api/agent/v1/")));
            const QByteArray body = R"({"agentAPIType":"AgentAPIRegisterVM","apiTimestamp":"1"})";
            QCOMPARE(client.post(api, body).status, 200);

            QFile replies(dir.filePath(QStringLiteral("replies.json")));
            QVERIFY(replies.open(QIODevice::WriteOnly));
            replies.write(R"({"AgentAPIRegisterVM": [{"httpStatus": 429, "retryAfter": "30"},
                             {"status": "Success", "error_code": "", "error_message": "",
                              "response": {"endpoint": "{BASE}endpoints/genericData"}}]})");
            replies.close();
            const auto limited = client.post(api, body);
            QCOMPARE(limited.status, 429);
            QCOMPARE(limited.header("Retry-After"), QByteArray("30"));
            const auto scripted = client.post(api, body);
            QCOMPARE(scripted.json().value("response").toObject().value("endpoint").toString(),
                     base.toString() + QStringLiteral("endpoints/genericData"));

            const QList<QByteArray> lines = readFile(dir.filePath(QStringLiteral("journal.jsonl"))).split('\n');
            QCOMPARE(lines.size(), 4);
            const QJsonObject last = QJsonDocument::fromJson(lines.at(2)).object();
            QCOMPARE(last.value("body").toString().toUtf8(), body);
            QCOMPARE(last.value("headers").toObject().value("accept-language").toString(), QStringLiteral("en-US,*"));
        }

        // Started again on the same folder: same CA, a new address, the journal goes on.
        QVERIFY(QFile::remove(urlPath));
        DevControlProcess again({QStringLiteral("--dir"), dir.path()});
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(urlPath), 20000);
        QCOMPARE(readFile(dir.filePath(QStringLiteral("ca.pem"))), caPem);
        HttpTestClient client(QSslCertificate::fromData(caPem, QSsl::Pem));
        const QUrl base(QString::fromUtf8(readFile(urlPath)));
        QCOMPARE(client.post(base.resolved(QUrl(QStringLiteral("api/farmagent/v1/"))), "{}").status, 200);
        QCOMPARE(readFile(dir.filePath(QStringLiteral("journal.jsonl"))).count('\n'), 4);
    }

    // A stop by signal leaves the event loop: the server ends as a program does, its
    // checks at exit (the sanitizers' among them) run.
    void signalEndsItAsAProgram_data()
    {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
    }
    void signalEndsItAsAProgram()
    {
        QFETCH(int, signal);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        DevControlProcess server({QStringLiteral("--dir"), dir.path()});
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(dir.filePath(QStringLiteral("url"))), 20000);
        const qint64 pid = server.process().processId();
        QCOMPARE(::kill(pid_t(pid), signal), 0);
        QVERIFY2(server.process().waitForFinished(kSignalEndBoundMs), kernelState(pid).constData());
        QCOMPARE(server.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(server.process().exitCode(), 0);
    }

    void badCommandLines_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("no folder") << QStringList{};
        QTest::newRow("port out of range") << QStringList{QStringLiteral("--dir"), QStringLiteral("x"),
                                                          QStringLiteral("--port"), QStringLiteral("70000")};
    }
    void badCommandLines()
    {
        QFETCH(QStringList, arguments);
        DevControlProcess server(arguments);
        QVERIFY(server.process().waitForFinished(20000));
        QCOMPARE(server.process().exitCode(), 2);
    }
};

VELMORA_TEST(TstDevControlProcess, "devcontrolprocess")
#include "tst_devcontrolprocess.moc"
