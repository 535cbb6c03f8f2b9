/*
 * Exercises the certificate stores kept as files under a host folder: reading thumbprint text,
 * adding, listing and looking up certificates by SHA-1, and refusing store names that are not
 * plain folder names. The tests that touch files each work in a temporary host folder, where a
 * CertificateStores object built on the path opens a CertStore by location and name. A
 * LocalMachine store is the folder certstores/LocalMachine plus its name, so some tests check or
 * write files there directly. Every certificate comes from a newly made CA, which keeps them
 * distinct.
 */
#include "devcontrolca.h"
#include "testfiles.h"
#include "testregistry.h"

#include "vplat/certificatestores.h"
#include "vplat/errors.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using vplat::CertificateStores;
using vplat::CertStore;

namespace {

// The empty path gives the CA no place to load from, and the tests count on each call returning a
// different certificate. A failure ends the whole run through qFatal, as QVERIFY cannot be used in
// a function that returns a value.
QSslCertificate makeCertificate()
{
    devcontrol::DevControlCa ca;
    QString error;
    if (!ca.loadOrCreate(QString(), &error))
        qFatal("%s", qPrintable(error));
    return ca.certificate();
}

// Spells a digest the way certificate dialogs show it: bytes 0x01 0xab become "01:AB", and the 20
// bytes of a SHA-1 become 59 characters.
QString colonHex(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toHex(':').toUpper());
}

}  // namespace

