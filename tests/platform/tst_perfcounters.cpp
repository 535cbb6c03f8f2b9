/*
 * Sets counters and WMI instances on a simulated host and reads them back through
 * Host::instance(), in the order of calls the Windows interfaces ask for. A PDH query is opened,
 * given a counter, collected and closed, and its array is asked first for a size and then for the
 * items. A WMI refresher needs COM on its thread, and its enumerator has objects only after a
 * refresh. init() installs the host anew before each test.
 */
#include "temporarysimhost.h"
#include "testregistry.h"

#include "vplat/codes.h"
#include "vplat/com.h"
#include "vplat/host.h"
#include "vplat/perfcounters.h"
#include "vplat/wmi.h"

#include <QTest>

#include <memory>
#include <thread>

using namespace vplat;

// Performance counters over pdh.json and the high-performance WMI enumerators: the
// calling protocols the agent relies on and their failures.
class TstPerfCounters : public QObject {
    Q_OBJECT

    std::unique_ptr<TemporaryHostDir> m_dir;
    sim::SimHost m_host = sim::SimHost::open(QString());

private Q_SLOTS:
    void init() { QVERIFY(installTemporarySimHost(m_dir, m_host)); }

    void sizeFirstThenItems()
    {
        QVERIFY(m_host.pdh().setCounter(QStringLiteral("\\GPU Engine(*)\\Utilization Percentage"),
                                        {{QStringLiteral("pid_1_eng_0_engtype_3D"), 12.5},
                                         {QStringLiteral("pid_1_eng_1_engtype_Copy"), 50},
                                         {QStringLiteral("pid_2_eng_0_engtype_3D"), 7}}));
        PerfCounters pdh = Host::instance().pdh();
        PdhQuery query;
        QCOMPARE(pdh.openQuery(&query), 0);
        PdhCounter counter;
        // A pattern in place of "*" selects instances, without case.
        QCOMPARE(pdh.addEnglishCounter(query, QStringLiteral("\\gpu engine(*ENGTYPE_3D)\\Utilization Percentage"), &counter),
                 0);
        quint32 bytes = 0;
        // The counter is there, but nothing has been collected yet, so there is nothing to format.
        QCOMPARE(pdh.formattedCounterArray(counter, 0x200, &bytes, nullptr), HrPdhNoData);
        QCOMPARE(pdh.collectQueryData(query), 0);
        // Without a list to fill, the call gives the size needed in bytes. HrPdhMoreData is the
        // expected answer to this first step, not a failure.
        QCOMPARE(pdh.formattedCounterArray(counter, 0x200, &bytes, nullptr), HrPdhMoreData);
        QVERIFY(bytes > 0);
        QList<PdhItem> items;
        // bytes goes in with the size from the call before, as the room the caller has.
        QCOMPARE(pdh.formattedCounterArray(counter, 0x200, &bytes, &items), 0);
        // The pattern takes the two instances that end in engtype_3D, with 12.5 and 7, and leaves
        // out the Copy engine's 50.
        QCOMPARE(items.size(), 2);
        QCOMPARE(items.first().instanceName, QStringLiteral("pid_1_eng_0_engtype_3D"));
        QCOMPARE(items.first().value, 12.5);

        // Values as of the last collection, not of the file.
        QVERIFY(m_host.pdh().setCounter(QStringLiteral("\\GPU Engine(*)\\Utilization Percentage"), {}));
        QCOMPARE(pdh.formattedCounterArray(counter, 0x200, &bytes, &items), 0);
        QCOMPARE(items.size(), 2);
        QCOMPARE(pdh.collectQueryData(query), 0);
        // Back to 0 to ask for the size again. After collecting the emptied counter the status is
        // still HrPdhMoreData, but with 0 bytes, so this status alone does not promise items.
        bytes = 0;
        QCOMPARE(pdh.formattedCounterArray(counter, 0x200, &bytes, nullptr), HrPdhMoreData);
        QCOMPARE(bytes, 0u);

        QCOMPARE(pdh.closeQuery(query), 0);
        // query still holds the closed handle; a late collection and a second close are both
        // answered with a status.
        QCOMPARE(pdh.collectQueryData(query), HrPdhInvalidHandle);
        QCOMPARE(pdh.closeQuery(query), HrPdhInvalidHandle);
    }

    void failures()
    {
        PerfCounters pdh = Host::instance().pdh();
        PdhQuery query;
        QCOMPARE(pdh.openQuery(&query), 0);
        PdhCounter counter;
        // An unknown object and a text that is no path have statuses of their own. Neither call
        // adds a counter, so the collection after them finds no data.
        QCOMPARE(pdh.addCounter(query, QStringLiteral("\\No Such Object(*)\\Counter"), &counter), HrPdhNoObject);
        QCOMPARE(pdh.addCounter(query, QStringLiteral("not a path"), &counter), HrPdhNoCounter);
        QCOMPARE(pdh.collectQueryData(query), HrPdhNoData);
        // The injected number comes back as the result of openQuery, where it equals
        // HrPdhInvalidHandle, and the query passed in stays invalid.
        QVERIFY(m_host.faults().inject(QStringLiteral("pdh"), QStringLiteral("openQuery"), {}, 0xC0000BBC));
        PdhQuery failed;
        QCOMPARE(pdh.openQuery(&failed), HrPdhInvalidHandle);
        QVERIFY(!failed.isValid());
    }

