/*
 * Tests that plant X.509 certificates and remote-desktop listener rows on a simulated host, then
 * check what the agent reads back: a certificate by its thumbprint, and the listener's name,
 * thumbprint, hash type and SHA-256. Data goes in through the host's certificate stores and WMI
 * tables, and results come out through output arguments and captured log lines. Outputs start with
 * marker texts such as "stale" or "unchanged", so a value left alone can be told from one written
 * or cleared. Injected WMI faults and a second thread cover the failing paths. Host data must be
 * in place before the collector runs.
 */
#include "logcapture.h"
#include "temporarysimhost.h"
#include "testregistry.h"

#include "devcontrolca.h"
#include "o1certs.h"
#include "tscertificatecollector.h"

#include "vplat/certificatestores.h"
#include "vplat/codes.h"
#include "vplat/errors.h"
#include "vplat/com.h"
#include "vplat/host.h"
#include "vplat/faults.h"
#include "vplat/wmi.h"
#include "vplat/sim/simhost.h"

#include <QDir>
#include <QTemporaryDir>
#include <QThread>
#include <QTest>

#include <memory>

using vplat::CertificateStores;

namespace {

// Namespace, class and store under which the tests plant their data. The collector is never told
// them, so they have to match what it looks up by itself.
const QString kTerminalServices = QStringLiteral("root\\cimv2\\TerminalServices");
const QString kGeneralSetting = QStringLiteral("Win32_TSGeneralSetting");
const QString kRemoteDesktop = QStringLiteral("Remote Desktop");

// Each call must give a different certificate: lookUp() uses the thumbprint of a second one as a
// thumbprint the store lacks. A failure ends the whole run through qFatal, since QVERIFY cannot be
// used in a function that returns a value.
QByteArray newCertificate()
{
    devcontrol::DevControlCa ca;
    QString error;
    if (!ca.loadOrCreate(QString(), &error))
        qFatal("%s", qPrintable(error));
    return ca.certificate().toDer();
}

// "AB CD …" or "ab:cd:…": the hex pairs of a thumbprint joined by a separator.
QString joinedPairs(const QByteArray &sha1, const QString &separator, bool upper)
{
    QStringList pairs;
    // Converting byte by byte keeps leading zeros: the bytes AB 0C with ":" in lower case give
    // "ab:0c", and with a blank in upper case "AB 0C".
    for (char byte : sha1)
        pairs << QString::fromLatin1(QByteArray(1, byte).toHex());
    const QString text = pairs.join(separator);
    return upper ? text.toUpper() : text;
}

// One WMI row as a property map. The hash type goes in as a number and is expected back as text, 2
// as "2".
QVariantMap listener(const QString &name, const QString &sha1, int hashType)
{
    return QVariantMap{{"TerminalName", "RDP-Tcp"},
                       {"CertificateName", name},
                       {"SSLCertificateSHA1Hash", sha1},
                       {"SSLCertificateSHA1HashType", hashType}};
}

}  // namespace

// The certificate look-up by thumbprint in the agent account's stores, and the collector
// of the remote-desktop listener's certificate, on a simulated host with real X.509 files.
class TstListenerCertificate : public QObject {
    Q_OBJECT

    std::unique_ptr<TemporaryHostDir> m_dir;
    // Opened here only to give the member a value; init() passes it on before a test uses it.
    vplat::sim::SimHost m_host = vplat::sim::SimHost::open(QString());

    // Asked of the current host at every call, because init() installs a host before each test.
    CertificateStores stores() const { return vplat::Host::instance().certificates(); }

private Q_SLOTS:
    // The collector leaves COM to its caller; the test's thread is that caller.
    void initTestCase() { QVERIFY(vplat::succeeded(vplat::comInitialize(vplat::ComModel::ApartmentThreaded))); }

    void init()
    {
        // Qt Test runs init() before every test function and every data row, and skips the test
        // body if this check fails.
        QVERIFY(installTemporarySimHost(m_dir, m_host));
    }

    void lookUp_data()
    {
        // An index into the thumbprints array of lookUp(), so the rows and that array must keep
        // the same order and length.
        QTest::addColumn<int>("form");
        QTest::addColumn<bool>("found");
        QTest::newRow("plain upper-case hex") << 0 << true;
        QTest::newRow("lower case with colons") << 1 << true;
        QTest::newRow("upper case with blanks") << 2 << true;
        QTest::newRow("another certificate's thumbprint") << 3 << false;
    }

