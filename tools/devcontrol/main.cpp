#include "devcontrolserver.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The write end is the handler's; the event loop reads the other.
int g_signalPipe[2] = {-1, -1};

extern "C" void onEndSignal(int)
{
    // Only what is safe in a signal handler: one byte says the loop is to end; a full
    // pipe already says so.
    const int savedErrno = errno;
    const char byte = 0;
    [[maybe_unused]] const ssize_t written = ::write(g_signalPipe[1], &byte, 1);
    errno = savedErrno;
}

// SIGTERM and SIGINT leave the event loop, so the server ends as a program does: its
// objects destroyed, its files closed, and the sanitizers' checks at exit run.
bool endEventLoopOnSignals(QCoreApplication &app)
{
    if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    auto *notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [notifier] {
        notifier->setEnabled(false);
        QCoreApplication::quit();
    });
    struct sigaction action {};
    action.sa_handler = onEndSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return ::sigaction(SIGTERM, &action, nullptr) == 0 && ::sigaction(SIGINT, &action, nullptr) == 0;
}

}  // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("velmora-devcontrol"));
    if (!endEventLoopOnSignals(app)) {
        std::perror("velmora-devcontrol: cannot handle SIGTERM and SIGINT");
        return 1;
    }

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "The local control server: HTTPS and the command channel on 127.0.0.1, for tests and for trying the agent."));
    parser.addHelpOption();
    const QCommandLineOption dirOption(QStringLiteral("dir"),
        QStringLiteral("Folder of ca.pem, ca-key.pem, url, journal.jsonl and replies.json."), QStringLiteral("DIR"));
    const QCommandLineOption portOption(QStringLiteral("port"),
        QStringLiteral("Port on 127.0.0.1 (default: a free one)."), QStringLiteral("N"), QStringLiteral("0"));
    const QCommandLineOption pingOption(QStringLiteral("ping-interval-ms"),
        QStringLiteral("Interval of the channel's keep-alive \"Ping\"; 0 sends none (default 30000)."),
        QStringLiteral("MS"), QStringLiteral("30000"));
    parser.addOptions({dirOption, portOption, pingOption});
    parser.process(app);

    if (!parser.isSet(dirOption) || parser.value(dirOption).isEmpty()) {
        std::fprintf(stderr, "velmora-devcontrol: --dir DIR is required\n");
        return 2;
    }
    bool portOk = false;
    const uint port = parser.value(portOption).toUInt(&portOk);
    bool pingOk = false;
    const int ping = parser.value(pingOption).toInt(&pingOk);
    if (!portOk || port > 65535 || !pingOk || ping < 0) {
        std::fprintf(stderr, "velmora-devcontrol: --port needs 0..65535 and --ping-interval-ms a number >= 0\n");
        return 2;
    }

    devcontrol::DevControlServer server;
    server.setDirectory(QDir(parser.value(dirOption)).absolutePath());
    // The journal file is the record of a long-running server; memory holds nothing.
    server.setKeepJournalInMemory(false);
    server.setPingInterval(ping);
    QString error;
    if (!server.start(quint16(port), &error)) {
        std::fprintf(stderr, "velmora-devcontrol: %s\n", qPrintable(error));
        return 1;
    }
    std::printf("velmora-devcontrol listening on %s (folder %s)\n", qPrintable(server.baseUrl().toString()),
                qPrintable(server.directory()));
    std::fflush(stdout);
    return app.exec();
}