class TstCertificateStores : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void thumbprintText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        // 40 hex digits are the 20 bytes of a SHA-1. Each valid row spells these same digits,
        // which lets thumbprintText compare all of them with one value.
        const QString hex = QStringLiteral("0123456789abcdef0123456789abcdef01234567");
        QTest::newRow("plain") << hex << true;
        QTest::newRow("upper case") << hex.toUpper() << true;
        QTest::newRow("blanks") << QStringLiteral("01 23 45 67 89 ab cd ef 01 23 45 67 89 ab cd ef 01 23 45 67") << true;
        QTest::newRow("colons") << QStringLiteral("01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67") << true;
        // As copied from a certificate dialog: an invisible left-to-right mark in front.
        QTest::newRow("invisible mark") << QString(QChar(0x200E)) + hex << true;
        QTest::newRow("too short") << hex.left(39) << false;
        // 42 digits make 21 whole bytes, so only the length can be refused here, while the 39
        // digits above also leave half a byte over.
        QTest::newRow("too long") << hex + QStringLiteral("89") << false;
        QTest::newRow("empty") << QString() << false;
    }
    void thumbprintText()
    {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        const QByteArray bytes = CertificateStores::thumbprintFromText(text);
        // An empty array is how text is refused, so emptiness must be the exact opposite of the
        // row's valid column.
        QCOMPARE(bytes.isEmpty(), !valid);
        if (valid)
            QCOMPARE(bytes.toHex(), QByteArray("0123456789abcdef0123456789abcdef01234567"));
    }

    void addFindAndList()
    {
        QTemporaryDir host;
        QVERIFY(host.isValid());
        const CertificateStores stores(host.path());
        const QSslCertificate first = makeCertificate();
        const QSslCertificate second = makeCertificate();

        // The result is the raw SHA-1 of the DER bytes; its lower-case hex is the file name
        // checked below.
        const QByteArray sha1 = stores.add(CertificateStores::LocalMachine, QStringLiteral("My"), first.toDer());
        QCOMPARE(sha1, first.digest(QCryptographicHash::Sha1));
        QVERIFY(QFile::exists(host.filePath(QStringLiteral("certstores/LocalMachine/My/%1.der")
                                                .arg(QString::fromLatin1(sha1.toHex())))));
        QCOMPARE(CertificateStores::sha256(first.toDer()), first.digest(QCryptographicHash::Sha256));
        // Adding again changes nothing.
        QCOMPARE(stores.add(CertificateStores::LocalMachine, QStringLiteral("My"), first.toDer()), sha1);

        CertStore store;
        QVERIFY(stores.open(CertificateStores::LocalMachine, QStringLiteral("My"), &store));
        QVERIFY(store.isValid());
        QByteArray der;
        QVERIFY(store.findBySha1(CertificateStores::thumbprintFromText(colonHex(sha1)), &der));
        QCOMPARE(der, first.toDer());
        // One entry, although the certificate was added twice.
        QCOMPARE(store.certificates().size(), 1);

        // Cleared first, so the code compared below has to come from this lookup and not from an
        // earlier call.
        vplat::setLastError(0);
        QVERIFY(!store.findBySha1(second.digest(QCryptographicHash::Sha1), &der));
        QCOMPARE(vplat::lastError(), vplat::Win32Error(vplat::HrCryptNotFound));
        // The same store name of the other location is another store.
        CertStore user;
        QVERIFY(stores.open(CertificateStores::CurrentUser, QStringLiteral("My"), &user));
        QVERIFY(!user.findBySha1(sha1, &der));

        // Adding through the open store is visible at once in its own list, without opening it
        // again.
        QVERIFY(store.add(second.toDer()));
        QCOMPARE(store.certificates().size(), 2);
        QVERIFY(!store.add(QByteArray("not a certificate")));
        store.close();
        QVERIFY(!store.isValid());
        // A lookup on a closed store must fail, even for a thumbprint it found while open.
        QVERIFY(!store.findBySha1(sha1, &der));
    }

    // Files laid there by hand: any name, PEM with several certificates, DER in .cer.
    void filesPutThereByHand()
    {
        QTemporaryDir host;
        QVERIFY(host.isValid());
        const QString folder = host.filePath(QStringLiteral("certstores/LocalMachine/Root"));
        QVERIFY(QDir().mkpath(folder));
        const QSslCertificate a = makeCertificate();
        const QSslCertificate b = makeCertificate();
        const QSslCertificate c = makeCertificate();
        QVERIFY(writeFile(folder + QStringLiteral("/bundle.pem"), a.toPem() + b.toPem()));
        QVERIFY(writeFile(folder + QStringLiteral("/single.cer"), c.toDer()));
        QVERIFY(writeFile(folder + QStringLiteral("/again.crt"), a.toPem()));
        QVERIFY(writeFile(folder + QStringLiteral("/notes.txt"), "ignored"));
        QVERIFY(writeFile(folder + QStringLiteral("/broken.der"), "garbage"));

        const CertificateStores stores(host.path());
        const QList<QSslCertificate> roots = stores.rootCertificates();
        // The files hold four readable certificates, a and b in the bundle, c, and a once more;
        // the repeated a counts once, which leaves three. The text file and the broken one add
        // nothing and do not stop the listing.
        QCOMPARE(roots.size(), 3);
        for (const QSslCertificate &expected : {a, b, c})
            QVERIFY(roots.contains(expected));

        CertStore store;
        QVERIFY(stores.open(CertificateStores::LocalMachine, QStringLiteral("Root"), &store));
        // b stands second in bundle.pem, so a lookup that read only the first certificate of a
        // file would miss it. The null pointer asks just whether it is there.
        QVERIFY(store.findBySha1(b.digest(QCryptographicHash::Sha1), nullptr));

        // Roots of the agent's own account are not the machine's.
        QVERIFY(stores.add(CertificateStores::CurrentUser, QStringLiteral("Root"), makeCertificate().toDer()).size() == 20);
        QCOMPARE(stores.rootCertificates().size(), 3);
    }

    void addRootFromFile()
    {
        QTemporaryDir host;
        QVERIFY(host.isValid());
        // This subfolder does not exist yet: listing must cope with that, and the first add has to
        // create the folders.
        const CertificateStores stores(host.filePath(QStringLiteral("host")));
        QVERIFY(stores.rootCertificates().isEmpty());

        const QSslCertificate ca = makeCertificate();
        QVERIFY(writeFile(host.filePath(QStringLiteral("ca.pem")), ca.toPem()));
        QString error;
        QVERIFY2(stores.addRootFromPemFile(host.filePath(QStringLiteral("ca.pem")), &error), qPrintable(error));
        QCOMPARE(stores.rootCertificates(), QList<QSslCertificate>{ca});

        // A begin line with no end line after it, so the file can be read but yields no
        // certificate; the missing file below fails earlier, and its error must name the path.
        QVERIFY(writeFile(host.filePath(QStringLiteral("junk.pem")), "-----BEGIN CERTIFICATE-----\nAAAA\n"));
        QVERIFY(!stores.addRootFromPemFile(host.filePath(QStringLiteral("junk.pem")), &error));
        QVERIFY2(error.contains(QStringLiteral("no certificate")), qPrintable(error));
        QVERIFY(!stores.addRootFromPemFile(host.filePath(QStringLiteral("missing.pem")), &error));
        QVERIFY2(error.contains(QStringLiteral("missing.pem")), qPrintable(error));
        QCOMPARE(stores.rootCertificates().size(), 1);
    }

    void storeNamesStayInTheirFolder_data()
    {
        QTest::addColumn<QString>("name");
        // Joined to certstores/LocalMachine, an empty name would mean the location's own folder,
        // ".." would mean certstores, and "../../etc" would mean etc in the host folder.
        QTest::newRow("empty") << QString();
        QTest::newRow("parent") << QStringLiteral("..");
        QTest::newRow("slash") << QStringLiteral("../../etc");
        // The literal holds a single backslash. It is refused as a separator even where the file
        // system would take it as an ordinary character.
        QTest::newRow("backslash") << QStringLiteral("a\\b");
    }
    void storeNamesStayInTheirFolder()
    {
        QFETCH(QString, name);
        QTemporaryDir host;
        QVERIFY(host.isValid());
        const CertificateStores stores(host.path());
        CertStore store;
        vplat::setLastError(0);
        QVERIFY(!stores.open(CertificateStores::LocalMachine, name, &store));
        QVERIFY(!store.isValid());
        QCOMPARE(vplat::lastError(), vplat::ErrorInvalidParameter);
        // Names with blanks, as the machine's stores have them, are fine.
        QVERIFY(stores.open(CertificateStores::LocalMachine, QStringLiteral("Remote Desktop"), &store));
    }
};

VELMORA_TEST(TstCertificateStores, "certificatestores")
#include "tst_certificatestores.moc"
