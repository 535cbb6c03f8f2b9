// Times the settings store writing and reading 1,000 keys and the vault's open, on real
// files in a temporary folder. Usage: bench_o1works [runs]
#include "o1localsecrets.h"
#include "o1secvault.h"
#include "o1settingsstore.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTextStream>

#include <openssl/provider.h>

#include <algorithm>
#include <functional>
#include <vector>

namespace {

struct Figures {
    double medianMs = 0;
    double minMs = 0;
    double maxMs = 0;
};

// Calls run the given number of times and times each call by itself. The median is element runs /
// 2 of the sorted times: with 50 runs that is index 25, the upper of the two middle values. runs
// must be at least 1, since an empty list has no front or back; main() ensures it.
Figures measure(int runs, const std::function<void()> &run)
{
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer timer;
        timer.start();
        run();
        times.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    std::sort(times.begin(), times.end());
    return {times[times.size() / 2], times.front(), times.back()};
}

void report(QTextStream &out, const QString &what, int runs, const Figures &figures)
{
    // The label is padded to 44 columns so that the figures line up; a longer one is not cut.
    out << what.leftJustified(44) << QStringLiteral(" median %1 ms  (min %2, max %3, %4 runs)\n")
                                          .arg(figures.medianMs, 0, 'f', 3)
                                          .arg(figures.minMs, 0, 'f', 3)
                                          .arg(figures.maxMs, 0, 'f', 3)
                                          .arg(runs);
}

}  // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // The vault's files are RC4-40, which only the legacy provider has.
    OSSL_PROVIDER_set_default_search_path(nullptr, VELMORA_OPENSSL_MODULESDIR);
    // Loading any provider explicitly stops OpenSSL from loading the default one by itself, so
    // both are named here. The search path must be set before this.
    if (!OSSL_PROVIDER_load(nullptr, "legacy") || !OSSL_PROVIDER_load(nullptr, "default"))
        return 1;
    // Quiet: the stores log at debug level on every read.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});

    // Text that is not a number converts to 0 and is raised to 1, as is a negative count; without
    // an argument there are 50 runs.
    const int runs = argc > 1 ? std::max(1, QString::fromLocal8Bit(argv[1]).toInt()) : 50;
    QTemporaryDir dir;
    const QString vaultFolder = dir.path() + QStringLiteral("/SecVault");
    QDir().mkpath(vaultFolder);
    QDir().mkpath(dir.path() + QStringLiteral("/UserSettings"));
    o1works::O1LocalSecrets::setDefaultFolder(dir.path());
    o1works::O1SecVault &vault = o1works::O1SecVault::instance();
    vault.init(vaultFolder);
    if (!vault.isOpen())
        return 1;

    const QString path = dir.path() + QStringLiteral("/UserSettings/UserClientSettings.dat");
    O1SettingsStore store;
    store.setFile(path);
    // Keys are padded to four digits, key0000 to key0999, so all of them have the same length.
    for (int i = 0; i < 1000; ++i)
        store.setValue(QStringLiteral("key%1").arg(i, 4, 10, QLatin1Char('0')),
                       QStringLiteral("value of key %1, 0123456789abcdef").arg(i));

    QTextStream out(stdout);
    // Must come before the read measurement, which reads the file these writes leave behind.
    // qFatal() ends the process, so a failed write never turns into a figure.
    report(out, QStringLiteral("settings store write, 1000 keys"), runs, measure(runs, [&] {
               if (!store.writeToFile())
                   qFatal("settings store write failed");
           }));
    // A new store for each run, so its construction and destruction are part of the time.
    report(out, QStringLiteral("settings store read (setFile), 1000 keys"), runs, measure(runs, [&] {
               O1SettingsStore reader;
               reader.setFile(path);
           }));
    // Fetched once outside the timed call, so the figure covers open() alone. The vault is already
    // open from init() above, so each run opens it again.
    const QString passphrase = o1works::O1SecVault::defaultPassphrase().value_or(QString());
    report(out, QStringLiteral("vault open"), runs, measure(runs, [&] { vault.open(passphrase); }));
    out << QStringLiteral("settings file size, 1000 keys: %1 bytes\n").arg(QFileInfo(path).size());
    return 0;
}
