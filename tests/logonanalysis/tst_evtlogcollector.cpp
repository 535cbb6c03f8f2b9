/*
 * Qt tests that run a log collector against a simulated host and check what it returns, logs and
 * keeps from the newest matching event. Before a test runs, init() seeds three events out of time
 * order. A test then calls getWinEvent() with a query and reads the rendered values through typed
 * accessors. The later tests inject render faults or call getResults() to continue with the events
 * that the first query left.
 */
#include "logcapture.h"
#include "temporarysimhost.h"
#include "testregistry.h"

#include "o1evtlogcollector.h"

#include "vplat/codes.h"
#include "vplat/eventlog.h"
#include "vplat/host.h"

#include <QTest>

#include <memory>

using namespace vplat;

namespace {

constexpr qint64 kReaderT0 = 1714550400000;   // 2024-05-01T08:00:00Z
const QString kReaderChannel = QStringLiteral("Velmora-Test/Operational");

// The two-argument arg() substitutes in a single pass, so a percent sign inside the clauses is not
// taken for a placeholder. Nothing is XML-escaped here: callers must pass text that is already
// valid inside the element and the single-quoted attribute.
QString readerQuery(const QString &clauses, const QString &channel = kReaderChannel)
{
    return QStringLiteral("<QueryList> <Query Path='%1'> <Select>%2</Select>  </Query></QueryList>").arg(channel, clauses);
}

EvtRecord readerEvent(qint64 utcMs, std::optional<quint16> qualifiers = std::nullopt)
{
    EvtRecord event;
    event.channel = kReaderChannel;
    event.eventId = 7;
    event.qualifiers = qualifiers;
    event.processId = 4242;
    event.timeCreated = EventLog::fileTimeFromMs(utcMs);
    // The tests address these values by position, 0 to 3, so their order must stay as it is.
    event.data = {{QStringLiteral("Wide"), EvtValue{EvtVarTypeHexInt64, QVariant::fromValue<quint64>(0x180000001ull)}},
                  {QStringLiteral("Small"), EvtValue{EvtVarTypeHexInt64, QVariant::fromValue<quint64>(0x2a)}},
                  {QStringLiteral("Who"), EvtValue{EvtVarTypeSid, QStringLiteral("S-1-5-21-1-2-3-1105")}},
                  {QStringLiteral("Bad"), EvtValue{EvtVarTypeSid, QStringLiteral("not a SID")}}};
    return event;
}

}  // namespace

// The event-log reader: one query, the newest event, its values read by type.
class TstEvtLogCollector : public QObject {
    Q_OBJECT

    std::unique_ptr<TemporaryHostDir> m_dir;
    // Members are destroyed in reverse order, so the host goes before the directory object
    // declared above it.
    sim::SimHost m_host = sim::SimHost::open(QString());

private Q_SLOTS:
    void initTestCase()
    {
        // A zone other than UTC exposes a mix-up of the two: 08:00 UTC is 10:00 in Berlin on that
        // day, so UTC read as local time would be two hours off. tzset() makes the C library pick
        // up the changed variable.
        qputenv("TZ", "Europe/Berlin");
        tzset();
    }

    void init()
    {
        QVERIFY(installTemporarySimHost(m_dir, m_host));
        // The newest event sits in the middle, so taking the first or the last one added would
        // fail. It alone has qualifiers, which also marks it out in typedReads().
        QVERIFY(m_host.eventLog().add({readerEvent(kReaderT0 + 1000), readerEvent(kReaderT0 + 3000, 0x4000), readerEvent(kReaderT0 + 2000)}));
        EventLog::resetCallCounts();
    }

