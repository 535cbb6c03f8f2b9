#include "devcontrolserver.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("velmora-devcontrol"));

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
