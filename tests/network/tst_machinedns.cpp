#include "connectguard.h"
#include "resolverlog.h"
#include "temporarysimhost.h"
#include "testregistry.h"
#include "trustedcontrolserver.h"

#include "devcontrolserver.h"
#include "o1filedownloader.h"
#include "o1networkaccessmanager.h"
#include "recordinghandler.h"
#include "vplat/crashreporttransport.h"
#include "vplat/host.h"
#include "vplat/hostconfig.h"
#include "vplat/networkaccessmanager.h"
#include "vplat/networkfacts.h"

#include <QBuffer>
#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QUrl>

#include <atomic>
#include <memory>

using devcontrol::DevControlServer;

namespace {

// The one name the control server's certificate holds.
const QString kServerName = QStringLiteral("control.sim.example");

// The names this process has asked of the machine's resolver since a mark.
class ResolverNames {
public:
    ResolverNames() : m_mark(velmora::test::resolverNames().size()) {}
    // One text, so that a failed comparison shows the names.
    QString asked() const { return velmora::test::resolverNames().mid(m_mark).join(QLatin1Char(' ')); }

private:
    qsizetype m_mark;
};

// The real machine's proxy settings as the agent takes them (the system's configuration),
// here the environment's, for the time of a test.
class SystemProxy {
public:
    explicit SystemProxy(const QByteArray &proxy)
    {
        qputenv("http_proxy", proxy);
        qputenv("https_proxy", proxy);
        QNetworkProxyFactory::setUseSystemConfiguration(true);
    }
    ~SystemProxy()
    {
        QNetworkProxyFactory::setUseSystemConfiguration(false);
        qunsetenv("http_proxy");
        qunsetenv("https_proxy");
    }
    SystemProxy(const SystemProxy &) = delete;
    SystemProxy &operator=(const SystemProxy &) = delete;
};

}  // namespace

// The simulated machine's every request goes by network.json's table, its whole DNS: the
// HTTP client, the downloads and the crash reports connect to the address the table holds,
// with the name kept for TLS, or fail at once as host not found; no name is asked of the
// real machine's resolver, whose look-ups this program notes (resolverlog.h), and no
// connection leaves this machine, which this program's connect guard would refuse and
// note (connectguard.h). Linux mode keeps the system's resolver.
class TstMachineDns : public QObject {
    Q_OBJECT

    std::unique_ptr<TemporaryHostDir> m_dir;
    vplat::sim::SimHost m_host = vplat::sim::SimHost::open(QString());
    QTemporaryDir m_files;
    std::unique_ptr<DevControlServer> m_server;

    QString urlAt(const QString &host, const QString &path) const
    {
        return QStringLiteral("https://%1:%2%3").arg(host).arg(m_server->port()).arg(path);
    }

    qsizetype requestsSeen() const { return m_server->journal().size(); }

    // The server's name at that address; beside it one more name that leads to the server
    // and that its certificate does not hold, and one the table knows without an address.
    bool setTable(const QString &serverAddress)
    {
        const QJsonArray local{QStringLiteral("127.0.0.1")};
        return m_host.apply(
            {{QStringLiteral("network"),
              QJsonObject{{QStringLiteral("dns"), QJsonObject{{kServerName, QJsonArray{serverAddress}},
                                                              {QStringLiteral("other.sim.example"), local},
                                                              {QStringLiteral("gone.sim.example"), QJsonArray()}}}}}});
    }

