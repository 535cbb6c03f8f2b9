#include "progstubbuiltin.h"

// Each facility's built-in answers live in a source file of their own; a new one adds its
// handler's declaration and one entry below.
int runPowerShellScript(const QStringList &arguments);
int runGetCounter(const QStringList &arguments);
int runGetWinEvent(const QStringList &arguments);
int runMsra(const QStringList &arguments);
int runDsregcmdLeave(const QStringList &arguments);

const QList<ProgStubBuiltin> &ProgStubBuiltin::all()
{
    static const QList<ProgStubBuiltin> builtins{
        {QStringLiteral("powershell"), &runPowerShellScript},
        {QStringLiteral("powershell"), &runGetCounter},
        {QStringLiteral("powershell"), &runGetWinEvent},
        {QStringLiteral("powershell"), &runDsregcmdLeave},
        {QStringLiteral("msra"), &runMsra},
    };
    return builtins;
}
