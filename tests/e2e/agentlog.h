#pragma once

#include "installedagent.h"

#include <QHash>
#include <QList>
#include <QPair>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QTest>
#include <QtDebug>

#include <algorithm>

namespace velmora::test {

// The lines of the agent's log that recur: the data collections' and the monitors' rounds,
// which come every few seconds at a test's time scale and fill the end of the log. A line
// (with the lines it continues onto) recurs when its source position and its text, digits
// aside, come kRecurring times or more in the log.
struct AgentLogFlow {
    static constexpr int kRecurring = 8;
    QString flow;         // the log without the recurring lines
    QStringList kinds;    // each kind of recurring line once, with its count, most first
    qsizetype recurringLines = 0;
};

inline AgentLogFlow agentLogFlow(const QString &log)
{
    static const QRegularExpression head(
        QStringLiteral(R"(^\d{4}-\d\d-\d\dT[\d:]+\s+\(PID: \d+\) \(TID: \d+\) \(([^)]*)\) ?(.*)$)"));
    static const QRegularExpression digits(QStringLiteral("\\d+"));
    const QStringList lines = log.split(QLatin1Char('\n'));
    QStringList keys;
    QHash<QString, qsizetype> counts;
    QHash<QString, QString> firstLine;
    QString key;
    for (const QString &line : lines) {
        const QRegularExpressionMatch match = head.match(line);
        if (match.hasMatch()) {
            key = match.captured(1) + QLatin1Char(' ') + match.captured(2).left(300).replace(digits, QStringLiteral("#"));
            if (counts[key]++ == 0)
                firstLine.insert(key, line);
        }
        keys << key;
    }
    AgentLogFlow result;
    QStringList flow;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (counts.value(keys.at(i)) >= AgentLogFlow::kRecurring)
            ++result.recurringLines;
        else
            flow << lines.at(i);
    }
    result.flow = flow.join(QLatin1Char('\n'));
    QList<QPair<qsizetype, QString>> recurring;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        if (it.value() >= AgentLogFlow::kRecurring)
            recurring << qMakePair(it.value(), firstLine.value(it.key()));
    }
    std::sort(recurring.begin(), recurring.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
    for (const auto &kind : std::as_const(recurring))
        result.kinds << QStringLiteral("%1 x %2").arg(kind.first).arg(kind.second.left(300));
    return result;
}

}  // namespace velmora::test

// Which lines of the agent's log a failed test prints.
enum class AgentLogLines { Flow, All };

// When the test function that just ran failed: keeps the agent's whole log and names the
// file, then prints the end of the log (a negative count: all of it). By default that is
// the test's own flow: the recurring lines are left out, each kind named once with its
// count, as they would bury the rest.
inline void printAgentLogIfFailed(const InstalledAgent &agent, qsizetype lastCharacters = 100000,
                                  AgentLogLines lines = AgentLogLines::Flow)
{
    if (!QTest::currentTestFailed())
        return;
    const QString kept = agent.keepLog();
    const QString log = agent.log();
    qWarning().noquote() << (kept.isEmpty() ? QStringLiteral("--- the agent's whole log could not be kept")
                                            : QStringLiteral("--- the agent's whole log is kept in ") + kept);
    const auto printEnd = [lastCharacters](const QString &what, const QString &text) {
        qWarning().noquote() << what << (lastCharacters < 0 ? text : text.right(lastCharacters));
    };
    if (lines == AgentLogLines::All) {
        printEnd(QStringLiteral("--- the end of the agent's log\n"), log);
        return;
    }
    const velmora::test::AgentLogFlow flow = velmora::test::agentLogFlow(log);
    qWarning().noquote() << QStringLiteral("--- %1 recurring lines of the agent's log, each kind once with its count:\n")
                                .arg(flow.recurringLines)
                         << flow.kinds.join(QLatin1Char('\n'));
    printEnd(QStringLiteral("--- the end of the agent's log without them\n"), flow.flow);
}

// Ends the agent that the test function which just ran set up, and prints the end of its
// log first when the function failed; nothing when none was set up.
inline void endAgentOfTest(InstalledAgent *&agent, AgentLogLines lines = AgentLogLines::Flow)
{
    if (!agent)
        return;
    printAgentLogIfFailed(*agent, 100000, lines);
    agent->tearDown();
    agent = nullptr;
}