    static void installMode(vplat::HostMode mode)
    {
        vplat::HostConfig config = vplat::Host::instance().config();
        config.mode = mode;
        vplat::Host::install(config);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(installTemporarySimHost(m_dir, m_host));
        QVERIFY(m_files.isValid());
        QString error;
        m_server = startTrustedControlServer(QString(), &error, kServerName);
        QVERIFY2(m_server, qPrintable(error));
        m_server->setReply(QStringLiteral("/files/agent.msi"), QJsonObject{{"rawBody", "installer bytes"}});
        m_server->setReply(
            QStringLiteral("/files/relative.msi"),
            QJsonObject{{"httpStatus", 301}, {"headers", QJsonObject{{"Location", "/files/agent.msi"}}}});
        m_server->setReply(
            QStringLiteral("/files/away.msi"),
            QJsonObject{{"httpStatus", 302},
                        {"headers", QJsonObject{{"Location", urlAt("outside.sim.example", "/files/agent.msi")}}}});
        m_server->setReply(
            QStringLiteral("AgentAPIAway"),
            QJsonObject{{"httpStatus", 307},
                        {"headers", QJsonObject{{"Location", urlAt("outside.sim.example", "/api/agent/v1/")}}}});
        m_server->setReply(
            QStringLiteral("AgentAPIHome"),
            QJsonObject{{"httpStatus", 302},
                        {"headers", QJsonObject{{"Location", urlAt(kServerName, "/api/agent/v1/around")}}}});
        // The stack follows a 302 with a GET of the new path.
        m_server->setReply(
            QStringLiteral("AgentAPIAround"),
            QJsonObject{{"httpStatus", 302}, {"headers", QJsonObject{{"Location", "/api/agent/v1/around"}}}});
        m_server->setReply(QStringLiteral("/api/agent/v1/around"), QJsonObject{{"rawBody", "went round"}});
    }

    void cleanupTestCase() { m_server.reset(); }

    void init()
    {
        installMode(vplat::HostMode::Simulated);
        QVERIFY(setTable(QStringLiteral("127.0.0.1")));
        m_server->clearJournal();
    }

    void httpClient_data()
    {
        QTest::addColumn<bool>("linux");
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("request");    // its agentAPIType
        QTest::addColumn<bool>("behindProxy");   // the real machine has a proxy
        QTest::addColumn<int>("error");          // 0: the server's answer arrives
        QTest::addColumn<int>("requests");       // that reach the server
        QTest::addColumn<QString>("asked");      // of the real machine's resolver, one text

        const int notFound = QNetworkReply::HostNotFoundError;
        QTest::newRow("outside the table") << false << "outside.sim.example"
                                           << "AgentAPITest" << false << notFound << 0 << QString();
        QTest::newRow("in the table without an address") << false << "gone.sim.example"
                                                         << "AgentAPITest" << false << notFound << 0 << QString();
        QTest::newRow("in the table, another case") << false << "Control.SIM.example"
                                                    << "AgentAPITest" << false << 0 << 1 << QString();
        // The address leads to the server, whose certificate holds the first name alone.
        QTest::newRow("in the table, a name the certificate lacks")
            << false << "other.sim.example"
            << "AgentAPITest" << false << int(QNetworkReply::SslHandshakeFailedError) << 0 << QString();
        // Neither loopback nor given by the table: nothing is opened.
        QTest::newRow("an address outside the table") << false << "192.0.2.1" << "AgentAPITest" << false
                                                       << int(QNetworkReply::UnknownNetworkError) << 0 << QString();
        QTest::newRow("redirected on the same connection")
            << false << kServerName << "AgentAPIAround" << false << 0 << 2 << QString();
        // Redirects go through the table as the stack follows them on a real machine.
        QTest::newRow("redirected to its own name, absolute")
            << false << kServerName << "AgentAPIHome" << false << 0 << 2 << QString();
        QTest::newRow("redirected to a name outside the table") << false << kServerName << "AgentAPIAway" << false
                                                                << notFound << 1 << QString();
        QTest::newRow("the real machine's proxy")
            << false << kServerName << "AgentAPITest" << true << 0 << 1 << QString();
        // The handshake can only fail once the system's resolver has led to the server.
        QTest::newRow("Linux mode") << true << "localhost"
                                    << "AgentAPITest" << false << int(QNetworkReply::SslHandshakeFailedError) << 0
                                    << "localhost";
    }

