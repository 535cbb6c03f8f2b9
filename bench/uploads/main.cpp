// One pass of the log-upload controller over a Log folder, against the local control
// server on loopback as the built-in control host: 500 small rotated logs (merged into
// one upload) and one 64 MiB log (sent alone). Prints the time from the pass to the last
// accepted upload and the peak resident memory of the process meanwhile (the in-process
// server included). A plain executable: prints its figures and exits.
#include "devcontrolserver.h"
#include "o1fileuploadcontroller.h"
#include "uploadfile/o1fileuploader.h"

#include "vplat/certificatestores.h"
#include "vplat/host.h"
#include "vplat/hostconfig.h"
#include "vplat/sim/simhost.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QEventLoop>
#include <QTimer>
#include <QTextStream>
#include <QThread>

namespace {

// Resident memory in KiB from /proc/self/status ("VmHWM" peak, "VmRSS" now).
qint64 statusKiB(const char *key)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // Keys are passed with their colon, so the extra character skipped after the key is the tab
    // that follows it: "VmRSS:", a tab, "  5120 kB" leaves "5120 kB" after trimming, and the part
    // before the space gives 5120.
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(qstrlen(key) + 1).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

// Starts a new peak: the kernel resets VmHWM to the current resident size.
void resetPeak()
{
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    // If the file cannot be opened the old peak stands, and a later VmHWM reading may then include
    // memory used before this point.
    if (refs.open(QIODevice::WriteOnly))
        refs.write("5");
}

// Log-like text, written in chunks so the writer never holds the file.
bool writeLog(const QString &path, qint64 size, int seed)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QByteArray chunk;
    // Whole lines are added until the chunk reaches at least 1 MiB, so it may run slightly past
    // that. The seed varies the milliseconds and the TID from file to file.
    for (int i = 0; chunk.size() < 1 << 20; ++i)
        chunk += "2026-01-05T10:00:00:" + QByteArray::number((i * 7 + seed) % 1000)
                 + "  (PID: 4242) (TID: " + QByteArray::number(seed % 97)
                 + ") (rdsessionsmanager.cpp:" + QByteArray::number(i % 900) + ") Session " + QByteArray::number(i % 40)
                 + " state changed to " + QByteArray::number(i % 7) + "\r\n";
    qint64 left = size;
    while (left > 0) {
        // The last write is cut to what is left, so the file has exactly the asked size and may
        // end in the middle of a line. A file of 8192 bytes takes one write of the chunk's first 8
        // KiB.
        const qint64 n = qMin<qint64>(left, chunk.size());
        if (file.write(chunk.constData(), n) != n)
            return false;
        left -= n;
    }
    return true;
}

// A value of -1 means not measured, or for ms that the pass did not finish; main turns a negative
// ms into a failing exit code.
struct Figures {
    qint64 ms = -1;
    qint64 peakKiB = -1;
    qint64 startKiB = -1;
    int uploads = 0;
    qint64 bytesPosted = 0;
};

