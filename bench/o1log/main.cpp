// Throughput of the log writer and the cost of one log call on the logging thread, from
// one and from eight threads. A plain executable: prints its figures and exits.
#include "o1log.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThread>

#include <memory>
#include <vector>

namespace {

struct Figures {
    double producerNsPerLine = 0;   // mean time one log call takes on its own thread
    double queuedLinesPerSecond = 0;
    double writtenLinesPerSecond = 0;   // until the last line is on disk
    qint64 bytes = 0;
    qint64 linesInFile = 0;   // the measured lines that reached the file
};

// The measured lines the file holds: a writer that drops lines shows it here, not in
// its speed.
qint64 measuredLinesIn(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = file.readAll();
    const QByteArray marker("Session state changed for");
    qint64 count = 0;
    for (qsizetype at = text.indexOf(marker); at >= 0; at = text.indexOf(marker, at + marker.size()))
        ++count;
    return count;
}

Figures run(int threadCount, int linesPerThread)
{
    QTemporaryDir dir;
    O1Log *log = O1Log::instance();
    // Size limit off: rotation cost is not what is measured here.
    log->init(dir.path(), QStringLiteral("Velmora.log"), dir.path(), 0, 30, false);

    std::vector<qint64> threadNs(threadCount, 0);
    std::vector<std::unique_ptr<QThread>> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back(QThread::create([t, linesPerThread, &threadNs] {
            const QString value = QStringLiteral("session-%1").arg(t);
            QElapsedTimer timer;
            timer.start();
            for (int i = 0; i < linesPerThread; ++i)
                logDebug(0) << "Session state changed for" << value << "to" << i << "after retry";
            threadNs[t] = timer.nsecsElapsed();
        }));
    }

    QElapsedTimer total;
    total.start();
    for (auto &thread : threads)
        thread->start();
    for (auto &thread : threads)
        thread->wait();
    const qint64 queuedNs = total.nsecsElapsed();
    delete log;   // drains the queue and closes the file
    const qint64 writtenNs = total.nsecsElapsed();

    const double lines = double(threadCount) * linesPerThread;
    Figures figures;
    qint64 sum = 0;
    for (qint64 ns : threadNs)
        sum += ns;
    figures.producerNsPerLine = double(sum) / lines;
    figures.queuedLinesPerSecond = lines / (double(queuedNs) / 1e9);
    figures.writtenLinesPerSecond = lines / (double(writtenNs) / 1e9);
    const QString path = dir.path() + QStringLiteral("/Velmora.log");
    figures.bytes = QFileInfo(path).size();
    figures.linesInFile = measuredLinesIn(path);
    return figures;
}

}  // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    constexpr int kTotalLines = 400000;
    run(1, 20000);   // warm-up
    for (int threads : {1, 8}) {
        const Figures f = run(threads, kTotalLines / threads);
        out << QStringLiteral("%1 thread(s), %2 lines: %3 ns per log call on the logging thread, "
                              "%4 lines/s queued, %5 lines/s written (%6 MB, %7 of the lines in the file)\n")
                   .arg(threads)
                   .arg(kTotalLines)
                   .arg(f.producerNsPerLine, 0, 'f', 0)
                   .arg(f.queuedLinesPerSecond, 0, 'f', 0)
                   .arg(f.writtenLinesPerSecond, 0, 'f', 0)
                   .arg(double(f.bytes) / 1e6, 0, 'f', 1)
                   .arg(f.linesInFile);
        out.flush();
    }
    return 0;
}
