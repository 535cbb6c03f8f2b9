/*
 * Signs small script files, damages some of them, and compares two answers about the same path:
 * the platform's result code and the agent's yes or no from verifyFileSignature(). init() sets up
 * a new directory and host for every row; signing goes through m_host, the platform's verdict
 * through vplat::Host::instance(). In signerTable() the order is write, sign, damage, verify,
 * because damage done before signing would simply be signed along. The remaining tests cover
 * signing twice, a failed read during signing, and reading the signer's name into a buffer.
 */
#include "o1filesignature.h"
#include "temporarysimhost.h"
#include "testfiles.h"
#include "testregistry.h"

#include "vplat/host.h"
#include "vplat/codes.h"
#include "vplat/signaturetrust.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTest>

#include <memory>

using vplat::HResult;

namespace {

// Both spellings are listed because names are compared exactly; neither one stands for the other.
const QList<QString> kPublisher{QStringLiteral("Velmora Inc"), QStringLiteral("Velmora Inc.")};

enum Setup {
    Signed,
    Unsigned,
    ContentChanged,
    BlockChanged,
    BytesAfterBlock,
    UntrustedCa,
    Missing,
    PathOf259,
    PathOf260,
};

}  // namespace

// The signer check over real detached CMS signatures: the platform's verdict and the
// agent's exact comparison of the signer's name.
class TstSignerCheck : public QObject {
    Q_OBJECT

    std::unique_ptr<TemporaryHostDir> m_dir;
    // Declared after m_dir, so it is destroyed before the directory.
    vplat::sim::SimHost m_host = vplat::sim::SimHost::open(QString());

    // A path of exactly length characters for the script.
    QString pathOfLength(int length) const
    {
        const QString folder = m_dir->filePath(QString(100, QLatin1Char('d')));
        QDir().mkpath(folder);
        // Takes off the slash (1) and ".ps1" (4). With a folder path of 140 characters and a
        // length of 259, 114 letters remain: 140 + 1 + 114 + 4 = 259. The long folder name keeps
        // the file name itself well under the usual limit of 255 for one path component. The
        // folder path must be shorter than length - 5.
        const int rest = length - int(folder.size()) - 1 - 4;
        return folder + QLatin1Char('/') + QString(rest, QLatin1Char('s')) + QStringLiteral(".ps1");
    }

private Q_SLOTS:
    void init() { QVERIFY(installTemporarySimHost(m_dir, m_host)); }

    void signerTable_data()
    {
        QTest::addColumn<int>("setup");
        QTest::addColumn<QString>("signer");
        QTest::addColumn<QList<QString>>("accepted");
        QTest::addColumn<HResult>("code");
        QTest::addColumn<bool>("trusted");

        const QString publisher = QStringLiteral("Velmora Inc");
        const QList<QString> none;
        // broken, codes and names are parallel lists: entry i of each describes the same case, so
        // add to or reorder all three together.
        const QList<Setup> broken{Unsigned, ContentChanged, BlockChanged, BytesAfterBlock, UntrustedCa, Missing};
        const HResult codes[] = {vplat::HrTrustNoSignature, vplat::HrTrustBadDigest,   vplat::HrTrustBadDigest,
                                 vplat::HrTrustBadDigest,   vplat::HrCertUntrustedRoot, vplat::HrFileNotFound};
        const char *names[] = {"unsigned", "content changed", "block changed", "bytes after the block",
                               "untrusted CA", "missing file"};
        for (int i = 0; i < broken.size(); ++i) {
            // Each broken file is tried with an empty list and with the publisher's. Both must
            // refuse it, so an empty list waives the name comparison but not the signature.
            QTest::addRow("%s, any signer", names[i]) << int(broken[i]) << publisher << none << codes[i] << false;
            QTest::addRow("%s, publisher", names[i]) << int(broken[i]) << publisher << kPublisher << codes[i] << false;
        }
        // The agent refuses 260 characters and accepts 259, though both files are signed alike.
        // The code in this row is a filler, as signerTable() doesn't compare it for PathOf260.
        QTest::newRow("260-character path") << int(PathOf260) << publisher << kPublisher << HResult(0) << false;
        QTest::newRow("259-character path") << int(PathOf259) << publisher << kPublisher << HResult(0) << true;

        QTest::newRow("signed, empty list") << int(Signed) << QStringLiteral("Other Corp") << none << HResult(0)
                                            << true;
        QTest::newRow("publisher") << int(Signed) << publisher << kPublisher << HResult(0) << true;
        QTest::newRow("publisher with full stop")
            << int(Signed) << QStringLiteral("Velmora Inc.") << kPublisher << HResult(0) << true;
        QTest::newRow("other signer") << int(Signed) << QStringLiteral("Other Corp") << kPublisher << HResult(0)
                                      << false;
        QTest::newRow("letter case differs")
            << int(Signed) << QStringLiteral("velmora inc") << kPublisher << HResult(0) << false;
        QTest::newRow("full stop only in the list")
            << int(Signed) << publisher << QList<QString>{QStringLiteral("Velmora Inc.")} << HResult(0) << false;
        // This row and the next show that blanks are trimmed neither in the list nor in the
        // signer's name.
        QTest::newRow("blanks in the list")
            << int(Signed) << publisher << QList<QString>{QStringLiteral(" Velmora Inc ")} << HResult(0) << false;
        QTest::newRow("blanks in the signer")
            << int(Signed) << QStringLiteral("Velmora Inc ") << kPublisher << HResult(0) << false;
    }

