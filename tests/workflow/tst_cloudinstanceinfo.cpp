/*
 * Runs the AWS, Azure and GCP self-link collectors against a fake metadata server and checks the
 * links they build, the requests they send and the lines they log. init() gives each test a new
 * log capture and server and points all three metadata hosts at that server, so documents are set,
 * removed or held before a collector's thread starts. CollectorRun owns a collector and its thread
 * and relays the collector's signals to a ModuleSide object on the main thread, where spies count
 * them. A test typically waits for the thread to finish, then for the queued signals, and only
 * then compares links, requests and log.
 */
#include "resolverlog.h"
#include "temporarysimhost.h"
#include "testregistry.h"

#include "fakemetadataserver.h"
#include "metadatafixtures.h"
#include "logcapture.h"
#include "util/awsinstanceinfo.h"
#include "util/azureinstanceinfo.h"
#include "util/gcpinstanceinfo.h"
#include "vplat/host.h"
#include "vplat/hostconfig.h"
#include "vplat/timescale.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <memory>

using namespace metadatafixtures;

namespace {

// Upper bound in milliseconds for one wait. The QTRY macros go on as soon as their condition
// holds, so a large value costs time only when a test fails.
constexpr int kWait = 15000;

// The recorded identity document with one member replaced (or removed with a null value).
QByteArray awsDocumentWith(const QString &member, const QJsonValue &value)
{
    QJsonObject document = QJsonDocument::fromJson(fixture("aws/instance-identity-document.json")).object();
    // A default-constructed QJsonValue is null, which is how a row asks for removal:
    // ("instanceId", QJsonValue()) drops the member, while ("region", 42) puts a number where the
    // string was.
    if (value.isNull())
        document.remove(member);
    else
        document.insert(member, value);
    return QJsonDocument(document).toJson();
}

// Works in both directions, so a row decides alone whether a target exists. Null and empty differ
// here: QByteArray() removes the target, whereas a non-null body without bytes would be served as
// an empty document.
void serve(FakeMetadataServer &server, const QString &target, const QByteArray &body)
{
    // A null body stands for a document the service does not have.
    if (body.isNull())
        server.removeDocument(target);
    else
        server.setDocument(target, body);
}

// The requests of one collection may reach the server in any order, so expected and recorded
// targets are both sorted before they are compared. The list is taken by value, which leaves the
// caller's order alone.
QStringList sorted(QStringList list)
{
    list.sort();
    return list;
}

}  // namespace

// Stands in for the agent module: receives the collector's signals queued on the main
// thread, as the module's slots do, and raises the going-down signal.
class ModuleSide : public QObject {
    Q_OBJECT

Q_SIGNALS:
    // Emitted by the tests themselves through run.module, from the main thread.
    void agentGoingDown();
    // This signal and the two below are targets of signal-to-signal connections: the collector's
    // signal, delivered by the main event loop, emits the one here again.
    void taskFinished();
    void selfLinkAvailable(QString templateSelfLink);
    void selfLinkNotAvailable();
};

// A collector on a thread of its own, wired as the agent module wires it: the thread's
// started() starts the collection, taskFinished() quits the thread, agentGoingDown() stops
// the collection; the object outlives its thread until end().
template <typename Collector>
class CollectorRun {
public:
    explicit CollectorRun(void (Collector::*startSlot)()) : collector(new Collector)
    {
        // The collector has no parent, which moveToThread() requires. From here on its slots run
        // on the new thread: started() is emitted there, and a default connection picks direct or
        // queued delivery at the moment of emission.
        collector->moveToThread(&thread);
        QObject::connect(&thread, &QThread::started, collector, startSlot);
        // The QThread object itself belongs to the main thread, so a taskFinished() emitted on the
        // collector's thread becomes a queued quit(). A test has to keep processing events, as the
        // QTRY macros do, or the thread does not end.
        QObject::connect(collector, &Collector::taskFinished, &thread, &QThread::quit);
        // Crosses from the main thread to the collector's thread, so the stop is handled by that
        // thread's event loop and not in the middle of another slot.
        QObject::connect(&module, &ModuleSide::agentGoingDown, collector, &Collector::onStopTakingAction);
        QObject::connect(collector, &Collector::taskFinished, &module, &ModuleSide::taskFinished,
                         Qt::QueuedConnection);
    }
    // A test may have called end() already. The second call finds a finished thread and a null
    // pointer, so quit(), wait() and delete then do nothing.
    ~CollectorRun() { end(); }