    // Column names and types must match the QFETCH lines in queries().
    void queries_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<int>("result");
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("logged");
        QTest::newRow("channel not found") << readerQuery(QStringLiteral("*[System[(EventID=7)]]"), QStringLiteral("Nope/Operational"))
                                           << int(ErrorEvtChannelNotFound) << 0 << "The channel was not found.\n";
        QTest::newRow("invalid query") << readerQuery(QStringLiteral("*[System[Level=7]]")) << int(ErrorEvtInvalidQuery) << 0
                                       << "The query is not valid.";
        QTest::newRow("no match") << readerQuery(QStringLiteral("*[System[(EventID=8)]]")) << 0 << 0
                                  << "Number of events returned  0";
        // All three seeded events match, yet the count is 1 because it tells how many events were
        // fetched, not how many match.
        QTest::newRow("several matches") << readerQuery(QStringLiteral("*[System[(EventID=7)]]")) << 0 << 1
                                         << "Number of events returned :  1";
    }

    void queries()
    {
        QFETCH(QString, query);
        QFETCH(int, result);
        QFETCH(int, count);
        QFETCH(QString, logged);
        LogCapture log;
        O1EvtLogCollector collector;
        // No row expects -5, so the count must be overwritten even when the query fails.
        int fetched = -5;
        QCOMPARE(collector.getWinEvent(QString(), query, fetched), result);
        QCOMPARE(fetched, count);
        QVERIFY2(log.contains(logged), qPrintable(log.allText()));
        // Only an event that was found is rendered: the newest.
        const QDateTime expected = count ? QDateTime::fromMSecsSinceEpoch(kReaderT0 + 3000) : QDateTime::fromMSecsSinceEpoch(0);
        QCOMPARE(collector.readDateProperty(EvtSystemTimeCreated), expected);
        // QDateTime equality compares instants, so a UTC result would pass the check above; the
        // time spec needs its own.
        QCOMPARE(collector.readDateProperty(EvtSystemTimeCreated).timeSpec(), Qt::LocalTime);
        // The epoch doubles as the fallback, so only this call tells a missing time from a real
        // one.
        QCOMPARE(collector.hasDateProperty(EvtSystemTimeCreated), count > 0);
        QVERIFY(!log.contains(QStringLiteral("EvtNext failed with  259")));
    }

    void typedReads()
    {
        LogCapture log;
        O1EvtLogCollector collector;
        int count = 0;
        QCOMPARE(collector.getWinEvent(QString(), readerQuery(QStringLiteral("*[System[(EventID=7)]]")), count), 0);
        QCOMPARE(count, 1);
        // Only the low 32 bits, signed.
        QCOMPARE(collector.readUserIntProperty(0), int(0x80000001u));
        QCOMPARE(collector.readUserIntProperty(1), 42);
        // A SID read as an integer gives 0 and logs its type number.
        QCOMPARE(collector.readUserIntProperty(2), 0);
        QVERIFY(log.contains(QStringLiteral("Type is :  19")));
        // Index 9 lies past the four values and also gives 0.
        QCOMPARE(collector.readUserIntProperty(9), 0);
        QCOMPARE(collector.readUserSidProperty(2), QStringLiteral("S-1-5-21-1-2-3-1105"));
        QVERIFY(collector.readUserSidProperty(0).isNull());
        // This value is typed as a SID but its text is not one, so the type alone is not enough.
        QVERIFY(collector.readUserSidProperty(3).isNull());
        // The event id carries its qualifiers in the high half; the process id does not.
        QCOMPARE(collector.readSystemIntProperty(EvtSystemEventID), 0x40000007u);
        QCOMPARE(collector.readSystemIntProperty(EvtSystemProcessID), 4242u);
    }

    void withoutQualifiers()
    {
        // The seeded newest event has qualifiers and must go first.
        QVERIFY(m_host.eventLog().clear());
        QVERIFY(m_host.eventLog().add(readerEvent(kReaderT0)));
        O1EvtLogCollector collector;
        int count = 0;
        collector.getWinEvent(QString(), readerQuery(QStringLiteral("*[System[(EventID=7)]]")), count);
        QCOMPARE(collector.readSystemIntProperty(EvtSystemEventID), 7u);
    }

    void nothingRendered()
    {
        O1EvtLogCollector fresh;
        QCOMPARE(fresh.readDateProperty(EvtSystemTimeCreated), QDateTime::fromMSecsSinceEpoch(0));
        QVERIFY(!fresh.hasDateProperty(EvtSystemTimeCreated));
        QCOMPARE(fresh.readSystemIntProperty(EvtSystemProcessID), 0u);
        QCOMPARE(fresh.readUserIntProperty(0), 0);
        QVERIFY(fresh.readUserSidProperty(2).isNull());

        // The system values fail to render: the event still counts, its time is the epoch.
        QVERIFY(m_host.faults().inject(QStringLiteral("eventlog"), QStringLiteral("renderSystem"),
                                       {{QStringLiteral("channel"), kReaderChannel}}, ErrorInvalidData));
        LogCapture log;
        O1EvtLogCollector collector;
        int count = 0;
        QCOMPARE(collector.getWinEvent(QString(), readerQuery(QStringLiteral("*[System[(EventID=7)]]")), count), 0);
        QCOMPARE(count, 1);
        QVERIFY(log.contains(QStringLiteral("EvtRender failed with  13")));
        QCOMPARE(collector.readDateProperty(EvtSystemTimeCreated), QDateTime::fromMSecsSinceEpoch(0));
        QVERIFY(!collector.hasDateProperty(EvtSystemTimeCreated));
        // System and user values render separately, so the user values survive the failure.
        QCOMPARE(collector.readUserIntProperty(1), 42);
    }

    // The user values of the newest fail: the next one's are kept.
    void userRenderFailureTriesTheNext()
    {
        QVERIFY(m_host.faults().inject(QStringLiteral("eventlog"), QStringLiteral("renderUser"),
                                       {{QStringLiteral("channel"), kReaderChannel}}, ErrorInvalidData));
        O1EvtLogCollector collector;
        int count = 0;
        QVERIFY(collector.getWinEvent(QString(), readerQuery(QStringLiteral("*[System[(EventID=7)]]")), count) == 0);
        QCOMPARE(count, 1);
        // The failed event was counted, but its user values read as 0.
        QCOMPARE(collector.readUserIntProperty(1), 0);
        // The count goes in as the most events to try and comes out as the number looked at. The
        // event at +2000 renders, so the search stops at 1 of 2.
        count = 2;
        collector.getResults(count);
        QCOMPARE(count, 1);
        QCOMPARE(collector.readUserIntProperty(1), 42);
        QCOMPARE(collector.readDateProperty(EvtSystemTimeCreated), QDateTime::fromMSecsSinceEpoch(kReaderT0 + 2000));
    }

    void moreThanTwentyRefused()
    {
        O1EvtLogCollector collector;
        int count = 0;
        collector.getWinEvent(QString(), readerQuery(QStringLiteral("*[System[(EventID=7)]]")), count);
        const quint64 fetches = EventLog::callCount(QStringLiteral("next"));
        count = 21;
        QCOMPARE(collector.getResults(count), 0);
        // A refused request leaves the count untouched and fetches nothing.
        QCOMPARE(count, 21);
        QCOMPARE(EventLog::callCount(QStringLiteral("next")), fetches);
        // The first of the two left renders: one looked at.
        count = 20;
        collector.getResults(count);
        QCOMPARE(count, 1);
        QCOMPARE(EventLog::callCount(QStringLiteral("next")), fetches + 1);
    }
};

// The moc output is included last because it needs the complete class, which is defined in this
// source file.
VELMORA_TEST(TstEvtLogCollector, "evtlogcollector")
#include "tst_evtlogcollector.moc"
