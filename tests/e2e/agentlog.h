#pragma once

#include "installedagent.h"

#include <QString>
#include <QTest>
#include <QtDebug>

// The end of the agent's log when the test that just ran failed (a negative count: all of
// it): the log lives under the test's temporary host root, which is gone once the test ends.
inline void printAgentLogIfFailed(const InstalledAgent &agent, qsizetype lastCharacters = 100000)
{
    if (!QTest::currentTestFailed())
        return;
    qWarning().noquote() << "--- the end of the agent's log\n" << agent.log().right(lastCharacters);
}

// Ends the agent that the test function which just ran set up, and prints the end of its
// log first when the function failed; nothing when none was set up.
inline void endAgentOfTest(InstalledAgent *&agent)
{
    if (!agent)
        return;
    printAgentLogIfFailed(*agent);
    agent->tearDown();
    agent = nullptr;
}