    // Kept out of the constructor because a member of a class template is compiled only when it is
    // used: a collector type without these two signals still works as long as nobody calls this.
    // It has to be called before the thread starts, or an early link signal is missed.
    void relayLinks()
    {
        QObject::connect(collector, &Collector::selfLinkAvailable, &module, &ModuleSide::selfLinkAvailable,
                         Qt::QueuedConnection);
        QObject::connect(collector, &Collector::selfLinkNotAvailable, &module, &ModuleSide::selfLinkNotAvailable,
                         Qt::QueuedConnection);
    }

    // As the module's un-initialisation does: the thread first, then the collector.
    void end()
    {
        // quit() only asks the event loop to end, so wait() has to follow. The collector belongs
        // to that thread and may be deleted from here only once the thread no longer handles
        // events for it.
        thread.quit();
        thread.wait();
        delete collector;
        collector = nullptr;
    }

    // Declared before the spies because their initialisers take its address. The destructor body
    // ends the thread before any of these members is destroyed.
    ModuleSide module;
    QThread thread;
    Collector *collector;
    // The spies watch the module and not the collector, so they record on the main thread and can
    // be read there without a lock. Their counts move only while events are processed.
    QSignalSpy finished{&module, &ModuleSide::taskFinished};
    QSignalSpy available{&module, &ModuleSide::selfLinkAvailable};
    QSignalSpy notAvailable{&module, &ModuleSide::selfLinkNotAvailable};
};

// Qt Test runs init() and cleanup() around each data row, not just around each function, so every
// row below works with its own server, log and host configuration.
class TstCloudInstanceInfo : public QObject {
    Q_OBJECT

private:
    // Made before the server and read after the server is gone, so that lines logged while it
    // starts and stops are judged too.
    std::unique_ptr<LogCapture> m_log;
    // Rebuilt for each row: request counts such as the six in awsRepeatedStart() would be off if
    // requests of an earlier row were still recorded.
    std::unique_ptr<FakeMetadataServer> m_server;

    // Starts from the configuration installed at this moment and changes the three metadata hosts
    // alone, then installs the result for the whole process. It therefore has to come after any
    // other change of the host and before a collector is started.
    void pointHostsAt(const QString &host)
    {
        vplat::HostConfig config = vplat::Host::instance().config();
        config.metadataAws = host;
        config.metadataAzure = host;
        config.metadataGcp = host;
        vplat::Host::install(config);
    }

    // The complete set for all three clouds. Tests that need a gap call this first and then remove
    // or hold single targets.
    void serveRecordedDocuments()
    {
        m_server->setDocument(kAwsPartition, fixture("aws/partition"));
        m_server->setDocument(kAwsDocument, fixture("aws/instance-identity-document.json"));
        m_server->setDocument(kAwsNameTag, fixture("aws/name-tag"));
        m_server->setDocument(kAzureInstance, fixture("azure/instance.json"));
        m_server->setDocument(kGcpProject, fixture("gcp/project-id"));
        m_server->setDocument(kGcpName, fixture("gcp/name"));
        m_server->setDocument(kGcpZone, fixture("gcp/zone"));
    }

    // The link signal of a finished collection (AWS and GCP): exactly one of the two.
    template <typename Collector>
    static void checkLinkSignal(const CollectorRun<Collector> &run, const QString &templateLink)
    {
        // An empty link stands for "not available". Callers wait for the finished spy first:
        // queued signals from one thread to one receiver arrive in the order of emission, so a
        // link signal sent before taskFinished() has been counted by then. A failing comparison
        // returns from this helper alone; the calling test runs on but is recorded as failed.
        if (templateLink.isEmpty()) {
            QCOMPARE(run.available.count(), 0);
            QCOMPARE(run.notAvailable.count(), 1);
        } else {
            QCOMPARE(run.notAvailable.count(), 0);
            QCOMPARE(run.available.count(), 1);
            QCOMPARE(run.available.at(0).at(0).toString(), templateLink);
        }
    }

private Q_SLOTS:
    void init()
    {
        m_log = std::make_unique<LogCapture>();
        m_server = std::make_unique<FakeMetadataServer>();
        // The address handed to the collectors is that of a running server, so start() comes
        // before hostAndPort().
        QVERIFY(m_server->start());
        pointHostsAt(m_server->hostAndPort());
    }