    // Any separators between the byte pairs find the same certificate; a thumbprint the
    // store lacks gives false and an empty output, also over an earlier value.
    void lookUp()
    {
        QFETCH(int, form);
        QFETCH(bool, found);

        const QByteArray der = newCertificate();
        const QByteArray sha1 = stores().add(CertificateStores::LocalMachine, kRemoteDesktop, der);
        // A SHA-1 digest has 20 bytes. An empty result from a failed add stops here, before empty
        // thumbprints are built from it.
        QCOMPARE(sha1.size(), 20);
        // For a digest starting AB CD the forms are "ABCD…", "ab:cd:…" and "AB CD …"; the last
        // belongs to a certificate that was never added.
        const QString thumbprints[] = {joinedPairs(sha1, QString(), true),
                                       joinedPairs(sha1, QStringLiteral(":"), false),
                                       joinedPairs(sha1, QStringLiteral(" "), true),
                                       QString::fromLatin1(CertificateStores::sha1(newCertificate()).toHex())};

        LogCapture log;
        QString base64 = QStringLiteral("stale");
        QCOMPARE(getCertificateFromStore(thumbprints[form], kRemoteDesktop, base64), found);
        // Expected for a miss too: it shows that the store was opened and the search itself found
        // nothing.
        QVERIFY2(log.contains(QStringLiteral("Opened the certificate store: Remote Desktop")),
                 qPrintable(log.allText()));
        if (found) {
            QCOMPARE(base64, QString::fromLatin1(der.toBase64()));
        } else {
            // Null, not merely empty: the earlier "stale" has to be reset.
            QVERIFY(base64.isNull());
            QVERIFY2(log.contains(QStringLiteral("Faile to get the required certificate with error code: ")),
                     qPrintable(log.allText()));
            QVERIFY(log.contains(QStringLiteral("Failed to collect the certificate")));
        }
    }

    // Refused before any store is opened (opening would create the store's folder), with
    // the byte buffer left as it was.
    void emptyThumbprint()
    {
        LogCapture log;
        QByteArray bytes("kept");
        QVERIFY(!findCertificateByThumbprint(QString(), QStringLiteral("Unopened"), bytes));
        QCOMPARE(bytes, QByteArray("kept"));
        QString base64 = QStringLiteral("stale");
        QVERIFY(!getCertificateFromStore(QString(), QStringLiteral("Unopened"), base64));
        QVERIFY(base64.isNull());
        // One line from each of the two refused calls.
        QCOMPARE(log.count(QStringLiteral("ThumbPrint can not be empty")), 2);
        QVERIFY(!log.contains(QStringLiteral("Opened the certificate store")));
        QVERIFY(!QDir(m_host.root() + QStringLiteral("/certstores/LocalMachine/Unopened")).exists());
    }

    // The look-up and the collector read the machine's store; the look-up neither reads
    // the agent account's store nor creates a missing one.
    void storeLocations()
    {
        const QByteArray accountOnly = newCertificate();
        QString base64;
        // The add returns the thumbprint, so a non-empty result proves the certificate is there
        // and the miss below is due to the store's location.
        QVERIFY(!stores().add(CertificateStores::CurrentUser, kRemoteDesktop, accountOnly).isEmpty());
        QVERIFY(!getCertificateFromStore(QString::fromLatin1(CertificateStores::sha1(accountOnly).toHex()),
                                         kRemoteDesktop, base64));
        QVERIFY(!getCertificateFromStore(QString::fromLatin1(CertificateStores::sha1(accountOnly).toHex()),
                                         QStringLiteral("Missing"), base64));
        QVERIFY(!QDir(m_host.root() + QStringLiteral("/certstores/LocalMachine/Missing")).exists());

        // A second certificate, this time in the machine's store: its look-up succeeds with the
        // same calls, so the misses above do not come from the way the thumbprint is written.
        const QByteArray der = newCertificate();
        const QByteArray sha1 = stores().add(CertificateStores::LocalMachine, kRemoteDesktop, der);
        QVERIFY(getCertificateFromStore(QString::fromLatin1(sha1.toHex()), kRemoteDesktop, base64));
        QCOMPARE(base64, QString::fromLatin1(der.toBase64()));

        TSCertificateCollector collector;
        QString sha256;
        QVERIFY(collector.getCertificateSHA256(QString::fromLatin1(sha1.toHex()), sha256));
        // Upper-case hex without separators, 64 digits for the 32 bytes.
        QCOMPARE(sha256, QString::fromLatin1(CertificateStores::sha256(der).toHex().toUpper()));
        // Not empty, but without a single hex digit, so it names no certificate.
        QVERIFY(!collector.getCertificateSHA256(QStringLiteral(":: --"), sha256));
    }

