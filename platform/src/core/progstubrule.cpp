/*
 * Converts a program stub rule to a JSON object and back under the same keys, so what toJson
 * writes fromJson can read. Output is carried as text, so stdoutText and stderrText must hold
 * valid UTF-8 to come back unchanged.
 */
#include "vplat/progstubrule.h"

#include <QJsonArray>

namespace vplat {

QJsonObject ProgStubRule::toJson() const
{
    QJsonArray editList;
    for (const QStringList &edit : edits)
        editList.append(QJsonArray::fromStringList(edit));
    return QJsonObject{{QStringLiteral("match"), match},
                       {QStringLiteral("stdout"), QString::fromUtf8(stdoutText)},
                       {QStringLiteral("stderr"), QString::fromUtf8(stderrText)},
                       {QStringLiteral("exitCode"), exitCode},
                       {QStringLiteral("holdMs"), holdMs},
                       {QStringLiteral("delayMs"), delayMs},
                       {QStringLiteral("edits"), editList}};
}

ProgStubRule ProgStubRule::fromJson(const QJsonObject &object)
{
    // Keys that are missing or of the wrong type become empty text, 0 or no edits, so a partial
    // object still gives a usable rule.
    ProgStubRule rule;
    rule.match = object.value(QStringLiteral("match")).toString();
    rule.stdoutText = object.value(QStringLiteral("stdout")).toString().toUtf8();
    rule.stderrText = object.value(QStringLiteral("stderr")).toString().toUtf8();
    rule.exitCode = object.value(QStringLiteral("exitCode")).toInt(0);
    rule.holdMs = object.value(QStringLiteral("holdMs")).toInt(0);
    rule.delayMs = object.value(QStringLiteral("delayMs")).toInt(0);
    const QJsonArray editList = object.value(QStringLiteral("edits")).toArray();
    for (const QJsonValue &edit : editList) {
        QStringList args;
        const QJsonArray parts = edit.toArray();
        for (const QJsonValue &part : parts)
            args << part.toString();
        // An edit that is empty or not an array is dropped: [["a","b"],[]] yields one edit.
        if (!args.isEmpty())
            rule.edits << args;
    }
    return rule;
}

}  // namespace vplat
