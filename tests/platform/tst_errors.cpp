/*
 * Checks the error side of the platform layer: the last-error value kept for each thread, the
 * message texts for codes, the wrapping of Win32 codes as HRESULTs, and thread ids. The last-error
 * tests provoke failures in a temporary simulated host or set the value by hand, then read it back
 * after other calls have run. Each test sets up what it needs itself, so none depends on another
 * having run first.
 */
#include "temporarysimhost.h"
#include "testregistry.h"

#include "vplat/errors.h"
#include "vplat/files.h"
#include "vplat/sim/simhost.h"

#include <QTest>
#include <thread>

using namespace vplat;

class TstErrors : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void lastErrorSurvivesUntilTheNextFailure()
    {
        TemporaryHostDir dir;
        dir.createHost().installInThisProcess();
        Files files;

        // Cleared first, so that the path-not-found value read below can come only from the failed
        // call.
        setLastError(0);
        QVERIFY(files.createTempFile(dir.filePath(QStringLiteral("missing")), QStringLiteral("Cnfg")).isEmpty());
        QCOMPARE(lastError(), ErrorPathNotFound);
        // Successful layer calls and unrelated work leave it alone.
        QVERIFY(!files.createTempFile(dir.path(), QStringLiteral("Cnfg")).isEmpty());
        QString programData;
        QCOMPARE(files.knownFolderPath(KnownFolder::ProgramData, &programData), HrOk);
        QCOMPARE(lastError(), ErrorPathNotFound);
        // The next failure replaces it.
        QVERIFY(!files.setHiddenAttributeOnly(dir.filePath(QStringLiteral("nothing"))));
        QCOMPARE(lastError(), ErrorFileNotFound);
    }

    void lastErrorIsPerThread()
    {
        setLastError(ErrorAccessDenied);
        // Starts as a value that is not success, so the check below proves that the new thread
        // read a fresh last error of its own.
        Win32Error seen = 1;
        std::thread other([&seen] {
            seen = lastError();
            // If the threads shared one value, this would replace the access-denied code that the
            // final check expects.
            setLastError(ErrorNotFound);
        });
        other.join();
        QCOMPARE(seen, ErrorSuccess);
        QCOMPARE(lastError(), ErrorAccessDenied);
    }

    void messageTexts_data()
    {
        QTest::addColumn<quint32>("code");
        QTest::addColumn<QString>("text");
        QTest::newRow("file not found") << quint32(2) << QStringLiteral("The system cannot find the file specified.\r\n");
        QTest::newRow("element not found") << quint32(1168) << QStringLiteral("Element not found.\r\n");
        // A wrapped code carries the Win32 code in its low 16 bits: 0x80070005 gives 5, whose text
        // is returned.
        QTest::newRow("wrapped win32") << quint32(0x80070005u) << QStringLiteral("Access is denied.\r\n");
        QTest::newRow("own hresult") << quint32(HrRpcChangedMode)
                                     << QStringLiteral("Cannot change thread mode after it is set.\r\n");
        QTest::newRow("unknown") << quint32(4242) << QString();
        QTest::newRow("unknown wrapped") << quint32(0x80074242u) << QString();
    }

    void messageTexts()
    {
        QFETCH(quint32, code);
        QFETCH(QString, text);
        QCOMPARE(systemMessageText(code), text);
    }

    void everyNamedCodeHasAText()
    {
        const quint32 codes[] = {2, 5, 6, 13, 87, 122, 234, 259, 995, 1008, 1052, 1056, 1060, 1061, 1062, 1063,
                                 1072, 1073, 1168, 1231, 1326, 1332, 1355, 1376, 1377, 1378, 1379, 2692, 7022,
                                 15001, 15007, 1018, 0x80041024u};
        for (quint32 code : codes) {
            const QString text = systemMessageText(code);
            QVERIFY2(text.endsWith(QStringLiteral("\r\n")) && text.size() > 2, qPrintable(QString::number(code)));
        }
    }

    void hresultFromWin32Wraps()
    {
        QCOMPARE(hresultFromWin32(0), HrOk);
        QCOMPARE(hresultFromWin32(5), HrAccessDenied);
        QCOMPARE(hresultFromWin32(1326), HrLogonFailure);
        QVERIFY(failed(hresultFromWin32(ErrorNotFound)));
        // A value that is already a failure HRESULT must come back unchanged, not wrapped a second
        // time.
        QCOMPARE(hresultFromWin32(quint32(HrFail)), HrFail);
    }

    void threadIdsAreStableAndDistinct()
    {
        const quint32 mine = currentThreadId();
        QCOMPARE(currentThreadId(), mine);
        quint32 other = 0;
        std::thread t([&other] { other = currentThreadId(); });
        t.join();
        // The main thread is still running, so its id cannot have been reused for the other
        // thread.
        QVERIFY(other != 0 && other != mine);
    }
};

VELMORA_TEST(TstErrors, "errors")
#include "tst_errors.moc"