    void httpClient()
    {
        QFETCH(bool, linux);
        QFETCH(QString, host);
        QFETCH(QString, request);
        QFETCH(bool, behindProxy);
        QFETCH(int, error);
        QFETCH(int, requests);
        QFETCH(QString, asked);
        if (linux)
            installMode(vplat::HostMode::Linux);
        // A proxy at an address, which needs no look-up, that takes connections and never
        // answers: a request that went through it would end by its time-out, not its answer.
        // Qt never sends a connection to a loopback address through a proxy; 0.0.0.0, which
        // it does not count as one, leads to this machine on Linux all the same.
        QTcpServer proxy;
        QVERIFY(proxy.listen(QHostAddress::LocalHost));
        std::unique_ptr<SystemProxy> systemProxy;
        if (behindProxy) {
            QVERIFY(setTable(QStringLiteral("0.0.0.0")));
            systemProxy = std::make_unique<SystemProxy>("http://127.0.0.1:" + QByteArray::number(proxy.serverPort()));
        }
        const ResolverNames names;
        const qsizetype refusedBefore = velmora::test::refusedConnections().size();

        O1NetworkAccessManager client(nullptr);
        RecordingHandler handler(urlAt(host, QStringLiteral("/api/agent/v1/")));
        handler.setRequestData(createAgentAPIJson(request));
        QSignalSpy outcome(&handler, &RecordingHandler::outcome);
        client.post(&handler);
        QVERIFY(outcome.wait(60000));
        QCOMPARE(handler.outcomes.size(), 1);
        QCOMPARE(handler.outcomes.first().error, error);
        if (error == 0)
            QCOMPARE(handler.outcomes.first().kind, QStringLiteral("reply"));
        QCOMPARE(requestsSeen(), requests);
        QCOMPARE(names.asked(), asked);
        QVERIFY(!proxy.hasPendingConnections());
        // No connection was tried outside this machine (connectguard.h).
        QCOMPARE(velmora::test::refusedConnections().mid(refusedBefore).join(QLatin1Char(' ')), QString());
        // The name travels in each request as in TLS.
        for (const QJsonObject &entry : m_server->journal()) {
            const QJsonObject headers = entry.value(QStringLiteral("headers")).toObject();
            QCOMPARE(headers.value(QStringLiteral("Host")).toString(),
                     QStringLiteral("%1:%2").arg(kServerName).arg(m_server->port()));
        }
    }

    // A post's body, which the stack gives to the reply that follows redirects, outlives
    // that reply until the deferred deletions of its hops have run; where no event loop of
    // this thread runs again to serve its own, it goes with the manager.
    void postedBodyGoesAfterTheReply_data()
    {
        QTest::addColumn<bool>("loopRuns");
        QTest::newRow("the event loop runs on") << true;
        QTest::newRow("no event loop runs again") << false;
    }

    void postedBodyGoesAfterTheReply()
    {
        QFETCH(bool, loopRuns);
        auto manager = std::make_unique<vplat::NetworkAccessManager>();
        QNetworkReply *reply = manager->post(QNetworkRequest(QUrl(urlAt(QStringLiteral("outside.sim.example"),
                                                                        QStringLiteral("/upload")))),
                                             QByteArray(1024, 'x'));
        const QPointer<QBuffer> body = reply->findChild<QBuffer *>();
        QVERIFY(body);
        delete reply;
        QVERIFY(body);
        if (loopRuns)
            QTRY_VERIFY(!body);
        manager.reset();
        QVERIFY(!body);
    }

    // The guard preloaded into a program none of ours (bash, whose /dev/tcp calls
    // connect()): a connection that would leave this machine is refused and noted, one to
    // loopback goes through. The refused one is to a multicast address, which the kernel
    // refuses for TCP as well, so nothing would leave even without the guard.
    void connectGuardPreloaded()
    {
        QTcpServer local;
        QVERIFY(local.listen(QHostAddress::LocalHost));
        const QString log = m_files.filePath(QStringLiteral("refused.log"));
        QFile::remove(log);
        QProcess shell;
        shell.setProcessEnvironment(velmora::test::withConnectGuard(QProcessEnvironment::systemEnvironment(), log));
        shell.start(QStringLiteral("bash"),
                    {QStringLiteral("-c"), QStringLiteral("(exec 3<>/dev/tcp/224.0.0.1/9) 2>/dev/null && exit 3; "
                                                          "exec 3<>/dev/tcp/127.0.0.1/%1")
                                               .arg(local.serverPort())});
        QVERIFY(shell.waitForStarted(30000));
        QVERIFY(local.waitForNewConnection(30000));
        QVERIFY(shell.waitForFinished(30000));
        QCOMPARE(shell.exitCode(), 0);
        const QStringList refused = velmora::test::refusedConnectionsIn(log);
        QCOMPARE(refused.size(), 1);
        QVERIFY2(refused.first().startsWith(QLatin1String("224.0.0.1:9 pid ")), qPrintable(refused.first()));
    }

