/*
 * Checks three upload paths: the multipart log upload, the crash-report request with its
 * attachments, and the minidump upload that really goes over a connection to a local control
 * server. The first two are judged by the request and body they form in memory, the third mostly
 * by what the server's journal recorded. One module, one server and one host configuration serve
 * the whole class and are built in an order the later steps rely on, while identity, journal and
 * canned replies are reset before each data row. Size limits are probed at the last accepted byte
 * and the first refused one.
 */
#include "logcapture.h"
#include "modulefixture.h"
#include "simnetwork.h"
#include "testfiles.h"
#include "testregistry.h"
#include "trustedcontrolserver.h"
#include "uploadfixture.h"

#include "common/commonfuncs.h"
#include "gzipcompressor.h"
#include "o1localsecrets.h"
#include "o1log.h"
#include "uploadfile/o1fileuploader.h"
#include "uploadfile/o1hockeyappcrashrequestcreator.h"
#include "uploadfile/o1sentrycrashuploader.h"
#include "util/o1path.h"

#include "vplat/host.h"
#include "vplat/hostconfig.h"

#include <QDir>
#include <QNetworkRequest>
#include <QProcess>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <atomic>
#include <memory>

using namespace uploadtest;

namespace {

// Must equal the host name and domain given to the simulated machine in initTestCase(), joined by
// a dot; the expected uuid and userID values are built on it.
const QString kFqdn = QStringLiteral("vm01.corp.example");
// The simulated network card gets this address, and it is expected back as device_uuid in both
// crash uploads and as the CrashReporter Key.
const QString kMac = QStringLiteral("52:54:00:AB:CD:EF");
// Handed to the crash-report creator as its clock, so that the Date line can be compared byte by
// byte: "Date: Mon Mar 9 2026  14:05:06".
const QDateTime kNow(QDate(2026, 3, 9), QTime(14, 5, 6));

// Builds one plain form part without the boundary line, which the caller puts in front. The value
// ends in one CRLF; crashReportGolden() adds a second, because the crash report leaves an empty
// line between its parts where the log upload has none.
QByteArray field(const char *name, const QByteArray &value)
{
    return QByteArray("Content-Disposition: form-data; name=\"") + name + "\"\r\n\r\n" + value + "\r\n";
}

}  // namespace

// The log-upload, crash-report and minidump requests as the module's children read the
// machine's identity, over real files, real zlib and, for the minidump, the local
// control server as the crash-report service.
class TstUploadRequests : public QObject {
    Q_OBJECT

    std::unique_ptr<ModuleHost> m_moduleHost;
    // Built last, when the host configuration and the log are in place, and dropped first, while
    // the log still exists.
    std::unique_ptr<TestModule> m_module;
    // Served by the thread that runs the tests, so it answers only while that thread turns its
    // event loop.
    std::unique_ptr<devcontrol::DevControlServer> m_server;
    // The log folder of the simulated machine. The crash-report creator looks for crash logs here,
    // so a file left behind by one test can change the body another one expects.
    QString m_folder;

    QString path(const QString &name) const { return m_folder + QLatin1Char('/') + name; }

    // The registration key is set in both places that hold it, the shared text and the module
    // itself, so that they cannot disagree within a test.
    void setIdentity(const QString &key, const QString &email, const QString &vmName, bool multiUser)
    {
        m_module->setSharedText(m_module->m_vmRegKey, key);
        m_module->setRegistrationKey(key);
        m_module->setSharedText(m_module->m_adminEmail, email);
        m_module->setSharedText(m_module->m_vmName, vmName);
        m_module->m_multiUserHost = multiUser;
    }