    void readListener_data()
    {
        QTest::addColumn<QList<QVariantMap>>("rows");
        QTest::addColumn<bool>("inStore");
        QTest::addColumn<bool>("result");
        QTest::addColumn<QStringList>("expected");   // name, thumbprint, hash type, SHA-256
        QTest::addColumn<QString>("logged");

        // Stand for digests not known yet: readListener() makes a new certificate for each row and
        // fills them in. An expected "unchanged" means the collector must not write that output.
        const QString thumb = QStringLiteral("{SHA1}");
        const QString sha256 = QStringLiteral("{SHA256}");
        QTest::newRow("certificate in the store") << QList<QVariantMap>{listener("host.example", thumb, 2)} << true
                                                  << true << QStringList{"host.example", thumb, "2", sha256}
                                                  << "Opened the certificate store: ";
        // Still a success: the three listener properties are read, and only the SHA-256 output
        // stays untouched.
        QTest::newRow("certificate not in the store")
            << QList<QVariantMap>{listener("host.example", thumb, 2)} << false << true
            << QStringList{"host.example", thumb, "2", "unchanged"} << "Could not find sha256";
        // The second listener differs in name, thumbprint and hash type, so a value taken from it
        // would show.
        QTest::newRow("first listener wins")
            << QList<QVariantMap>{listener("first", thumb, 2), listener("second", QStringLiteral("00"), 3)} << true
            << true << QStringList{"first", thumb, "2", sha256} << QString();
        // The name is written but the hash type is not, although the row has one: reading stops at
        // the first property that fails, which fixes the order name, thumbprint, hash type.
        QVariantMap noHash = listener("named", thumb, 2);
        noHash.insert(QStringLiteral("SSLCertificateSHA1Hash"), QVariant());
        QTest::newRow("null thumbprint") << QList<QVariantMap>{noHash} << true << false
                                         << QStringList{"named", "unchanged", "unchanged", "unchanged"}
                                         << "Get failed for SSLCertificateSHA1Hash with HRESULT ";
        QTest::newRow("non-ASCII certificate name")
            << QList<QVariantMap>{listener(QStringLiteral("hôte-été.exemple"), thumb, 2)} << true << true
            << QStringList{QStringLiteral("hôte-été.exemple"), thumb, "2", sha256} << QString();
        QTest::newRow("no listener") << QList<QVariantMap>{} << true << false
                                     << QStringList{"unchanged", "unchanged", "unchanged", "unchanged"}
                                     << "Failed to get instance for Win32_TSGeneralSetting";
    }

    void readListener()
    {
        QFETCH(QList<QVariantMap>, rows);
        QFETCH(bool, inStore);
        QFETCH(bool, result);
        QFETCH(QStringList, expected);
        QFETCH(QString, logged);

        const QByteArray der = newCertificate();
        const QString sha1 = QString::fromLatin1(CertificateStores::sha1(der).toHex().toUpper());
        if (inStore)
            QVERIFY(!stores().add(CertificateStores::LocalMachine, kRemoteDesktop, der).isEmpty());
        // Only the placeholder is replaced; the null thumbprint and the "00" of the second
        // listener stay as they are. This has to precede setInstances, which hands the rows to the
        // host.
        for (QVariantMap &row : rows) {
            if (row.value(QStringLiteral("SSLCertificateSHA1Hash")) == QStringLiteral("{SHA1}"))
                row.insert(QStringLiteral("SSLCertificateSHA1Hash"), sha1);
        }
        QVERIFY(m_host.wmi().setInstances(kTerminalServices, kGeneralSetting, rows));
        // Values without a placeholder pass through unchanged, and the closing brace keeps
        // "{SHA1}" from matching inside "{SHA256}".
        for (QString &value : expected) {
            value.replace(QStringLiteral("{SHA1}"), sha1);
            value.replace(QStringLiteral("{SHA256}"),
                          QString::fromLatin1(CertificateStores::sha256(der).toHex().toUpper()));
        }

        LogCapture log;
        QStringList outputs(4, QStringLiteral("unchanged"));
        TSCertificateCollector collector;
        QCOMPARE(collector.readRDPCertificate(outputs[0], outputs[1], outputs[2], outputs[3]), result);
        QCOMPARE(outputs, expected);
        if (!logged.isEmpty())
            QVERIFY2(log.contains(logged), qPrintable(log.allText()));
    }