    // Two names at one address and port share no connection: the second is checked
    // against its own name, whatever the first connection was checked against.
    void connectionPerName()
    {
        O1NetworkAccessManager client(nullptr);
        QList<int> errors;
        for (const QString &host : {kServerName, QStringLiteral("other.sim.example")}) {
            RecordingHandler handler(urlAt(host, QStringLiteral("/api/agent/v1/")));
            handler.setRequestData(createAgentAPIJson(QStringLiteral("AgentAPITest")));
            QSignalSpy outcome(&handler, &RecordingHandler::outcome);
            client.post(&handler);
            QVERIFY(outcome.wait(60000));
            errors << handler.outcomes.first().error;
        }
        QCOMPARE(errors, (QList<int>{0, int(QNetworkReply::SslHandshakeFailedError)}));
        QCOMPARE(requestsSeen(), 1);
    }

    void download_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("error");  // in the failure's text
        QTest::addColumn<int>("requests");

        QTest::newRow("from a name of the table") << "/files/agent.msi" << true << QString() << 1;
        // The downloader follows a redirect itself: its next request is looked up again.
        QTest::newRow("redirected within the name") << "/files/relative.msi" << true << QString() << 2;
        QTest::newRow("redirected to a name outside the table")
            << "/files/away.msi" << false << "Host outside.sim.example not found" << 1;
    }

    void download()
    {
        QFETCH(QString, path);
        QFETCH(bool, ok);
        QFETCH(QString, error);
        QFETCH(int, requests);
        const QString local = m_files.filePath(QStringLiteral("agent.msi"));
        QFile::remove(local);
        const ResolverNames names;

        O1FileDownloader downloader(urlAt(kServerName, path), local, nullptr);
        QVERIFY(downloader.initialize());
        QSignalSpy finished(&downloader, &O1FileDownloader::taskFinished);
        QSignalSpy failed(&downloader, &O1FileDownloader::downloadFailed);
        QVERIFY(downloader.startDownload());
        QVERIFY(finished.wait(60000));
        QCOMPARE(failed.isEmpty(), ok);
        if (ok) {
            QFile file(local);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), QByteArray("installer bytes"));
        } else {
            QVERIFY2(failed.first().at(2).toString().contains(error), qPrintable(failed.first().at(2).toString()));
        }
        QCOMPARE(requestsSeen(), requests);
        QCOMPARE(names.asked(), QString());
    }

    void crashReport_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("sent");

        QTest::newRow("to a name of the table") << kServerName << true;
        QTest::newRow("to a name outside the table") << "outside.sim.example" << false;
    }

    // The crash report's exchange blocks its caller; the server answers on this thread.
    void crashReport()
    {
        QFETCH(QString, host);
        QFETCH(bool, sent);
        const QString dump = m_files.filePath(QStringLiteral("crash.dmp"));
        QFile file(dump);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("MDMP") == 4);
        file.close();
        const ResolverNames names;

        std::atomic<int> result{-1};
        std::atomic<int> status{-1};
        const QUrl url(urlAt(host, QStringLiteral("/api/1742/minidump/")));
        std::unique_ptr<QThread> exchange(QThread::create([&] {
            int answered = 0;
            result = vplat::CrashReportTransport::sendMultipart(url, {}, QStringLiteral("upload_file_minidump"), dump,
                                                                60000, &answered)
                         ? 1
                         : 0;
            status = answered;
        }));
        exchange->start();
        const bool ended = QTest::qWaitFor([&] { return exchange->isFinished(); }, 90000);
        exchange->wait();
        QVERIFY(ended);
        QCOMPARE(result.load(), sent ? 1 : 0);
        QCOMPARE(status.load(), sent ? 200 : 0);
        QCOMPARE(requestsSeen(), sent ? 1 : 0);
        QCOMPARE(names.asked(), QString());
    }
};

VELMORA_TEST(TstMachineDns, "machinedns")
#include "tst_machinedns.moc"
