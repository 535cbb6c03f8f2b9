#include "testinstall.h"
#include "testregistry.h"

#include <QFileInfo>
#include <QTest>

class TstInstallLayout : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void layoutIsFlat()
    {
        TestInstall install;
        QVERIFY(install.isValid());
        QString error;
        QVERIFY2(install.install(&error), qPrintable(error));

        const QFileInfo agent(install.program(QStringLiteral("velmora-agent")));
        QVERIFY(agent.isFile() && agent.isExecutable());
        QVERIFY(QFileInfo(install.program(QStringLiteral("legacy.so"))).isFile());
        QVERIFY(QFileInfo(install.installDir() + QStringLiteral("/VelmoraScripts/VLWatchDog.ps1")).isFile());

        QVERIFY(install.writePlatformIni());
        // Without arguments the agent is a service process waiting for its manager; a first
        // argument that is no verb makes it log and end at once.
        const TestInstall::Result run = install.run(QStringLiteral("velmora-agent"), {QStringLiteral("--version")}, 30000);
        QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.describe()));
    }
};

VELMORA_TEST(TstInstallLayout, "installlayout")
#include "tst_installlayout.moc"