    // The minidump upload blocks its caller for the whole exchange, so it runs where the
    // controller runs it, off the thread that serves the control server here. The exchange
    // ends by its own time limit, so the thread is always waited for: it refers to this
    // frame.
    bool uploadAppCrash(O1SentryCrashUploader &uploader, const QString &dump)
    {
        // -1 means no result yet and counts as a failure. The worker writes the value and this
        // thread reads it after wait(), when the worker can no longer change it.
        std::atomic<int> result{-1};
        std::unique_ptr<QThread> thread(QThread::create([&] { result = uploader.uploadAppCrash(dump) ? 1 : 0; }));
        thread->start();
        // The wait turns the event loop, which lets the control server answer; a plain wait() here
        // would block the server and the upload would get no reply. 120000 ms is the 30 s exchange
        // limit times the time scale of 4. An upload that ends later is reported as failed,
        // whatever its result.
        const bool ended = QTest::qWaitFor([&] { return thread->isFinished(); }, 120000);
        thread->wait();
        return ended && result == 1;
    }

    // Selects by the start of the path, because the recorded path goes on with the query that
    // holds the key. The journal is read anew on each call, so take the count after the upload has
    // ended; entries of earlier rows were cleared by init().
    QList<QJsonObject> minidumpPosts() const
    {
        QList<QJsonObject> found;
        for (const QJsonObject &entry : m_server->journal()) {
            if (entry.value(QStringLiteral("path")).toString().startsWith(QLatin1String("/api/1742/minidump/")))
                found.append(entry);
        }
        return found;
    }

private Q_SLOTS:
    // The order matters: the simulated host comes first, the server must run before its port can
    // go into the configuration, and the module is created last so that whatever it reads while
    // being built is already set.
    void initTestCase()
    {
        m_moduleHost = std::make_unique<ModuleHost>();
        QVERIFY(m_moduleHost->isValid());
        QVERIFY(m_moduleHost->host().machine().setHostName(QStringLiteral("vm01"), QStringLiteral("corp.example")));
        QVERIFY(m_moduleHost->host().apply(
            {{QStringLiteral("network"),
              QJsonObject{{QStringLiteral("interfaces"), QJsonArray{simulatedNetworkCard(kMac)}}}}}));
        m_server = startTrustedControlServer();
        QVERIFY(m_server);
        // Starts from the configuration in force, so that just the three hosts and the time scale
        // differ from what the simulated host set up.
        vplat::HostConfig config = vplat::Host::instance().config();
        // One server plays the minidump service, the crash-report service and the control host;
        // the tests tell them apart by path.
        config.minidumpHost = QStringLiteral("127.0.0.1:%1").arg(m_server->port());
        config.crashReportHost = config.minidumpHost;
        config.controlHost = config.minidumpHost;
        // The minidump exchange may take 30 s; the control server here journals a 20 MiB
        // upload part by part in this process, which on a loaded sanitizer build alone can
        // take that long, so the exchange gets four times its time.
        config.timeScale = 4.0;
        vplat::Host::install(config);
        m_folder = O1Path::instance()->getLogPath();
        O1Log::instance()->getLogHandler()->init(m_folder, QStringLiteral("Velmora.log"),
                                                 O1Path::instance()->getCrashDumpPath(), 0, true);
        m_module = std::make_unique<TestModule>();
    }

    void cleanupTestCase()
    {
        // The module goes before the log singleton, so that anything it logs while being torn down
        // still has a log to go to.
        m_module.reset();
        delete O1Log::instance();
    }

    // Runs before each data row and not just before each test function. Without it a canned 503, a
    // changed VM name or an old journal entry would reach the next row.
    void init()
    {
        setIdentity(QStringLiteral("reg-key-1"), QStringLiteral("admin@example.com"), QStringLiteral("vm-7"), false);
        m_server->clearJournal();
        m_server->clearReplies();
    }

    // The log URL is compared whole. For the minidump path() leaves out the query with the key,
    // and for the crash report host() leaves out the port, so the port the server happened to get
    // does not matter there.
    void urls()
    {
        const QString host = vplat::Host::instance().config().controlHost;
        QCOMPARE(O1FileUploader(m_module.get()).getUploadUrl(), QUrl("https://" + host + "/uploadlogs"));
        QCOMPARE(O1SentryCrashUploader(m_module.get()).getUploadUrl().path(), QStringLiteral("/api/1742/minidump/"));
        QCOMPARE(O1HockeyAppCrashRequestCreator(m_module.get()).getUploadUrl().host(), QStringLiteral("127.0.0.1"));
    }

