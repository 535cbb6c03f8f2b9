#pragma once

#include <QString>
#include <QTextStream>

// What every subcommand of velmora-hostctl works with: the host root given by --root
// (or the tool's own platform settings) and the tool's output streams.
struct HostCtlContext {
    QString root;
    QTextStream &out;
    QTextStream &err;

    // Reports a usage error of a subcommand; returns the exit code for it.
    int usageError(const QString &message) const
    {
        err << "velmora-hostctl: " << message << "\n";
        return 2;
    }
};