    // A test's CollectorRun is a local and has been destroyed by now, so the log holds the lines
    // of the collector's destructor and of the thread's end as well.
    void cleanup()
    {
        m_server.reset();
        // Nothing of a collection or of its teardown may warn, Qt's own complaints (a
        // timer stopped from another thread, say) included.
        for (const LogCapture::Line &line : m_log->lines())
            QVERIFY2(line.type == QtDebugMsg || line.type == QtInfoMsg, qPrintable(line.text));
        m_log.reset();
    }

    // The image link is arn:<partition>:ec2:<region>:<account>:image/<name tag>, for example
    // arn:aws:ec2:eu-west-1:123456789012:image/ when the tag is missing. The rows take away one
    // ingredient at a time to show which link depends on it; an empty expected link means that
    // none may be offered.
    void awsLinks_data()
    {
        QTest::addColumn<QByteArray>("partition");
        QTest::addColumn<QByteArray>("document");
        QTest::addColumn<QByteArray>("nameTag");
        QTest::addColumn<QString>("templateLink");
        QTest::addColumn<QString>("instanceLink");

        const QByteArray partition = fixture("aws/partition");
        const QByteArray document = fixture("aws/instance-identity-document.json");
        const QByteArray nameTag = fixture("aws/name-tag");
        // Null, which serve() turns into a missing document.
        const QByteArray none;

        QTest::newRow("recorded instance") << partition << document << nameTag << kAwsImage << kAwsInstance;
        // Instance tags not exposed to the metadata service: the image link still stands.
        QTest::newRow("name tag not exposed")
            << partition << document << none << QStringLiteral("arn:aws:ec2:eu-west-1:123456789012:image/")
            << kAwsInstance;
        // The id goes into the instance link alone, so the image link is still complete.
        QTest::newRow("document without instanceId")
            << partition << awsDocumentWith(QStringLiteral("instanceId"), QJsonValue()) << nameTag << kAwsImage
            << QString();
        // The member is there with the wrong type. The number must not be turned into "42" inside
        // a link, and since both links contain the region, both stay empty.
        QTest::newRow("region not a string")
            << partition << awsDocumentWith(QStringLiteral("region"), 42) << nameTag << QString() << QString();
        // The request itself succeeds here. It is the parsing that yields nothing, so the tag and
        // partition that did arrive are not enough for a link.
        QTest::newRow("document not JSON")
            << partition << QByteArray("<html><body>Service Unavailable</body></html>") << nameTag << QString()
            << QString();
        QTest::newRow("no partition") << none << document << nameTag << QString() << QString();
        QTest::newRow("not on AWS") << none << none << none << QString() << QString();
    }

    void awsLinks()
    {
        QFETCH(QByteArray, partition);
        QFETCH(QByteArray, document);
        QFETCH(QByteArray, nameTag);
        QFETCH(QString, templateLink);
        QFETCH(QString, instanceLink);
        serve(*m_server, kAwsPartition, partition);
        serve(*m_server, kAwsDocument, document);
        serve(*m_server, kAwsNameTag, nameTag);

        CollectorRun<AWSInstanceInfo> run(&AWSInstanceInfo::collectAWSInstanceInfo);
        run.relayLinks();
        run.thread.start();
        // The end of the thread and the relayed taskFinished() are separate deliveries, so seeing
        // the first does not prove the second; both are awaited.
        QTRY_VERIFY_WITH_TIMEOUT(run.thread.isFinished(), kWait);
        QTRY_COMPARE_WITH_TIMEOUT(run.finished.count(), 1, kWait);

        checkLinkSignal(run, templateLink);
        // The argument chooses the link: true for the template's image, false for the instance.
        // The getters are called after the thread has ended, from the main thread.
        QCOMPARE(run.collector->getAWSSelfLink(true), templateLink);
        QCOMPARE(run.collector->getAWSSelfLink(false), instanceLink);
        // Every reply counts, failed or not, and the collection ends after the third.
        QCOMPARE(m_log->count(QStringLiteral("AWSInstanceInfo::requestFinished")), 3);
        QCOMPARE(m_log->count(QStringLiteral("All reply for all AWS instance data, stop taking action")), 1);

        // Comparing whole lists also catches a target that was requested twice or one that should
        // not be requested at all.
        QCOMPARE(sorted(m_server->targets()), sorted({kAwsPartition, kAwsDocument, kAwsNameTag}));
        for (const FakeMetadataServer::Request &request : m_server->requests()) {
            QCOMPARE(request.method, QByteArray("GET"));
            // The documents are fetched with plain GET requests, without the session token header
            // of the token-based metadata protocol.
            QVERIFY2(!request.headers.contains("x-aws-ec2-metadata-token"), qPrintable(request.target));
        }
    }

