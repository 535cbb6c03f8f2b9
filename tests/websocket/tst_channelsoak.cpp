#include "channelsoak.h"
#include "testpaths.h"
#include "testregistry.h"

#include <QString>
#include <QTest>

// Reconnections in a row against velmora-devcontrol as a process: under the sanitizers this
// shows the manager, the connection and the HTTP client leave nothing behind per cycle.
class TstChannelSoak : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void reconnections()
    {
        ChannelSoak soak;
        QString error;
        // Each cycle's check follows the close at once; the check timer's 3 s lie far above
        // a reconnection on a loaded machine, so its turns never cut one short.
        QVERIFY2(soak.setUp(velmora::test::buildProgram(QStringLiteral("velmora-devcontrol")), 0.05, &error),
                 qPrintable(error));
        // The first connection reads the system's authorities first, many seconds under
        // the sanitizers on a loaded machine.
        QVERIFY(soak.start(60000));
        for (int i = 0; i < 200; ++i)
            QVERIFY2(soak.cycle(30000), qPrintable(QStringLiteral("cycle %1").arg(i)));
    }
};

VELMORA_TEST(TstChannelSoak, "channelsoak")
#include "tst_channelsoak.moc"