Figures runPass(devcontrol::DevControlServer &server, const QString &folder)
{
    O1FileUploader uploader(nullptr);
    QObject module;
    QThread thread;
    auto *controller = new O1FileUploadController;
    controller->initialize(&module, &uploader, folder, QStringLiteral("Velmora.log"), true);
    controller->setPeriodicUpload(true, 21600000);
    controller->moveToThread(&thread);
    QObject::connect(&thread, &QThread::started, controller, &O1FileUploadController::onStartTakingAction);
    // Direct, because the QThread object belongs to the calling thread, which blocks in wait() at
    // the end: a queued quit would never be delivered there and the wait would not return.
    QObject::connect(controller, &O1FileUploadController::taskFinished, &thread, &QThread::quit, Qt::DirectConnection);
    QObject::connect(&thread, &QThread::finished, controller, &QObject::deleteLater);

    Figures figures;
    // The lambda writes to a local of this function while the server outlives it, so the
    // connection must be cut before returning; otherwise the next pass would also write into dead
    // memory. Each journaled request counts as an upload, and a missing Content-Length adds 0.
    QObject::connect(&server, &devcontrol::DevControlServer::journaled, &server, [&](const QJsonObject &entry) {
        ++figures.uploads;
        figures.bytesPosted += entry.value(QStringLiteral("headers"))
                                   .toObject()
                                   .value(QStringLiteral("Content-Length"))
                                   .toString()
                                   .toLongLong();
    });
    thread.start();
    // An empty blocking call returns once the worker's event loop has reached it, so the start
    // slot has run by then. Events which that slot posted may be queued behind this first call;
    // the second call waits for those too.
    QMetaObject::invokeMethod(
        controller, [] {}, Qt::BlockingQueuedConnection);
    QMetaObject::invokeMethod(
        controller, [] {}, Qt::BlockingQueuedConnection);

    figures.startKiB = statusKiB("VmRSS:");
    resetPeak();
    QElapsedTimer timer;
    timer.start();
    // The controller lives in the worker thread, so this call is only queued, and the event loop
    // below runs while the pass is under way.
    QMetaObject::invokeMethod(controller, &O1FileUploadController::onUploadAllLogFiles);
    // The pass ends when the last file has been accepted and deleted.
    QEventLoop loop;
    QTimer poll;
    // An empty folder is the sign of completion, checked every 2 ms, which bounds the precision of
    // the time. After ten minutes the loop gives up.
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (QDir(folder).isEmpty(QDir::Files) || timer.elapsed() > 600000)
            loop.quit();
    });
    poll.start(2);
    loop.exec();
    // The loop also ends on the time limit, so the folder is looked at again: files still there
    // make the time -1.
    const bool done = QDir(folder).isEmpty(QDir::Files);
    figures.ms = done ? timer.elapsed() : -1;
    figures.peakKiB = statusKiB("VmHWM:");

    QMetaObject::invokeMethod(controller, &O1FileUploadController::onStopTakingAction);
    thread.wait();
    QObject::disconnect(&server, &devcontrol::DevControlServer::journaled, &server, nullptr);
    return figures;
}

}  // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);

    QTemporaryDir dir;
    vplat::sim::SimHost host = vplat::sim::SimHost::create(dir.filePath(QStringLiteral("host")));
    if (!host.isValid()) {
        out << "cannot create a simulated host\n";
        return 1;
    }
    host.installInThisProcess();
    devcontrol::DevControlServer server;
    server.setKeepJournalInMemory(false);
    QString error;
    // Port 0 lets the system choose a free port; the configuration below reads back the one
    // chosen.
    if (!server.start(0, &error)) {
        out << "cannot start the control server: " << error << '\n';
        return 1;
    }
    if (vplat::Host::instance()
            .certificates()
            .add(vplat::CertificateStores::LocalMachine, QStringLiteral("Root"), server.caCertificate().toDer())
            .isEmpty()) {
        out << "cannot trust the control server's CA\n";
        return 1;
    }
    vplat::HostConfig config = vplat::Host::instance().config();
    config.controlHost = QStringLiteral("127.0.0.1:%1").arg(server.port());
    vplat::Host::install(config);

    const QString small = dir.filePath(QStringLiteral("small"));
    QDir().mkpath(small);
    // The index becomes minutes and seconds, so each name is distinct: 499 gives 08-19.
    for (int i = 0; i < 500; ++i) {
        if (!writeLog(small
                          + QStringLiteral("/2026-01-5_10-%1-%2.log")
                                .arg(i / 60, 2, 10, QLatin1Char('0'))
                                .arg(i % 60, 2, 10, QLatin1Char('0')),
                      8192, i))
            return 1;
    }
    const QString large = dir.filePath(QStringLiteral("large"));
    QDir().mkpath(large);
    if (!writeLog(large + QStringLiteral("/2026-01-5_11-00-00.log"), 64 * 1024 * 1024, 1))
        return 1;

    const Figures f1 = runPass(server, small);
    out << QStringLiteral("500 files of 8 KiB (4000 KiB): %1 ms, %2 upload(s), %3 KiB posted, peak RSS %4 KiB "
                          "(%5 KiB before the pass)\n")
               .arg(f1.ms)
               .arg(f1.uploads)
               .arg(f1.bytesPosted / 1024)
               .arg(f1.peakKiB)
               .arg(f1.startKiB);
    const Figures f2 = runPass(server, large);
    out << QStringLiteral("1 file of 64 MiB: %1 ms, %2 upload(s), %3 KiB posted, peak RSS %4 KiB "
                          "(%5 KiB before the pass)\n")
               .arg(f2.ms)
               .arg(f2.uploads)
               .arg(f2.bytesPosted / 1024)
               .arg(f2.peakKiB)
               .arg(f2.startKiB);
    out.flush();
    return f1.ms < 0 || f2.ms < 0 ? 1 : 0;
}