    void signerTable()
    {
        QFETCH(int, setup);
        QFETCH(QString, signer);
        QFETCH(QList<QString>, accepted);
        QFETCH(HResult, code);
        QFETCH(bool, trusted);

        QString path = m_dir->filePath(QStringLiteral("VLCheck.ps1"));
        if (setup == PathOf259 || setup == PathOf260) {
            path = pathOfLength(setup == PathOf259 ? 259 : 260);
            QCOMPARE(path.size(), setup == PathOf259 ? 259 : 260);
        }
        QVERIFY(writeFile(path, "echo checked\nexit 0"));
        // The last argument is true only for UntrustedCa, which gets an intact signature from a CA
        // the platform doesn't trust.
        if (setup != Unsigned && setup != Missing)
            QVERIFY(m_host.trust().sign(path, signer, setup == UntrustedCa));

        QByteArray bytes = readFile(path);
        // Gives -1 when there is no signature block, as for Unsigned and Missing; only
        // BlockChanged uses the position.
        const qsizetype block = bytes.indexOf(vplat::SignatureTrust::beginLine());
        switch (setup) {
        case ContentChanged:
            // Byte 5 is the c of "checked", so the text becomes "echo Xhecked": same length,
            // different digest.
            bytes[5] = 'X';
            break;
        case BlockChanged: {
            // A character in the middle of the signature's Base64, not its padding.
            const qsizetype at = bytes.indexOf("\n# ", block + 10) + 40;
            // Swapping A and B this way always changes the character and keeps it within the
            // Base64 alphabet.
            bytes[at] = bytes.at(at) == 'A' ? 'B' : 'A';
            break;
        }
        case BytesAfterBlock:
            bytes += "echo appended\n";
            break;
        case Missing:
            QVERIFY(QFile::remove(path));
            break;
        default:
            break;
        }
        // A missing file must not be created again here, and an unsigned one already has its final
        // content.
        if (setup != Missing && setup != Unsigned)
            QVERIFY(writeFile(path, bytes));

        if (setup != PathOf260)
            QCOMPARE(vplat::Host::instance().signatureTrust().verify(path), code);
        QCOMPARE(verifyFileSignature(path, accepted), trusted);
    }

    // A signed file keeps running as the stand-in it is: the block is comment lines, and
    // signing again replaces the block instead of adding one. A file that does not read
    // whole is not signed: what was read, signed, would be written over all of it.
    void signingKeepsTheScript()
    {
        const QString path = m_dir->filePath(QStringLiteral("VLTwice.ps1"));
        QVERIFY(writeFile(path, "echo twice\n"));
        QVERIFY(m_host.trust().sign(path, QStringLiteral("First Signer")));
        QVERIFY(m_host.trust().sign(path, QStringLiteral("Velmora Inc")));
        const QByteArray bytes = readFile(path);
        QVERIFY(bytes.startsWith("echo twice\n# SIG # Begin signature block\n"));
        QCOMPARE(bytes.count(vplat::SignatureTrust::beginLine()), 1);
        // First Signer isn't in kPublisher, so acceptance shows that the one remaining block is
        // the second signer's.
        QVERIFY(verifyFileSignature(path, kPublisher));

        QVERIFY(m_host.faults().inject(QStringLiteral("signing"), QStringLiteral("read"),
                                       {{QStringLiteral("path"), path}}, vplat::ErrorIoDevice));
        // Has to come before the call that logs the warning. It also makes the test fail if the
        // warning never appears.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("VLTwice\\.ps1 did not read whole")));
        QVERIFY(!m_host.trust().sign(path, QStringLiteral("Other Signer")));
        // The failed signing must leave the file byte for byte as it was, earlier signature
        // included.
        QCOMPARE(readFile(path), bytes);
    }

    void signerName()
    {
        const QString path = m_dir->filePath(QStringLiteral("VLName.ps1"));
        QVERIFY(writeFile(path, "echo name\n"));
        // "Velmora Inc." is 12 characters plus the null, so 16 holds it uncut.
        wchar_t name[16];
        const std::wstring wide = path.toStdWString();
        QVERIFY(!getFileSignerName(wide.c_str(), name, 16));

        // Signed with the untrusted CA on purpose: the name is still read, so getFileSignerName()
        // says who signed and not whether the signature is trusted.
        QVERIFY(m_host.trust().sign(path, QStringLiteral("Velmora Inc."), true));
        QVERIFY(getFileSignerName(wide.c_str(), name, 16));
        QCOMPARE(QString::fromWCharArray(name), QStringLiteral("Velmora Inc."));
        // Cut to the buffer, its terminating null included.
        QVERIFY(getFileSignerName(wide.c_str(), name, 6));
        // A size of 6 leaves five letters and the null, and the cut name still counts as success.
        QCOMPARE(QString::fromWCharArray(name), QStringLiteral("Velmo"));
    }
};

VELMORA_TEST(TstSignerCheck, "signercheck")
#include "tst_signercheck.moc"
