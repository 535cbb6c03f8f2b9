#include "outputrelay.h"
#include "sanitizerlogs.h"
#include "testdeadline.h"
#include "testinstall.h"
#include "testprocesses.h"
#include "testregistry.h"

#include "vplat/timescale.h"

#include <QCoreApplication>
#include <QMap>
#include <QTest>
#include <memory>

namespace velmora::test {

static QMap<QString, TestFactory> &registry()
{
    static QMap<QString, TestFactory> tests;
    return tests;
}

int registerTest(const char *name, TestFactory factory)
{
    registry().insert(QString::fromLatin1(name), std::move(factory));
    return registry().size();
}

}  // namespace velmora::test

int main(int argc, char *argv[])
{
    velmora::test::relayOutput();
    // Only the processes this one starts write their sanitizer reports to the phase's
    // folder: this process's own still reach CTest on stderr, where they fail this test
    // in the sanitizer preset and are counted in the tsan preset's summary.
    const char *testName =
        argc > 1 && velmora::test::registry().contains(QString::fromLocal8Bit(argv[1])) ? argv[1] : "";
    velmora::test::sendChildSanitizerReportsToPhaseFolder(argv[0], testName);
    velmora::test::startOrphanWatchdog(argc > 1 ? argv[1] : "");
    velmora::test::startDeadline();
    QCoreApplication app(argc, argv);
    vplat::setLeastNetworkBoundMs(velmora::test::kLeastNetworkBoundMs);
    vplat::setLeastChildProgramBoundMs(velmora::test::kLeastChildProgramBoundMs);
    const auto &tests = velmora::test::registry();

    QStringList args = app.arguments();
    QStringList selected;
    if (args.size() > 1 && tests.contains(args.at(1))) {
        selected << args.at(1);
        args.removeAt(1);
    } else {
        selected = tests.keys();
    }

    int failures = 0;
    for (const QString &name : selected) {
        std::unique_ptr<QObject> test(tests.value(name)());
        velmora::test::setRunningTestClass(test->metaObject()->className());
        failures += QTest::qExec(test.get(), args);
    }
    return failures == 0 ? 0 : 1;
}
