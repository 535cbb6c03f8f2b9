#pragma once

#include <QList>
#include <QString>
#include <QStringList>

// A built-in behaviour of velmora-progstub for one Windows program, used when no rule of
// programs.json answers the invocation. run returns the stub's exit code, or -1 when the
// arguments are not of the form it handles.
struct ProgStubBuiltin {
    QString program;   // normal program name, as ChildPrograms::normalName gives it
    int (*run)(const QStringList &arguments);

    static const QList<ProgStubBuiltin> &all();
};