    void awsLogLines()
    {
        // All documents are there but the name tag, which gives exactly one failed reply and an
        // empty VM name in the line with the field values.
        serveRecordedDocuments();
        m_server->removeDocument(kAwsNameTag);
        {
            // The inner scope destroys the run, and the collector with it, before the log is read,
            // because the expected lines include those of the destructor.
            CollectorRun<AWSInstanceInfo> run(&AWSInstanceInfo::collectAWSInstanceInfo);
            run.thread.start();
            QTRY_VERIFY_WITH_TIMEOUT(run.thread.isFinished(), kWait);
        }

        // The texts are compared as logged, including the missing space between the instance id
        // and "region:". The test does not call getAWSSelfLink() itself, so that line shows that
        // the collection asks for its own link when it ends.
        const QStringList expected = {
            QStringLiteral("AWSInstanceInfo::AWSInstanceInfo"),
            QStringLiteral("AWSInstanceInfo::collectAWSInstanceInfo"),
            QStringLiteral("Network manager instance created for AWS collection"),
            QStringLiteral("Received reply for AWS: aws"),
            QStringLiteral("Reply count received :3"),
            QStringLiteral("All reply for all AWS instance data, stop taking action"),
            QStringLiteral("AWSInstanceInfo::getAWSSelfLink"),
            QStringLiteral("Fields value obtained for self link, Partition: aws accountID: 123456789012 VM Name: "
                           "instanceID: i-0a1b2c3d4e5f67890region: eu-west-1"),
            QStringLiteral("AWSInstanceInfo::~AWSInstanceInfo"),
            QStringLiteral("Deleting AWSInstanceInfo"),
        };
        for (const QString &line : expected)
            QVERIFY2(m_log->hasLine(line), qPrintable(line));

        // The server's missing document shows up as the name of the QNetworkReply error for a 404
        // answer.
        const QList<LogCapture::Line> errors = m_log->matching(QStringLiteral("Received error: "));
        QCOMPARE(errors.size(), 1);
        QVERIFY2(errors.at(0).text.endsWith(QLatin1String(" error code: ContentNotFoundError")),
                 qPrintable(errors.at(0).text));
        // Stricter than cleanup(), which lets debug lines pass: each line has to be an info
        // message of the default logging category.
        for (const LogCapture::Line &line : m_log->lines()) {
            QCOMPARE(line.type, QtInfoMsg);
            QCOMPARE(line.category, QStringLiteral("default"));
        }
    }

    // The project id is served in every row, so only the name and the zone decide. The template
    // link needs the name, the instance link needs the name and a zone that is not empty.
    void gcpLinks_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QByteArray>("zone");
        QTest::addColumn<QString>("templateLink");
        QTest::addColumn<QString>("instanceLink");

        const QByteArray name = fixture("gcp/name");
        const QByteArray none;

