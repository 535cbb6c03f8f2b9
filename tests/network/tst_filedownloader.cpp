/*
 * Runs O1FileDownloader against a local TLS control server and checks its signals, the file it
 * writes and the number of requests it makes. initTestCase installs a simulated host, starts the
 * server and scripts its replies by path; the table in downloads_data then drives downloads(),
 * which runs each case on a thread of its own. Two further tests call the downloader directly on
 * the test's thread.
 */
#include "temporarysimhost.h"
#include "testregistry.h"
#include "trustedcontrolserver.h"

#include "devcontrolserver.h"
#include "logcapture.h"
#include "queuedsignalspy.h"
#include "o1filedownloader.h"
#include "vplat/host.h"
#include "vplat/errors.h"
#include "vplat/hostconfig.h"
#include "vplat/journal.h"
#include "vplat/threadjoin.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonObject>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <memory>

using devcontrol::DevControlServer;

// The downloader against the local control server over real TLS, its CA trusted through
// the machine's root store.
class TstFileDownloader : public QObject {
    Q_OBJECT

    TemporaryHostDir m_root;
    // m_files receives the downloads, while m_control is the folder handed to the server, from
    // which it serves "bodyFile" replies.
    QTemporaryDir m_files;
    QTemporaryDir m_control;
    std::unique_ptr<DevControlServer> m_server;

    // A file that cannot be opened yields a marker text instead of an empty array, so a missing
    // file is not mistaken for an empty download.
    static QByteArray contents(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }

    // A path with a leading slash replaces the base URL's path and keeps its scheme, host and
    // port.
    QUrl url(const QString &pathAndQuery) const { return m_server->baseUrl().resolved(QUrl(pathAndQuery)); }

    // Counts the GET entries of the whole journal. The journal is not cleared between rows, so
    // callers compare the count before and after a download.
    qsizetype downloadRequests() const
    {
        qsizetype count = 0;
        const QList<QJsonObject> journal = m_server->journal();
        for (const QJsonObject &entry : journal)
            count += entry.value(QStringLiteral("method")).toString() == QLatin1String("GET") ? 1 : 0;
        return count;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_root.isValid() && m_files.isValid() && m_control.isValid());
        vplat::HostConfig config;
        config.mode = vplat::HostMode::Simulated;
        config.hostRoot = m_root.path();
        m_root.addHostRoot(config.hostRoot);
        // Installed before the server is started and any downloader exists, so that both work with
        // the temporary host root.
        vplat::Host::install(config);
        QFile big(m_control.filePath(QStringLiteral("big.bin")));
        QVERIFY(big.open(QIODevice::WriteOnly) && big.write(QByteArray(256 * 1024, 'x')) == 256 * 1024);
        // Closed so that the buffered bytes are on disk before the server reads the file.
        big.close();
        QString error;
        m_server = startTrustedControlServer(m_control.path(), &error);
        QVERIFY2(m_server, qPrintable(error));