    // The limit is 64 MiB inclusive: 64 * 1024 * 1024 = 67108864. Two result columns are needed
    // because a refused file has two fates: one byte too many deletes it, while an empty file is
    // refused but stays.
    void logRequestSizes_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("formed");
        QTest::addColumn<bool>("kept");
        QTest::newRow("67108864 bytes are sent") << qint64(67108864) << true << true;
        QTest::newRow("67108865 bytes are deleted") << qint64(67108865) << false << false;
        QTest::newRow("0 bytes are kept") << qint64(0) << false << true;
        QTest::newRow("1 byte is sent") << qint64(1) << true << true;
    }

    void logRequestSizes()
    {
        QFETCH(qint64, size);
        QFETCH(bool, formed);
        QFETCH(bool, kept);
        const QString file = path(QStringLiteral("2026-01-5_10-00-00.log"));
        QVERIFY(makeFile(file, QStringLiteral("r"), size));
        O1FileUploader uploader(m_module.get());
        QNetworkRequest request;
        QByteArray body;
        QCOMPARE(uploader.formUploadRequest(request, body, file), formed);
        QCOMPARE(QFile::exists(file), kept);
        if (formed) {
            const auto parts = multipart(body, "##UPLOADLOG##");
            // Five parts are right for a single-user host, which init() has set. The file is then
            // the fourth, hence index 3; on a multi-user host that index would be isRdPool.
            QCOMPARE(parts.size(), 5);
            bool ok = false;
            QCOMPARE(gunzip(parts.at(3).second, &ok), contentFor(QStringLiteral("r"), size));
            QVERIFY(ok);
            // The length is that of the finished body with its compressed file, not the size of
            // the log on disk.
            QCOMPARE(request.header(QNetworkRequest::ContentLengthHeader).toLongLong(), qint64(body.size()));
        }
        // Forming a request does not delete the file, so the test has to. For the oversized row it
        // is already gone and the call does nothing.
        QFile::remove(file);
    }

    // A multi-user host adds isRdPool between AgentType and logFile. An empty key or e-mail does
    // not drop its part: the part is still sent, with an empty value.
    void logRequestParts_data()
    {
        QTest::addColumn<bool>("multiUser");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("email");
        QTest::addColumn<QStringList>("names");
        const QStringList single{"registrationKey", "isTemplate", "AgentType", "logFile", "email"};
        QTest::newRow("single-user, five parts") << false << "reg-key-1"
                                                 << "admin@example.com" << single;
        QTest::newRow("multi-user, six parts")
            << true << "reg-key-1"
            << "admin@example.com"
            << QStringList{"registrationKey", "isTemplate", "AgentType", "isRdPool", "logFile", "email"};
        QTest::newRow("empty key and e-mail") << false << ""
                                              << "" << single;
    }

    void logRequestParts()
    {
        QFETCH(bool, multiUser);
        QFETCH(QString, key);
        QFETCH(QString, email);
        QFETCH(QStringList, names);
        setIdentity(key, email, QStringLiteral("vm-7"), multiUser);
        const QString file = path(QStringLiteral("parts.log"));
        QVERIFY(makeFile(file, QStringLiteral("p"), 100));
        QNetworkRequest request;
        QByteArray body;
        QVERIFY(O1FileUploader(m_module.get()).formUploadRequest(request, body, file));
        QFile::remove(file);

        QStringList got;
        QMap<QString, QByteArray> values;
        for (const auto &part : multipart(body, "##UPLOADLOG##")) {
            // The first header line is cut at its quotes and the text between the first two is the
            // name: from form-data; name="logFile"; filename="parts.log.gzip" this takes logFile.
            const QString disposition = QString::fromUtf8(part.first.split('\r').first());
            const QString name = disposition.section(QLatin1Char('"'), 1, 1);
            got << name;
            values.insert(name, part.second);
        }
        // The list keeps order and repeats, which the map loses. It must be checked before the
        // values, since a missing part also reads as an empty value from the map and would pass in
        // the row with the empty key.
        QCOMPARE(got, names);
        QCOMPARE(values.value("registrationKey"), key.toUtf8());
        QCOMPARE(values.value("email"), email.toUtf8());
        QCOMPARE(values.value("AgentType"), QByteArray(multiUser ? "FARM" : "VDI"));
        QCOMPARE(values.value("isTemplate"), QByteArray("false"));
        if (multiUser)
            QCOMPARE(values.value("isRdPool"), QByteArray("true"));
    }

    // Pins the whole body byte by byte: boundaries, part order, line ends and headers. The content
    // mixes CRLF with a bare LF, so a text-mode conversion on reading would show up.
    void goldenLogBody()
    {
        const QString file = path(QStringLiteral("2024-01-5_10-00-00.log"));
        const QByteArray content = "first line\r\nsecond line\n";
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly) && out.write(content) == content.size());
        out.close();
        QNetworkRequest request;
        // formUploadRequest() appends to what the body already holds. The four bytes must
        // therefore survive at the front, and Content-Length counts them too.
        QByteArray body = "kept";
        QVERIFY(O1FileUploader(m_module.get()).formUploadRequest(request, body, file));
        QFile::remove(file);

        // A fresh compressor must give the same bytes as the one inside the uploader. The
        // comparison holds only while equal input gives equal output, so a time stamp in the gzip
        // header would break it.
        const QByteArray gz = GzipCompressor().gzipCompress(content);
        // The file name in the logFile part is the bare name with .gzip added, without its folder;
        // the crash report, in contrast, carries full paths.
        const QByteArray expected =
            "kept"
            "--##UPLOADLOG##\r\n"
            "Content-Disposition: form-data; name=\"registrationKey\"\r\n"
            "\r\n"
            "reg-key-1\r\n"
            "--##UPLOADLOG##\r\n"
            "Content-Disposition: form-data; name=\"isTemplate\"\r\n"
            "\r\n"
            "false\r\n"
            "--##UPLOADLOG##\r\n"
            "Content-Disposition: form-data; name=\"AgentType\"\r\n"
            "\r\n"
            "VDI\r\n"
            "--##UPLOADLOG##\r\n"
            "Content-Disposition: form-data; name=\"logFile\"; filename=\"2024-01-5_10-00-00.log.gzip\"\r\n"
            "Content-Type: content/unknown\r\n"
            "\r\n"
            + gz
            + "\r\n"
              "--##UPLOADLOG##\r\n"
              "Content-Disposition: form-data; name=\"email\"\r\n"
              "\r\n"
              "admin@example.com\r\n"
              "--##UPLOADLOG##--\r\n";
        QCOMPARE(body, expected);
        // Both sides of the comparison above come from the same compressor, so it would also
        // accept a stream nobody can unpack. Unpacking it is a check of its own.
        bool ok = false;
        QCOMPARE(gunzip(gz, &ok), content);
        QVERIFY(ok);
        QCOMPARE(request.header(QNetworkRequest::ContentTypeHeader).toByteArray(),
                 QByteArray("multipart/form-data; boundary=##UPLOADLOG##"));
        QCOMPARE(request.header(QNetworkRequest::UserAgentHeader).toByteArray(), QByteArray("Velmora Agent"));
        QCOMPARE(request.header(QNetworkRequest::ContentLengthHeader).toLongLong(), qint64(body.size()));
        QVERIFY(request.attribute(QNetworkRequest::HttpPipeliningAllowedAttribute).toBool());
    }

    // The repeated text shrinks to a small part of its length, while random bytes hardly compress
    // at all, so between them the rows cover output far shorter than the input and output about as
    // long.
    void gzipRoundTrip_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::newRow("1 byte") << QByteArray("x");
        QTest::newRow("text")
            << QByteArray("2026-01-05T10:00:00:000  (PID: 42) (TID: 7) (main.cpp:1) started\r\n").repeated(200);
        QByteArray random(4 * 1024 * 1024, Qt::Uninitialized);
        // A fixed seed gives the same bytes on each run, so that a failure can be repeated.
        QRandomGenerator generator(20260105);
        // fillRange() counts 32-bit words, not bytes: 4194304 / 4 = 1048576 words, which
        // overwrites the uninitialized buffer to its last byte.
        generator.fillRange(reinterpret_cast<quint32 *>(random.data()), random.size() / 4);
        QTest::newRow("4 MiB random") << random;
    }

    // Unpacks the output twice, with the test's own helper and with the system's gzip program, so
    // that an error shared by compressor and helper does not pass unseen.
    void gzipRoundTrip()
    {
        QFETCH(QByteArray, input);
        const QByteArray gz = GzipCompressor().gzipCompress(input);
        // These two bytes open a gzip stream; a bare zlib or deflate stream would unpack with some
        // readers but fail here.
        QVERIFY(gz.startsWith("\x1f\x8b"));
        bool ok = false;
        QCOMPARE(gunzip(gz, &ok), input);
        QVERIFY(ok);

        QProcess gzip;
        gzip.start(QStringLiteral("gzip"), {QStringLiteral("-dc")});
        QVERIFY(gzip.waitForStarted(10000));
        gzip.write(gz);
        // gzip reads to the end of its input, so without this it would keep waiting and
        // waitForFinished() would run out. That call also feeds the input and collects the output,
        // which keeps 4 MiB from blocking in the pipes.
        gzip.closeWriteChannel();
        QVERIFY(gzip.waitForFinished(30000));
        QCOMPARE(gzip.exitCode(), 0);
        QCOMPARE(gzip.readAllStandardOutput(), input);
    }

    // One compressor serves one input: a second input finds the stream ended and yields
    // nothing, which its caller takes for a failure, while the first output stays whole.
    void compressionYieldsNothing()
    {
        GzipCompressor compressor;
        const QByteArray first = compressor.gzipCompress("first log\n");
        bool ok = false;
        QCOMPARE(gunzip(first, &ok), QByteArray("first log\n"));
        QVERIFY(ok);
        QVERIFY(compressor.gzipCompress("second log\n").isEmpty());
        // This asks the stream that has already ended, so it says nothing about a fresh compressor
        // given empty input.
        QVERIFY(compressor.gzipCompress(QByteArray()).isEmpty());
    }

    // The minidump limit is 20 MiB inclusive, 20 * 1024 * 1024 = 20971520, well below the 64 MiB
    // of the other two requests.
    void minidumpSizes_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("sent");
        QTest::newRow("20971520 bytes are sent") << qint64(20971520) << true;
        QTest::newRow("20971521 bytes are deleted") << qint64(20971521) << false;
    }

    // The dump is gone in both rows, once because it was accepted and once because it was too
    // large, so only the journal tells the two apart.
    void minidumpSizes()
    {
        QFETCH(qint64, size);
        QFETCH(bool, sent);
        const QString dump = O1Path::instance()->getCrashDumpPath() + QStringLiteral("/big.dmp");
        QVERIFY(makeFile(dump, QStringLiteral("MDMP"), size));
        O1SentryCrashUploader uploader(m_module.get());
        QCOMPARE(uploadAppCrash(uploader, dump), sent);
        QVERIFY(!QFile::exists(dump));
        QCOMPARE(minidumpPosts().size(), sent ? 1 : 0);
        if (sent)
            QCOMPARE(partNamed(minidumpPosts().first(), "upload_file_minidump").value("size").toInteger(), size);
    }

    // httpStatus is the code expected in the log line; a connection closed without an answer is
    // logged as 0. An empty reply object leaves the server at its default answer, 200.
    void minidumpOutcome_data()
    {
        QTest::addColumn<QJsonObject>("reply");
        QTest::addColumn<int>("httpStatus");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("success deletes") << QJsonObject{} << 200 << true;
        QTest::newRow("failure keeps") << QJsonObject{{"httpStatus", 503}} << 503 << false;
        QTest::newRow("no answer keeps") << QJsonObject{{"drop", true}} << 0 << false;
        // The exchange may take 30 s (scaled), far beyond 400 ms.
        QTest::newRow("a slow answer counts") << QJsonObject{{"delayMs", 400}} << 200 << true;
    }

    void minidumpOutcome()
    {
        QFETCH(QJsonObject, reply);
        QFETCH(int, httpStatus);
        QFETCH(bool, accepted);
        m_server->setReply(QStringLiteral("/api/1742/minidump/"), reply);
        const QString dump = O1Path::instance()->getCrashDumpPath() + QStringLiteral("/1a2b.dmp");
        QVERIFY(makeFile(dump, QStringLiteral("MDMP"), 4096));
        O1SentryCrashUploader uploader(m_module.get());
        // Has to be in place before the upload starts, since the line with the response code is
        // written while it runs.
        LogCapture log;
        QCOMPARE(uploadAppCrash(uploader, dump), accepted);
        // Only an accepted dump is deleted; after a 503 or a lost connection it stays on disk.
        QCOMPARE(QFile::exists(dump), !accepted);
        QVERIFY(log.contains(QStringLiteral("with response code:  %1").arg(httpStatus)));
        // The service key travels in the query only, never in a log line.
        QVERIFY(!log.allText().contains(QStringLiteral("sentry_key")));

        // A connection closed without an answer is tried again by the network stack.
        if (reply.value("drop").toBool())
            QVERIFY(!minidumpPosts().isEmpty());
        else
            QCOMPARE(minidumpPosts().size(), 1);
        // A dropped connection may leave several entries, one for each try; the first is enough to
        // check the parts.
        const QJsonObject post = minidumpPosts().first();
        QVERIFY(post.value("path").toString().contains(QLatin1String("?sentry_key=")));
        QStringList names;
        for (const QJsonObject &part : partsOf(post))
            names << part.value("name").toString();
        QCOMPARE(names, (QStringList{"sentry[tags][email]", "sentry[tags][uuid]", "sentry[tags][device_uuid]",
                                     "sentry[release]", "package", "sentry[environment]", "upload_file_minidump"}));
        QCOMPARE(bytesOf(partNamed(post, "sentry[tags][email]")), QByteArray("admin@example.com"));
        QCOMPARE(bytesOf(partNamed(post, "sentry[tags][uuid]")), kFqdn.toUtf8());
        QCOMPARE(bytesOf(partNamed(post, "sentry[tags][device_uuid]")), kMac.toUtf8());
        // The full version, where the crash report's Version line carries just its last number,
        // 2298.
        QCOMPARE(bytesOf(partNamed(post, "sentry[release]")), QByteArray("3.8.1.2298"));
        QCOMPARE(bytesOf(partNamed(post, "package")), getCrashReportAppId().toUtf8());
        QCOMPARE(bytesOf(partNamed(post, "sentry[environment]")), QByteArray("production"));
        const QJsonObject file = partNamed(post, "upload_file_minidump");
        QCOMPARE(file.value("filename").toString(), QStringLiteral("1a2b.dmp"));
        QCOMPARE(bytesOf(file), contentFor(QStringLiteral("MDMP"), 4096));
        // Needed for the rows that keep the dump, so that it does not lie in the folder for later
        // tests.
        QFile::remove(dump);
    }

    // A crash service key that the secrets file holds and does not give (here not a single
    // text) sends nothing under the built-in key: the dump stays, and goes once it reads.
    void minidumpWaitsForItsKey()
    {
        QTemporaryDir secrets;
        QVERIFY(secrets.isValid());
        o1works::O1LocalSecrets::setDefaultFolder(secrets.path());
        // Restores the default folder even when a failed check returns early. Being declared after
        // the temporary folder, it runs before that folder is removed.
        const auto restore = qScopeGuard([] { o1works::O1LocalSecrets::setDefaultFolder(QString()); });
        const QString ini = secrets.filePath(o1works::O1LocalSecrets::fileName());
        // Without quotes the comma makes the value a list of two and not one text, so no key can
        // be read; the second version of the file puts it in quotes.
        QVERIFY(writeFile(ini, "[crashreport]\nuploadKey=ffeeddcc,bbaa9988\n"));
        const QString dump = O1Path::instance()->getCrashDumpPath() + QStringLiteral("/3c4d.dmp");
        QVERIFY(makeFile(dump, QStringLiteral("MDMP"), 4096));
        O1SentryCrashUploader uploader(m_module.get());
        QVERIFY(!uploadAppCrash(uploader, dump));
        QVERIFY(QFile::exists(dump));
        QVERIFY(minidumpPosts().isEmpty());

        QVERIFY(writeFile(ini, "[crashreport]\nuploadKey=\"ffeeddcc,bbaa9988\"\n"));
        // The same uploader tries again, so a key or a failure remembered from the first try would
        // show here.
        QVERIFY(uploadAppCrash(uploader, dump));
        QVERIFY(!QFile::exists(dump));
        QCOMPARE(minidumpPosts().size(), 1);
        // The check stops before the comma and so leaves open how the rest of the key is written
        // in the query.
        QVERIFY(minidumpPosts().first().value("path").toString().contains(QLatin1String("?sentry_key=ffeeddcc")));
    }

    void crashReportSizes_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("formed");
        QTest::newRow("67108864 bytes get a request") << qint64(67108864) << true;
        QTest::newRow("67108865 bytes are deleted") << qint64(67108865) << false;
    }

    // Forming the request keeps the dump and only an oversized one is deleted, so a single column
    // gives both the result and whether the file remains.
    void crashReportSizes()
    {
        QFETCH(qint64, size);
        QFETCH(bool, formed);
        const QString dump = O1Path::instance()->getCrashDumpPath() + QStringLiteral("/report.dmp");
        QVERIFY(makeFile(dump, QStringLiteral("MDMP"), size));
        QNetworkRequest request;
        QByteArray body;
        QCOMPARE(O1HockeyAppCrashRequestCreator(m_module.get()).formUploadRequest(request, body, dump), formed);
        QCOMPARE(QFile::exists(dump), formed);
        // The dump goes in uncompressed, and another part has to follow it after an empty line.
        if (formed)
            QVERIFY(body.contains(contentFor(QStringLiteral("MDMP"), size) + "\r\n\r\n--##UPLOADLOG##\r\n"));
        QFile::remove(dump);
    }

    // The VM name is added to the user ID only when it differs from the full computer name: "vm-7"
    // is appended after " VM Name:", while a name equal to vm01.corp.example adds nothing.
    void crashReportGolden_data()
    {
        QTest::addColumn<QString>("vmName");
        QTest::addColumn<QByteArray>("userId");
        QTest::addColumn<bool>("withCrashLog");
        QTest::newRow("VM name differs, with a crash log")
            << "vm-7" << QByteArray("uuid:vm01.corp.example VM Name:vm-7") << true;
        QTest::newRow("VM name is the computer name, no crash log")
            << kFqdn << QByteArray("uuid:vm01.corp.example") << false;
    }

    void crashReportGolden()
    {
        QFETCH(QString, vmName);
        QFETCH(QByteArray, userId);
        QFETCH(bool, withCrashLog);
        setIdentity(QStringLiteral("reg-key-1"), QStringLiteral("admin@example.com"), vmName, false);
        // The creator is given the dump path alone and finds this file in the log folder by
        // itself.
        const QString crashLog = path(QStringLiteral("1700000000000.crash.log"));
        const QByteArray crashText = "last words\r\nof the crashed run";
        // The file object lives only in this block, so the text is flushed and closed before the
        // creator reads it.
        if (withCrashLog) {
            QFile file(crashLog);
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write(crashText) == crashText.size());
        }
        const QString dump = O1Path::instance()->getCrashDumpPath() + QStringLiteral("/golden.dmp");
        // The length is given because the bytes hold zeros, which would end a plain C string after
        // 6 of the 12. The closing CRLF and two dashes look like the start of a boundary and must
        // still go in unchanged.
        const QByteArray dumpBytes("MDMP\x93\xa7\0\0\r\n--", 12);
        QFile file(dump);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(dumpBytes) == dumpBytes.size());
        file.close();

        O1HockeyAppCrashRequestCreator creator(m_module.get());
        creator.setClock([] { return kNow; });
        QNetworkRequest request;
        QByteArray body;
        QVERIFY(creator.formUploadRequest(request, body, dump));
        QFile::remove(crashLog);
        QFile::remove(dump);

        const QByteArray b = "--##UPLOADLOG##\r\n";
        QByteArray expected = b + field("contact", "admin@example.com") + "\r\n" + b + field("userID", userId) + "\r\n"
                              + b + field("device_uuid", kMac.toUtf8()) + "\r\n";
        // The same crash log is expected twice, as attachment1 and as description, both before the
        // dump although that is attachment0.
        if (withCrashLog) {
            for (const char *name : {"attachment1", "description"}) {
                expected += b + "Content-Disposition: form-data; name=\"" + name + "\"; filename=\"" + crashLog.toUtf8()
                            + "\"; Content-Type: text/plain\r\n"
                              "\r\n"
                            + crashText + "\r\n\r\n";
            }
        }
        expected += b + "Content-Disposition: form-data; name=\"attachment0\"; filename=\"" + dump.toUtf8()
                    + "\"; Content-Type: application/binary\r\n"
                      "\r\n"
                    + dumpBytes + "\r\n\r\n";
        // The OS line is fixed text, while the Manufacturer and Model values come from the machine
        // that runs the test, so they are computed here and not written out.
        expected += b
                    + "Content-Disposition: form-data; name=\"log\"; filename=\"log.fakestacktrace\"\r\n"
                      "\r\n"
                      "Package: "
                    + getCrashReportAppId().toUtf8()
                    + " \r\n"
                      "Version: 2298\r\n"
                      "OS: Windows \r\n"
                      "Manufacturer: "
                    + QSysInfo::currentCpuArchitecture().toUtf8() + "; " + QSysInfo::kernelType().toUtf8() + "; "
                    + QSysInfo::kernelVersion().toUtf8() + "\r\n" + "Model: " + QSysInfo::prettyProductName().toUtf8()
                    + "\r\n" + "Date: " + kNow.date().toString(Qt::TextDate).toUtf8() + "  "
                    + kNow.time().toString(Qt::TextDate).toUtf8() + "\r\n" + "CrashReporter Key: " + kMac.toUtf8()
                    + "\r\n"
                    + "\r\n"
                      "MinidumpContainer\r\n"
                      "--##UPLOADLOG##--\r\n";
        QCOMPARE(body, expected);
        QCOMPARE(request.header(QNetworkRequest::ContentTypeHeader).toByteArray(),
                 QByteArray("multipart/form-data; boundary=##UPLOADLOG##"));
        // Unlike the log upload, this request leaves the user agent unset.
        QVERIFY(!request.header(QNetworkRequest::UserAgentHeader).isValid());
        QCOMPARE(request.header(QNetworkRequest::ContentLengthHeader).toLongLong(), qint64(body.size()));
    }
};

// The moc include after this line is needed because the Q_OBJECT class is defined in a .cpp file;
// without it the class would lack its meta object.
VELMORA_TEST(TstUploadRequests, "uploadrequests")
#include "tst_uploadrequests.moc"