        QTest::newRow("recorded instance") << name << fixture("gcp/zone") << kGcpTemplate << kGcpInstance;
        // Without the marker the whole text is taken as the zone: "europe-west4-b" goes into the
        // link unchanged.
        QTest::newRow("zone without /zones/")
            << name << QByteArray("europe-west4-b") << kGcpTemplate
            << QStringLiteral("https://www.googleapis.com/compute/v1/projects/velmora-prod-381214/zones/"
                              "europe-west4-b/instances/velmora-gold-1");
        // The text holds "/zones/" twice, with one slash shared. Cutting at the first would leave
        // "zones/asia-east1-c"; cutting at the last leaves "asia-east1-c", which the link expects.
        QTest::newRow("zone after the last /zones/")
            << name << QByteArray("projects/zones/zones/asia-east1-c") << kGcpTemplate
            << QStringLiteral("https://www.googleapis.com/compute/v1/projects/velmora-prod-381214/zones/"
                              "asia-east1-c/instances/velmora-gold-1");
        // The template link does not need the zone.
        QTest::newRow("zone not answered") << name << none << kGcpTemplate << QString();
        // The zone was answered, but nothing follows the marker, so it counts like a zone that is
        // missing.
        QTest::newRow("empty zone name") << name << QByteArray("projects/482915307716/zones/") << kGcpTemplate
                                         << QString();
        QTest::newRow("name not answered") << none << fixture("gcp/zone") << QString() << QString();
    }

    void gcpLinks()
    {
        QFETCH(QByteArray, name);
        QFETCH(QByteArray, zone);
        QFETCH(QString, templateLink);
        QFETCH(QString, instanceLink);
        m_server->setDocument(kGcpProject, fixture("gcp/project-id"));
        serve(*m_server, kGcpName, name);
        serve(*m_server, kGcpZone, zone);

        CollectorRun<GCPInstanceInfo> run(&GCPInstanceInfo::collectGCPInstanceInfo);
        run.relayLinks();
        run.thread.start();
        QTRY_VERIFY_WITH_TIMEOUT(run.thread.isFinished(), kWait);
        QTRY_COMPARE_WITH_TIMEOUT(run.finished.count(), 1, kWait);

        checkLinkSignal(run, templateLink);
        QCOMPARE(run.collector->getGCPSelfLink(true), templateLink);
        QCOMPARE(run.collector->getGCPSelfLink(false), instanceLink);
        QCOMPARE(m_log->count(QStringLiteral("GCPInstanceInfo::requestFinished")), 3);
        QCOMPARE(m_log->count(QStringLiteral("All reply for all GCP instance data, stop taking action")), 1);

        // The server answers 403 without the flavour header, so the recorded rows prove it too.
        QCOMPARE(sorted(m_server->targets()), sorted({kGcpProject, kGcpName, kGcpZone}));
        for (const FakeMetadataServer::Request &request : m_server->requests())
            QCOMPARE(request.headers.value("metadata-flavor"), QByteArray("Google"));
    }

    // No document is set, so all requests fail. The collection still has to end by itself and say
    // that there is no link.
    void gcpNotOnGcp()
    {
        CollectorRun<GCPInstanceInfo> run(&GCPInstanceInfo::collectGCPInstanceInfo);
        run.relayLinks();
        run.thread.start();
        QTRY_VERIFY_WITH_TIMEOUT(run.thread.isFinished(), kWait);
        QTRY_COMPARE_WITH_TIMEOUT(run.finished.count(), 1, kWait);
        checkLinkSignal(run, QString());
        QCOMPARE(run.collector->getGCPSelfLink(false), QString());
    }

    // The configured host may be written in any letter case; the replies still find their
    // fields although the network stack reports the host in lower case. On the simulated
    // machine a name is looked up in its table alone: the machine's resolver, whose look-ups
    // this program notes (resolverlog.h), is never asked.
    void hostLetterCase()
    {
        serveRecordedDocuments();
        const vplat::HostConfig before = vplat::Host::instance().config();
        // Declared before the collectors, so it runs after they are destroyed and the former host
        // comes back only when no collector uses the present one.
        const auto restore = qScopeGuard([before] { vplat::Host::install(before); });
        TemporaryHostDir dir;
        QVERIFY(dir.isValid());
        vplat::sim::SimHost host = dir.createHost();
        // Gives the simulated machine a name table with the lower-case "localhost" as its one
        // entry, while the configured host below is written "LocalHost".
        QVERIFY(host.apply(
            {{QStringLiteral("network"),
              QJsonObject{{QStringLiteral("dns"),
                           QJsonObject{{QStringLiteral("localhost"), QJsonArray{QStringLiteral("127.0.0.1")}}}}}}}));
        host.installInThisProcess();
        // Look-ups made earlier in this process are already in the list; mid(asked) below leaves
        // only those made from here on.
        const qsizetype asked = velmora::test::resolverNames().size();
        // The port is the running server's. This follows installInThisProcess() because
        // pointHostsAt() edits whatever configuration is installed when it is called.
        pointHostsAt(QStringLiteral("LocalHost:%1").arg(m_server->port()));

        CollectorRun<GCPInstanceInfo> gcp(&GCPInstanceInfo::collectGCPInstanceInfo);
        CollectorRun<AzureInstanceInfo> azure(&AzureInstanceInfo::collectAzureInstanceInfo);
        gcp.thread.start();
        azure.thread.start();
        QTRY_VERIFY_WITH_TIMEOUT(gcp.thread.isFinished() && azure.thread.isFinished(), kWait);
        QCOMPARE(gcp.collector->getGCPSelfLink(false), kGcpInstance);
        QCOMPARE(azure.collector->getAzureSelfLink(), kAzureResourceId);
        // Joined into one text so that a failure prints the names that were asked for.
        QCOMPARE(velmora::test::resolverNames().mid(asked).join(QLatin1Char(' ')), QString());
    }

    // Each row but the first breaks the path compute.resourceId at another place: no member, no
    // object, wrong type, no JSON, no document. All of them have to end in an empty id and not in
    // an error for the caller.
    void azureResourceId_data()
    {
        QTest::addColumn<QByteArray>("document");
        QTest::addColumn<QString>("resourceId");

        QTest::newRow("recorded instance") << fixture("azure/instance.json") << kAzureResourceId;
        QTest::newRow("compute without resourceId") << fixture("azure/instance-without-resourceid.json")
                                                    << QString();
        QTest::newRow("no compute") << QByteArray("{\"network\":{\"interface\":[]}}") << QString();
        QTest::newRow("resourceId not a string") << QByteArray("{\"compute\":{\"resourceId\":7}}") << QString();
        QTest::newRow("not JSON") << QByteArray("Service Unavailable") << QString();
        QTest::newRow("not on Azure") << QByteArray() << QString();
    }

    void azureResourceId()
    {
        QFETCH(QByteArray, document);
        QFETCH(QString, resourceId);
        serve(*m_server, kAzureInstance, document);

        CollectorRun<AzureInstanceInfo> run(&AzureInstanceInfo::collectAzureInstanceInfo);
        run.thread.start();
        QTRY_VERIFY_WITH_TIMEOUT(run.thread.isFinished(), kWait);
        QTRY_COMPARE_WITH_TIMEOUT(run.finished.count(), 1, kWait);

        QCOMPARE(run.collector->getAzureSelfLink(), resourceId);
        // The line is written even when nothing was found; it then ends right after the colon and
        // space.
        QVERIFY(m_log->hasLine(QStringLiteral("resource link obtained: ") + resourceId));
        QCOMPARE(m_log->count(QStringLiteral("AzureInstanceInfo::requestFinished")), 1);
        QCOMPARE(m_log->count(QStringLiteral("All reply for all Azure instance data, stop taking action")), 1);
        // The server answers 400 without the header, so the recorded row proves it too.
        QCOMPARE(m_server->targets(), QStringList{kAzureInstance});
        QCOMPARE(m_server->requests().at(0).headers.value("metadata"), QByteArray("true"));
    }

    // "held" names the targets whose requests the server takes but does not answer. In the first
    // row two of three replies arrive before the stop, in the second none.
    void awsStopDuringCollection_data()
    {
        QTest::addColumn<QStringList>("held");
        QTest::addColumn<QString>("templateLink");
        QTest::addColumn<bool>("answerAfterStop");

        QTest::newRow("name tag outstanding")
            << QStringList{kAwsNameTag} << QStringLiteral("arn:aws:ec2:eu-west-1:123456789012:image/") << true;
        QTest::newRow("nothing answered yet")
            << QStringList{kAwsPartition, kAwsDocument, kAwsNameTag} << QString() << false;
    }

    // The going-down signal ends the collection with what has arrived; the collector's
    // thread ends, and answers that come later change nothing.
    void awsStopDuringCollection()
    {
        QFETCH(QStringList, held);
        QFETCH(QString, templateLink);
        QFETCH(bool, answerAfterStop);
        serveRecordedDocuments();
        for (const QString &target : held)
            m_server->hold(target);
        // 3 - 1 = 2 replies for the first row, 3 - 3 = 0 for the second.
        const int answered = 3 - int(held.size());

        CollectorRun<AWSInstanceInfo> run(&AWSInstanceInfo::collectAWSInstanceInfo);
        run.relayLinks();
        run.thread.start();
        // Proves that the held requests are under way before the stop. In the second row the link
        // and count checks below hold from the beginning, so this wait is what keeps the stop from
        // coming too early.
        QTRY_COMPARE_WITH_TIMEOUT(m_server->heldCount(), int(held.size()), kWait);
        // Read from the main thread while the collector's thread writes.
        QTRY_COMPARE_WITH_TIMEOUT(run.collector->getAWSSelfLink(true), templateLink, kWait);
        QTRY_COMPARE_WITH_TIMEOUT(m_log->count(QStringLiteral("AWSInstanceInfo::requestFinished")), answered, kWait);
        // With a reply outstanding the collection may not have ended by itself, or the signal
        // below would test nothing.
        QVERIFY(run.thread.isRunning());

        Q_EMIT run.module.agentGoingDown();
        QTRY_VERIFY_WITH_TIMEOUT(run.thread.isFinished(), kWait);
        QTRY_COMPARE_WITH_TIMEOUT(run.finished.count(), 1, kWait);
        checkLinkSignal(run, templateLink);
        // Partition and document are enough for the instance link, so it is complete with two
        // answers although the tag is missing.
        QCOMPARE(run.collector->getAWSSelfLink(false), answered == 2 ? kAwsInstance : QString());

        if (answerAfterStop) {
            // The thread has ended but the collector still exists, so a late answer would have an
            // object to change.
            for (const QString &target : held)
                m_server->release(target);
            QCOMPARE(m_server->heldCount(), 0);
        }
        // Ends the run before the last counts, so that they also cover what deleting the collector
        // may log or emit.
        run.end();
        QCOMPARE(m_log->count(QStringLiteral("AWSInstanceInfo::requestFinished")), answered);
        QCOMPARE(m_log->count(QStringLiteral("All reply for all AWS instance data, stop taking action")), 0);
        QCOMPARE(run.finished.count(), 1);
    }

    void gcpStopDuringCollection()
    {
        serveRecordedDocuments();
        // The zone is the one field that the template link does not need. Once that link is
        // complete, project and name have arrived and only the zone is outstanding.
        m_server->hold(kGcpZone);

        CollectorRun<GCPInstanceInfo> run(&GCPInstanceInfo::collectGCPInstanceInfo);
        run.relayLinks();
        run.thread.start();
        QTRY_COMPARE_WITH_TIMEOUT(m_server->heldCount(), 1, kWait);
        QTRY_COMPARE_WITH_TIMEOUT(run.collector->getGCPSelfLink(true), kGcpTemplate, kWait);

        Q_EMIT run.module.agentGoingDown();
        QTRY_VERIFY_WITH_TIMEOUT(run.thread.isFinished(), kWait);
        QTRY_COMPARE_WITH_TIMEOUT(run.finished.count(), 1, kWait);
        checkLinkSignal(run, kGcpTemplate);
        QCOMPARE(run.collector->getGCPSelfLink(false), QString());
        run.end();
    }

    // Azure sends a single request, so a stop while it is held leaves no finished reply to count
    // and no id.
    void azureStopDuringCollection()
    {
        serveRecordedDocuments();
        m_server->hold(kAzureInstance);

        CollectorRun<AzureInstanceInfo> run(&AzureInstanceInfo::collectAzureInstanceInfo);
        run.thread.start();
        QTRY_COMPARE_WITH_TIMEOUT(m_server->heldCount(), 1, kWait);

        Q_EMIT run.module.agentGoingDown();
        QTRY_VERIFY_WITH_TIMEOUT(run.thread.isFinished(), kWait);
        QTRY_COMPARE_WITH_TIMEOUT(run.finished.count(), 1, kWait);
        QCOMPARE(run.collector->getAzureSelfLink(), QString());
        m_server->release(kAzureInstance);
        run.end();
        QCOMPARE(m_log->count(QStringLiteral("AzureInstanceInfo::requestFinished")), 0);
    }

    // A metadata service that takes the request and never answers: the request fails at
    // its transfer bound and the collection ends without the field.
    void azureNeverAnswers()
    {
        // A scale of 0.001 makes 1000 ms of scaled waiting last 1 ms, which brings the transfer
        // bound within the test's patience. It is set before the collector exists and restored on
        // every way out of the function.
        const double previous = vplat::timeScale();
        vplat::setTimeScale(0.001);
        const auto restore = qScopeGuard([previous] { vplat::setTimeScale(previous); });
        m_server->hold(kAzureInstance);

        CollectorRun<AzureInstanceInfo> run(&AzureInstanceInfo::collectAzureInstanceInfo);
        run.thread.start();
        QTRY_VERIFY_WITH_TIMEOUT(run.thread.isFinished(), kWait);
        QTRY_COMPARE_WITH_TIMEOUT(run.finished.count(), 1, kWait);
        QCOMPARE(run.collector->getAzureSelfLink(), QString());
        const QList<LogCapture::Line> errors = m_log->matching(QStringLiteral("Received error: "));
        QCOMPARE(errors.size(), 1);
        // QNetworkReply reports a transfer that ran into its timeout as cancelled, with the same
        // code as an abort().
        QVERIFY2(errors.at(0).text.endsWith(QLatin1String(" error code: OperationCanceledError")),
                 qPrintable(errors.at(0).text));
        // The failed reply completes the count, so the collection ends the regular way, unlike one
        // that is stopped.
        QCOMPARE(m_log->count(QStringLiteral("All reply for all Azure instance data, stop taking action")), 1);
        run.end();
    }

    // A second start sends every request once more (connections are not doubled), keeps
    // the manager, and overwrites only the fields whose requests succeed.
    void awsRepeatedStart()
    {
        serveRecordedDocuments();
        CollectorRun<AWSInstanceInfo> run(&AWSInstanceInfo::collectAWSInstanceInfo);
        run.relayLinks();
        run.thread.start();
        QTRY_VERIFY_WITH_TIMEOUT(run.thread.isFinished(), kWait);
        QTRY_COMPARE_WITH_TIMEOUT(run.available.count(), 1, kWait);

        // One field changes and one request will fail. The second link has to carry the new
        // partition "aws-cn" together with the tag "velmora-gold-template" kept from the first
        // collection.
        m_server->setDocument(kAwsPartition, QByteArray("aws-cn"));
        m_server->removeDocument(kAwsNameTag);
        // A finished QThread can be started again. started() then reaches the same collector
        // through the connection made in the constructor.
        run.thread.start();
        QTRY_COMPARE_WITH_TIMEOUT(run.finished.count(), 2, kWait);
        QTRY_VERIFY_WITH_TIMEOUT(run.thread.isFinished(), kWait);

        QCOMPARE(run.available.count(), 2);
        QCOMPARE(run.available.at(1).at(0).toString(),
                 QStringLiteral("arn:aws-cn:ec2:eu-west-1:123456789012:image/velmora-gold-template"));
        // Three requests for each of two collections; doubled connections would give more.
        QCOMPARE(m_server->requests().size(), 6);
        QCOMPARE(m_log->count(QStringLiteral("AWSInstanceInfo::requestFinished")), 6);
        QCOMPARE(m_log->count(QStringLiteral("Network manager instance created for AWS collection")), 1);
    }
};

// Makes the class known to the test program under this name. The moc include that follows is
// needed because classes with Q_OBJECT are defined in this source and not in a header.
VELMORA_TEST(TstCloudInstanceInfo, "cloudinstanceinfo")
#include "tst_cloudinstanceinfo.moc"
