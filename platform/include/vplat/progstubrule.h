#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

namespace vplat {

// How velmora-progstub answers one invocation of a Windows program, kept in the host's
// programs.json under "rules" → program name → list of rules; the first rule whose
// pattern finds a match in the arguments (joined by single spaces) applies:
//   { "match": "-r -f", "stdout": "...", "stderr": "...", "exitCode": 0, "holdMs": 0,
//     "delayMs": 0, "edits": [ ["faults", "add", "files", "createTempFile", "5"] ] }
// The hold comes before the stub's first write, its journal entry (a program slow to
// start); the delay after it, before the answer. Both are scaled by the time scale; each
// edit is a velmora-hostctl command line (without --root) run against the same host
// before the stub answers.
struct ProgStubRule {
    QString match;
    QByteArray stdoutText;
    QByteArray stderrText;
    int exitCode = 0;
    int delayMs = 0;
    QList<QStringList> edits;
    int holdMs = 0;

    QJsonObject toJson() const;
    static ProgStubRule fromJson(const QJsonObject &object);
};

}  // namespace vplat
