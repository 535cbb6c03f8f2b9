#include "channelsoak.h"
#include "testpaths.h"
#include "testregistry.h"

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
        QVERIFY2(soak.setUp(velmora::test::buildProgram(QStringLiteral("velmora-devcontrol")), 0.0005, &error), qPrintable(error));
        QVERIFY(soak.start(30000));
        for (int i = 0; i < 200; ++i)
            QVERIFY2(soak.cycle(30000), qPrintable(QStringLiteral("cycle %1").arg(i)));
    }
};

VELMORA_TEST(TstChannelSoak, "channelsoak")
#include "tst_channelsoak.moc"