    // A failed connection ends the reading before anything is read.
    void connectionFails()
    {
        // A complete listener is present, so the false result can only come from the failed
        // connection.
        QVERIFY(m_host.wmi().setInstances(kTerminalServices, kGeneralSetting,
                                          {listener("host.example", QStringLiteral("AB"), 2)}));
        QVERIFY(m_host.faults().inject(QStringLiteral("wmi"), QStringLiteral("connectServer"), {}, 0x80041003));
        LogCapture log;
        QStringList outputs(4, QStringLiteral("unchanged"));
        TSCertificateCollector collector;
        QVERIFY(!collector.readRDPCertificate(outputs[0], outputs[1], outputs[2], outputs[3]));
        QCOMPARE(outputs, QStringList(4, QStringLiteral("unchanged")));
        QVERIFY2(log.contains(QStringLiteral("Failed to initialize WMI for Win32_TerminalService")),
                 qPrintable(log.allText()));
    }

    // On a thread whose COM nobody initialised the collector does not do it itself: the
    // connection fails, and the line goes through the "default" category.
    void comLeftToCaller()
    {
        QVERIFY(m_host.wmi().setInstances(kTerminalServices, kGeneralSetting,
                                          {listener("host.example", QStringLiteral("AB"), 2)}));
        LogCapture log;
        // Starts as true, so the check below fails unless the thread has really stored a false.
        bool read = true;
        // COM is initialised per thread, and initTestCase() did so only for the test's own thread.
        std::unique_ptr<QThread> thread(QThread::create([&read] {
            QStringList outputs(4);
            TSCertificateCollector collector;
            read = collector.readRDPCertificate(outputs[0], outputs[1], outputs[2], outputs[3]);
        }));
        thread->start();
        // The thread writes to a local variable by reference, so it must have ended before that
        // variable is read.
        QVERIFY(thread->wait(30000));
        QVERIFY(!read);
        const QList<LogCapture::Line> lines = log.matching(QStringLiteral("Failed to initialize WMI for Win32_TerminalService"));
        QCOMPARE(lines.size(), 1);
        QCOMPARE(lines.first().category, QStringLiteral("default"));
    }

    // A dropped connection is made again once, and the listener is read.
    void droppedConnection()
    {
        QVERIFY(m_host.wmi().setInstances(kTerminalServices, kGeneralSetting,
                                          {listener("host.example", QStringLiteral("AB"), 2)}));
        // Here the connection succeeds and the listing of the instances fails. The test relies on
        // the fault not striking the second attempt.
        QVERIFY(m_host.faults().inject(QStringLiteral("wmi"), QStringLiteral("createInstanceEnum"),
                                       {{QStringLiteral("class"), kGeneralSetting}}, vplat::HrRpcDisconnected));
        LogCapture log;
        QStringList outputs(4, QStringLiteral("unchanged"));
        TSCertificateCollector collector;
        QVERIFY(collector.readRDPCertificate(outputs[0], outputs[1], outputs[2], outputs[3]));
        // The SHA-256 is left out of the comparison: "AB" is not the thumbprint of any certificate
        // planted here.
        QCOMPARE(outputs.mid(0, 3), (QStringList{"host.example", "AB", "2"}));
        QCOMPARE(log.count(QStringLiteral("Lost WMI connection going to reconnect!")), 1);
    }
};

// Registers the class under the name given. The moc file is included after it because a Q_OBJECT
// class defined in a source file needs its generated code in the same translation unit.
VELMORA_TEST(TstListenerCertificate, "listenercertificate")
#include "tst_listenercertificate.moc"
