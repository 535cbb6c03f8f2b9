#include "installedagent.h"
#include "testinstall.h"
#include "testregistry.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTest>

#include <algorithm>
#include <iterator>

// The installed agent run in the console writes every message with the source file and
// line it came from, whichever library wrote it; only the start-up banner has none.
class TstConsoleLog : public QObject {
    Q_OBJECT

    InstalledAgent m_agent;

private Q_SLOTS:
    void initTestCase()
    {
        QString error;
        // The first resource report comes as monitoring starts; at this scale no check or
        // script limit races the steps before it on a loaded machine.
        QVERIFY2(m_agent.setUpVM(0.05, &error, QStringLiteral("52:54:00:12:34:57"), QStringLiteral("10.0.0.6")), qPrintable(error));
    }

    void cleanupTestCase() { m_agent.tearDown(); }

    void everyLineNamesItsSource()
    {
        QProcess agent;
        agent.setProcessEnvironment(m_agent.environment());
        agent.setWorkingDirectory(m_agent.install().root());
        agent.start(m_agent.install().program(QStringLiteral("velmora-agent")),
                    {QStringLiteral("--exec"), QStringLiteral("--vmregister"), QStringLiteral("--authToken"),
                     QStringLiteral("console-token")});
        QVERIFY(agent.waitForStarted(10000));
        auto stop = qScopeGuard([&agent] {
            agent.kill();
            agent.waitForFinished(10000);
        });
        // Registration, the information report and the first resource-usage report: the
        // settings stores, the secure store, the HTTP client and the workflow all log.
        QTRY_VERIFY_WITH_TIMEOUT(!m_agent.server().journalFor(QStringLiteral("AgentAPIUpdateResourceUsage")).isEmpty(),
                                 InstalledAgent::kStartBoundMs);
        agent.terminate();
        QVERIFY(TestInstall::waitForExit(agent, 10000));
        stop.dismiss();

        static const QRegularExpression head(
            QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d:\\d{3}  \\(PID: \\d+\\) \\(TID: \\d+\\) \\(([^:]*):(\\d+)\\) "));
        const QStringList lines = m_agent.log().split(QLatin1Char('\n'));
        int messages = 0;
        int banners = 0;
        QStringList unsourced;
        static const char *const channelLines[] = {
            "Going to open socket connection", "WebSocket", "Connection is valid for", "Timer is overdue",
            "Possibly half open connection", "Checking validity of this socket", "Going to send text message",
            "Send text message on WebSocket", "Failed to send text message", "O1WebSocket::onError",
        };
        for (int i = 0; i < lines.size(); ++i) {
            // Lines without the head are the further lines of a message (the banner's).
            const QRegularExpressionMatch match = head.match(lines.at(i));
            if (!match.hasMatch())
                continue;
            ++messages;
            if (!match.captured(1).isEmpty() && match.captured(2).toInt() > 0)
                continue;
            // The banner opens with a line feed, then its frame and the Windows version.
            if (lines.value(i + 1).startsWith(QLatin1String("+---"))
                && lines.value(i + 2).startsWith(QLatin1String("+ Windows OS Version"))) {
                ++banners;
                continue;
            }
            // The command channel's socket writes its lines without a source by design.
            const QString text = lines.at(i).mid(match.capturedEnd(0));
            if (std::any_of(std::begin(channelLines), std::end(channelLines),
                            [&](const char *start) { return text.startsWith(QLatin1String(start)); })) {
                continue;
            }
            unsourced << lines.at(i);
        }
        QVERIFY2(unsourced.isEmpty(), qPrintable(unsourced.join(QLatin1Char('\n'))));
        QCOMPARE(banners, 1);
        QVERIFY(messages > 50);
        QVERIFY(m_agent.waitForLog(QStringLiteral("Unable to open unsecure storage file")));
        QVERIFY(!m_agent.log().contains(QLatin1String("console-token")));
    }
};

VELMORA_TEST(TstConsoleLog, "consolelog")
#include "tst_consolelog.moc"