        m_server->setReply(QStringLiteral("/files/agent.msi"), QJsonObject{{"rawBody", "installer bytes"}});
        // The two redirects cover both forms of Location: here an absolute URL, with {BASE}
        // replaced by the server's address, and below a path that must be resolved against the
        // request's URL. Their "redirect page" bodies must not end up in the local file.
        m_server->setReply(QStringLiteral("/files/moved.msi"),
                           QJsonObject{{"httpStatus", 302}, {"rawBody", "redirect page"},
                                       {"headers", QJsonObject{{"Location", "{BASE}files/agent.msi"}}}});
        m_server->setReply(QStringLiteral("/files/relative.msi"),
                           QJsonObject{{"httpStatus", 301}, {"rawBody", "redirect page"},
                                       {"headers", QJsonObject{{"Location", "/files/agent.msi"}}}});
        m_server->setReply(QStringLiteral("/files/loop.msi"),
                           QJsonObject{{"httpStatus", 302}, {"headers", QJsonObject{{"Location", "/files/loop.msi"}}}});
        m_server->setReply(QStringLiteral("/files/big.bin"), QJsonObject{{"bodyFile", "big.bin"}});
    }

    void cleanupTestCase() { m_server.reset(); }

    void downloads_data()
    {
        QTest::addColumn<QString>("path");         // path and query on the server
        QTest::addColumn<QString>("localName");    // "@" + absolute path, else in the temporary folder
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("error");        // expected in the failure text
        QTest::addColumn<QByteArray>("contents");  // of the local file after success
        // GET requests that reach the server, redirects included: 0 means that the download failed
        // before anything was sent.
        QTest::addColumn<int>("requests");

        QTest::newRow("200") << "/files/agent.msi" << "a.msi" << true << QString() << QByteArray("installer bytes")
                             << 1;
        QTest::newRow("302 then 200") << "/files/moved.msi" << "b.msi" << true << QString()
                                      << QByteArray("installer bytes") << 2;
        QTest::newRow("301 relative") << "/files/relative.msi" << "c.msi" << true << QString()
                                      << QByteArray("installer bytes") << 2;
        QTest::newRow("large file") << "/files/big.bin" << "big.bin" << true << QString()
                                    << QByteArray(256 * 1024, 'x') << 1;
        QTest::newRow("404") << "/files/missing.msi?sig=s3cr3t" << "d.msi" << false << "Not Found" << QByteArray() << 1;
        // The path ends in a slash, so its file name is empty and the downloader refuses it
        // without a request. The expected text is the failed condition itself.
        QTest::newRow("no file name") << "/files/" << "e.msi" << false
                                      << "QFileInfo(m_url.path()).fileName().isEmpty()" << QByteArray() << 0;
        // The folder does not exist, so opening the local file fails, and this happens before the
        // request: the server sees nothing.
        QTest::newRow("unwritable path") << "/files/agent.msi" << "@/nonexistent-folder/x.msi" << false
                                         << "No such file or directory" << QByteArray() << 0;
        // /dev/full can be opened but fails each write with "no space left", so here the error
        // appears after the request was made.
        QTest::newRow("disk full") << "/files/big.bin" << "@/dev/full" << false << "No space left on device"
                                   << QByteArray() << 1;
        // The first request plus one for each redirect followed; the redirect after that ends the
        // download.
        QTest::newRow("redirect loop") << "/files/loop.msi" << "f.msi" << false << "Too many redirects"
                                       << QByteArray() << O1FileDownloader::MaxRedirects + 1;
    }

    // Run as the upgrade and invoke-script users run it: on a thread of its own that ends
    // on taskFinished(), whatever the outcome.
    void downloads()
    {
        QFETCH(QString, path);
        QFETCH(QString, localName);
        QFETCH(bool, ok);
        QFETCH(QString, error);
        QFETCH(QByteArray, contents);
        QFETCH(int, requests);

        const qsizetype before = downloadRequests();
        // "@/dev/full" becomes "/dev/full", whereas "a.msi" becomes a file in m_files.
        const QString local = localName.startsWith(QLatin1Char('@')) ? localName.mid(1) : m_files.filePath(localName);
        LogCapture log;
        QThread thread;
        // Created without a parent, because an object with a parent cannot be moved to another
        // thread.
        auto *downloader = new O1FileDownloader(url(path).toString(), local, nullptr);
        downloader->moveToThread(&thread);
        // With the downloader as context the lambda runs on the new thread, and the direct call
        // keeps onStartDownload there too.
        connect(&thread, &QThread::started, downloader, [downloader] {
            QMetaObject::invokeMethod(downloader, "onStartDownload", Qt::DirectConnection);
        });
        // The QThread object belongs to the test's thread, so this connection is queued: the
        // thread ends only if the test keeps processing events, as the QTRY macro below does.
        connect(downloader, &O1FileDownloader::taskFinished, &thread, &QThread::quit);
        // finished() is emitted by the ending thread, which still carries out deferred deletions
        // afterwards, so the downloader is deleted on its own thread.
        connect(&thread, &QThread::finished, downloader, &QObject::deleteLater);
        // Each emitted on the downloader's thread.
        QueuedSignalSpy downloaded(downloader, &O1FileDownloader::fileDownloaded);
        QueuedSignalSpy failed(downloader, &O1FileDownloader::downloadFailed);
        QueuedSignalSpy finished(downloader, &O1FileDownloader::taskFinished);
        QueuedSignalSpy threadDone(&thread, &QThread::finished);
        vplat::traceThreadEnd(&thread);
        thread.start();
        // The thread ends on every path, a failed check included.
        const auto stop = qScopeGuard([&thread] {
            // Runs before the QThread is destroyed, as the guard was declared later; destroying a
            // running QThread aborts the process. After a normal end both calls do nothing.
            thread.quit();
            thread.wait(10000);
        });
        // A generous bound: the first download of a process reads the system's authorities
        // first, many seconds in a sanitizer build on a loaded machine.
        QTRY_COMPARE_WITH_TIMEOUT(threadDone.size(), 1, 60000);
        QVERIFY(vplat::joinThread(&thread, QDeadlineTimer(5000)));

        // Every row ends with exactly one taskFinished() and exactly one of the other two signals.
        QCOMPARE(finished.size(), 1);
        QCOMPARE(downloaded.size(), ok ? 1 : 0);
        QCOMPARE(failed.size(), ok ? 0 : 1);
        if (ok) {
            QCOMPARE(downloaded.first().first().toString(), local);
            // Qualified because the local variable contents hides the member function.
            QCOMPARE(TstFileDownloader::contents(local), contents);
        } else {
            // The arguments of downloadFailed used here are the local path at index 1 and the
            // error text at index 2.
            const QString text = failed.first().at(2).toString();
            QVERIFY2(text.contains(error), qPrintable(text));
            QCOMPARE(failed.first().at(1).toString(), local);
            QVERIFY(!text.contains(QStringLiteral("s3cr3t")));
        }
        QCOMPARE(downloadRequests() - before, qsizetype(requests));
        for (const LogCapture::Line &line : log.lines())
            QVERIFY2(!line.text.contains(QStringLiteral("s3cr3t")), qPrintable(line.text));
    }

    void startBeforeInitialize()
    {
        O1FileDownloader downloader(url(QStringLiteral("/files/agent.msi")).toString(),
                                    m_files.filePath(QStringLiteral("g.msi")), nullptr);
        QSignalSpy failed(&downloader, &O1FileDownloader::downloadFailed);
        QSignalSpy finished(&downloader, &O1FileDownloader::taskFinished);
        LogCapture log;
        // Without initialize() the call returns false and logs, but emits no signal, so a caller
        // waiting for taskFinished() would wait in vain.
        QVERIFY(!downloader.startDownload());
        QCOMPARE(failed.size(), 0);
        QCOMPARE(finished.size(), 0);
        QVERIFY(log.contains(QStringLiteral("Call initialize first")));
    }

    // The user that is already on a thread of its own calls initialize and startDownload.
    void directUse()
    {
        const QString local = m_files.filePath(QStringLiteral("h.msi"));
        O1FileDownloader downloader(url(QStringLiteral("/files/moved.msi")).toString(), local, nullptr);
        QSignalSpy downloaded(&downloader, &O1FileDownloader::fileDownloaded);
        QSignalSpy finished(&downloader, &O1FileDownloader::taskFinished);
        QVERIFY(downloader.initialize());
        QVERIFY(downloader.startDownload());
        // The downloader lives on this thread and needs its event loop, which wait() runs; plain
        // QSignalSpy objects are enough here.
        QVERIFY(finished.wait(60000));
        QCOMPARE(downloaded.size(), 1);
        QCOMPARE(contents(local), QByteArray("installer bytes"));
    }
};

VELMORA_TEST(TstFileDownloader, "filedownloader")
#include "tst_filedownloader.moc"
