#pragma once

#include "hostctlcontext.h"

#include <QList>
#include <QString>
#include <QStringList>

// A top-level subcommand of velmora-hostctl. run gets the arguments after the
// subcommand's name and returns the process exit code (0 success, 1 failure, 2 usage).
struct HostCtlCommand {
    QString name;
    QString usage;      // one line per form, shown by --help
    int (*run)(HostCtlContext &context, const QStringList &arguments);

    static const QList<HostCtlCommand> &all();
};
