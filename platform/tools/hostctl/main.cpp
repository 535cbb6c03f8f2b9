/*
 * Reads the global options, settles the host root and passes the remaining arguments to the
 * command whose name matches in HostCtlCommand::all(). The same table feeds the help text, so a
 * command found there is also listed. The streams are created once in main and lent to the command
 * by reference through the context, and the command's return value becomes the exit code of the
 * process.
 */
#include "hostctlcommand.h"

#include "vplat/hostconfig.h"

#include <QCoreApplication>
#include <QDir>
#include <QTextStream>

#include <cstdio>

namespace {

void printHelp(QTextStream &out)
{
    out << "usage: velmora-hostctl [--root DIR] COMMAND ...\n"
           "Drives the simulated host under DIR (default: the host root of this tool's platform settings).\n\n"
           "commands:\n";
    for (const HostCtlCommand &command : HostCtlCommand::all()) {
        const QStringList forms = command.usage.split(QLatin1Char('\n'));
        for (const QString &form : forms)
            out << "  " << form << "\n";
    }
}

}  // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    QTextStream err(stderr);

    QStringList args = app.arguments().mid(1);
    QString root;
    // Only options before the command name are read here; those after it reach the command
    // untouched. A --root without a directory falls through to the unknown-option error.
    while (!args.isEmpty() && args.first().startsWith(QLatin1String("--"))) {
        const QString option = args.takeFirst();
        if (option == QLatin1String("--help") || option == QLatin1String("-h")) {
            printHelp(out);
            return 0;
        }
        if (option == QLatin1String("--root") && !args.isEmpty()) {
            root = args.takeFirst();
            continue;
        }
        err << "velmora-hostctl: unknown option " << option << "\n";
        printHelp(err);
        return 2;
    }
    // The help is an answer when it was asked for (standard output, 0) and an error when no
    // command was given (standard error, 2).
    if (args.isEmpty() || args.first() == QLatin1String("help")) {
        printHelp(args.isEmpty() ? err : out);
        return args.isEmpty() ? 2 : 0;
    }
    // The platform settings are consulted only if --root gave nothing.
    if (root.isEmpty())
        root = vplat::HostConfig::fromEnvironment().hostRoot;
    if (root.isEmpty()) {
        err << "velmora-hostctl: no host root (give --root DIR)\n";
        return 2;
    }

    const QString name = args.takeFirst();
    for (const HostCtlCommand &command : HostCtlCommand::all()) {
        if (command.name == name) {
            // The root is made absolute and normalised, so commands and their messages do not
            // depend on how it was typed: "./h/../h" and "h" give the same path.
            HostCtlContext context{QDir::cleanPath(QDir(root).absolutePath()), out, err};
            const int rc = command.run(context, args);
            out.flush();
            err.flush();
            return rc;
        }
    }
    err << "velmora-hostctl: unknown command " << name << "\n";
    printHelp(err);
    return 2;
}
