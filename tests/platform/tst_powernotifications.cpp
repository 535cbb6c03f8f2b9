#include "cpuquietprobe.h"
#include "temporarysimhost.h"
#include "testregistry.h"

#include "vplat/errors.h"
#include "vplat/host.h"
#include "vplat/journal.h"
#include "vplat/powernotifications.h"

#include <QDir>
#include <QMutex>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTest>
#include <QThread>

#include <memory>

using namespace vplat;

namespace {

// What a registration received, from the delivering thread.
struct Received {
    QMutex lock;
    QList<quint32> events;
    QList<Qt::HANDLE> threads;

    QList<quint32> all()
    {
        QMutexLocker locker(&lock);
        return QList<quint32>(events.cbegin(), events.cend());
    }
};

quint32 record(void *context, quint32 eventType, void *setting)
{
    auto *received = static_cast<Received *>(context);
    QMutexLocker locker(&received->lock);
    received->events.append(setting ? 0 : eventType);
    received->threads.append(QThread::currentThreadId());
    return 0;
}

}  // namespace

// Suspend and resume events of the simulated host reach the registered callbacks on a
// thread of the layer, in order, and only while registered.
class TstPowerNotifications : public QObject {
    Q_OBJECT

    std::unique_ptr<TemporaryHostDir> m_dir;
    sim::SimHost m_host = sim::SimHost::open(QString());

private Q_SLOTS:
    void init() { QVERIFY(installTemporarySimHost(m_dir, m_host)); }
    void cleanup()
    {
        QCOMPARE(PowerNotifications::registrationCount(), 0);
        m_dir.reset();
    }

    void eventsInOrderWhileRegistered()
    {
        // Events before the registration are the past: not delivered.
        QVERIFY(m_host.power().suspend());
        Received received;
        quint64 handle = PowerNotifications::NoRegistration;
        QCOMPARE(PowerNotifications().registerSuspendResume(&record, &received, &handle), ErrorSuccess);
        QVERIFY(m_host.power().suspend());
        QVERIFY(m_host.power().statusChange());
        QVERIFY(m_host.power().resume());
        QTRY_COMPARE_WITH_TIMEOUT(received.all(), (QList<quint32>{4, 10, 7}), 30000);
        {
            QMutexLocker locker(&received.lock);
            QVERIFY(!received.threads.contains(QThread::currentThreadId()));
        }
        QCOMPARE(PowerNotifications().unregisterSuspendResume(handle), ErrorSuccess);
        QCOMPARE(PowerNotifications().unregisterSuspendResume(handle), ErrorInvalidHandle);

        // After the unregistration nothing more arrives; a second registration sees only
        // what follows it (its own events are the sentinel).
        QVERIFY(m_host.power().suspend());
        Received later;
        QCOMPARE(PowerNotifications().registerSuspendResume(&record, &later, &handle), ErrorSuccess);
        QVERIFY(m_host.power().resume());
        QTRY_COMPARE_WITH_TIMEOUT(later.all(), QList<quint32>{7}, 30000);
        QCOMPARE(PowerNotifications().unregisterSuspendResume(handle), ErrorSuccess);
        QCOMPARE(received.all(), (QList<quint32>{4, 10, 7}));

        QStringList journal;
        for (const QJsonObject &entry : Host::instance().journal().entries(QStringLiteral("power")))
            journal << entry.value(QStringLiteral("action")).toString() + QLatin1Char(' ')
                           + QString::number(entry.value(QStringLiteral("event")).toInt());
        QCOMPARE(journal, (QStringList{"register 0", "deliver 4", "deliver 10", "deliver 7", "unregister 0",
                                       "register 0", "deliver 7", "unregister 0"}));
    }

    void registrationFault()
    {
        QVERIFY(m_host.faults().inject(QStringLiteral("power"), QStringLiteral("registerSuspendResume"), {}, 5));
        Received received;
        quint64 handle = PowerNotifications::NoRegistration;
        QCOMPARE(PowerNotifications().registerSuspendResume(&record, &received, &handle), ErrorAccessDenied);
        QCOMPARE(lastError(), ErrorAccessDenied);
        QCOMPARE(handle, PowerNotifications::NoRegistration);
        QCOMPARE(PowerNotifications().registerSuspendResume({}, &received, &handle), ErrorInvalidParameter);
    }

    // A look at the inbox that fails tells nothing of where the events already there end:
    // the registration stands, and the delivery takes its start at the first look that
    // answers, never delivering what came before it; a look that fails under a
    // registration delivers nothing twice.
    void inboxThatDoesNotLook()
    {
        QVERIFY(m_host.power().suspend());
        QVERIFY(m_host.faults().inject(QStringLiteral("power"), QStringLiteral("inboxSize"), {}, ErrorIoDevice,
                                       1000000));
        Received received;
        quint64 handle = PowerNotifications::NoRegistration;
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("power inbox did not look")));
        QCOMPARE(PowerNotifications().registerSuspendResume(&record, &received, &handle), ErrorSuccess);
        auto unregister =
            qScopeGuard([&handle] { QCOMPARE(PowerNotifications().unregisterSuspendResume(handle), ErrorSuccess); });
        QCOMPARE(PowerNotifications::registrationCount(), 1);
        // Before any look answers: not delivered, whenever the start is taken.
        QVERIFY(m_host.power().statusChange());
        QVERIFY(m_host.faults().clear());
        // Resumes until one arrives: those before the start are not delivered either.
        bool posted = true;
        const auto resumeArrived = [&] {
            if (!received.all().isEmpty())
                return true;
            posted = posted && m_host.power().resume();
            return false;
        };
        QTRY_VERIFY_WITH_TIMEOUT(resumeArrived(), 30000);
        QVERIFY(posted);

        QVERIFY(m_host.faults().inject(QStringLiteral("power"), QStringLiteral("inboxSize"), {}, ErrorIoDevice));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("power inbox did not look")));
        QVERIFY(m_host.power().statusChange());
        QTRY_COMPARE_WITH_TIMEOUT(m_host.faults().pending(), 0, 30000);
        QVERIFY(m_host.power().suspend());
        QTRY_VERIFY_WITH_TIMEOUT(received.all().size() >= 3 && received.all().last() == 4, 30000);
        QList<quint32> all = received.all();
        QCOMPARE(all.mid(all.size() - 2), (QList<quint32>{10, 4}));
        all.resize(all.size() - 2);
        QVERIFY(!all.isEmpty());
        QCOMPARE(all.count(7), all.size());
        unregister.dismiss();
        QCOMPARE(PowerNotifications().unregisterSuspendResume(handle), ErrorSuccess);
    }

    // The root removed under a registration: the delivering thread warns once and waits,
    // quietly, and still ends at the unregistration.
    void rootRemovedUnderARegistration()
    {
        Received received;
        quint64 handle = PowerNotifications::NoRegistration;
        QCOMPARE(PowerNotifications().registerSuspendResume(&record, &received, &handle), ErrorSuccess);
        QVERIFY(QDir(m_host.root()).removeRecursively());
        CpuQuietProbe probe(std::chrono::milliseconds(2000));
        probe.run();
        QVERIFY2(probe.share() <= 0.10, qPrintable(probe.summary()));
        QCOMPARE(PowerNotifications().unregisterSuspendResume(handle), ErrorSuccess);
        QVERIFY(received.all().isEmpty());
    }
};

VELMORA_TEST(TstPowerNotifications, "powernotifications")
#include "tst_powernotifications.moc"