    void hiPerfEnumerator()
    {
        // Big is 2 to the power of 33, given as text. It does not fit 32 bits, so below
        // readDword() answers with a type mismatch and readQword() gives the whole number.
        QVERIFY(m_host.wmi().setInstances(QStringLiteral("root\\cimv2"), QStringLiteral("Sample"),
                                          {{{QStringLiteral("Name"), QStringLiteral("a")},
                                            {QStringLiteral("Small"), 7},
                                            {QStringLiteral("Big"), QStringLiteral("8589934592")}}}));
        // COM lives per thread: the enumerator is made and refreshed on a thread of its own,
        // which notes every mismatch.
        QStringList mismatches;
        // Notes a mismatch and goes on, where QCOMPARE would return from the function it stands
        // in. The list has no lock: only the worker writes it, and it is read after join().
        const auto expect = [&mismatches](int line, qint64 actual, qint64 expected) {
            if (actual != expected)
                mismatches << QStringLiteral("line %1: %2, expected %3").arg(line).arg(actual).arg(expected);
        };
        std::thread worker([&] {
            WmiRefresher refresher;
            WmiServices services;
            // Asked before comInitialize() on purpose: without COM on this thread no refresher is
            // made.
            expect(__LINE__, Host::instance().wmi().createRefresher(&refresher), HrCoNotInitialized);
            expect(__LINE__, comInitialize(ComModel::ApartmentThreaded), HrOk);
            expect(__LINE__, Host::instance().wmi().createRefresher(&refresher), HrOk);
            expect(__LINE__, Host::instance().wmi().connectServer(QStringLiteral("root\\cimv2"), &services), HrOk);
            WmiHiPerfEnum hiPerfEnum;
            qint32 id = 0;
            expect(__LINE__, refresher.addEnum(services, QStringLiteral("NoSuchClass"), &hiPerfEnum, &id),
                   HrWbemInvalidClass);
            expect(__LINE__, refresher.addEnum(services, QStringLiteral("Sample"), &hiPerfEnum, &id), HrOk);
            QList<WmiObjectAccess> objects;
            expect(__LINE__, hiPerfEnum.objects(&objects), HrOk);
            expect(__LINE__, objects.size(), 0);   // until the first refresh
            expect(__LINE__, refresher.refresh(0), HrOk);
            expect(__LINE__, hiPerfEnum.objects(&objects), HrOk);
            expect(__LINE__, objects.size(), 1);
            // first() must not be called on an empty list; the wrong size has been noted by then.
            if (objects.isEmpty())
                return;
            const WmiObjectAccess object = objects.first();
            // missing starts at 7 so that the 0 after the failed lookup shows that the call itself
            // wrote it.
            qint32 small = 0, big = 0, name = 0, missing = 7;
            // Written "small" for the property Small: names are found without regard to case.
            expect(__LINE__, object.propertyHandle(QStringLiteral("small"), &small), HrOk);
            expect(__LINE__, object.propertyHandle(QStringLiteral("Big"), &big), HrOk);
            expect(__LINE__, object.propertyHandle(QStringLiteral("Name"), &name), HrOk);
            expect(__LINE__, object.propertyHandle(QStringLiteral("Missing"), &missing), HrWbemNotFound);
            expect(__LINE__, missing, 0);
            quint32 dword = 0;
            quint64 qword = 0;
            QString text;
            expect(__LINE__, object.readDword(small, &dword), HrOk);
            expect(__LINE__, dword, 7);
            expect(__LINE__, object.readDword(big, &dword), HrWbemTypeMismatch);
            expect(__LINE__, object.readQword(big, &qword), HrOk);
            expect(__LINE__, qint64(qword), qint64(8589934592));
            expect(__LINE__, object.readText(name, &text), HrOk);
            expect(__LINE__, text == QLatin1String("a"), true);
            // 0 is what the failed lookup left in missing, and reading with it is refused as a bad
            // argument.
            expect(__LINE__, object.readDword(0, &dword), HrInvalidArg);
            // An id that was never given out is not found, and the real one can still be removed
            // after it.
            expect(__LINE__, refresher.remove(id + 100, 0), HrWbemNotFound);
            expect(__LINE__, refresher.remove(id, 0), HrOk);
        });
        // The lambda works on locals of this function by reference, so the thread must end before
        // they are read or go away.
        worker.join();
        QVERIFY2(mismatches.isEmpty(), qPrintable(mismatches.join(QLatin1Char('\n'))));
    }
};

VELMORA_TEST(TstPerfCounters, "perfcounters")
#include "tst_perfcounters.moc"
