#include "vplat/host.h"
#include "vplat/hostconfig.h"
#include "vplat/journal.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QStringList>
#include <QTextStream>

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

// PowerShell takes the typographic quotes for the ASCII ones.
bool isSingleQuote(QChar c)
{
    return c == QLatin1Char('\'') || c == QChar(0x2018) || c == QChar(0x2019) || c == QChar(0x201A)
           || c == QChar(0x201B);
}

bool isDoubleQuote(QChar c)
{
    return c == QLatin1Char('"') || c == QChar(0x201C) || c == QChar(0x201D) || c == QChar(0x201E);
}

bool isActive(QChar c)
{
    return c == QLatin1Char('$') || c == QLatin1Char('`') || c == QLatin1Char(';') || c == QLatin1Char('|')
           || c == QLatin1Char('&');
}

struct Command {
    QStringList words;
    QString refusal;   // why the text would do more than call one script with literal words
};

// The words after the call operator of a PowerShell command text, read with PowerShell's
// quoting: '...' is literal, a doubled quote inside it is one quote; "..." groups. Any
// text PowerShell would evaluate (a variable, an escape, a second command, a pipeline, a
// second call) is refused rather than guessed at.
Command readCommand(const QString &text)
{
    Command command;
    QString current;
    bool inWord = false;
    const qsizetype n = text.size();
    for (qsizetype i = 1; i < n && command.refusal.isEmpty(); ++i) {
        const QChar c = text.at(i);
        if (isSingleQuote(c) || isDoubleQuote(c)) {
            const bool single = isSingleQuote(c);
            inWord = true;
            bool closed = false;
            for (++i; i < n; ++i) {
                const QChar q = text.at(i);
                if (single && isSingleQuote(q)) {
                    if (i + 1 < n && isSingleQuote(text.at(i + 1))) {
                        current += text.at(++i);
                        continue;
                    }
                    closed = true;
                    break;
                }
                if (!single && isDoubleQuote(q)) {
                    closed = true;
                    break;
                }
                if (!single && (q == QLatin1Char('$') || q == QLatin1Char('`'))) {
                    command.refusal = QStringLiteral("'%1' in a double-quoted string").arg(q);
                    break;
                }
                current += q;
            }
            if (!closed && command.refusal.isEmpty())
                command.refusal = QStringLiteral("unterminated quoted string");
        } else if (isActive(c)) {
            command.refusal = QStringLiteral("'%1' outside single quotes").arg(c);
        } else if (c.isSpace()) {
            if (inWord)
                command.words << current;
            current.clear();
            inWord = false;
        } else {
            current += c;
            inWord = true;
        }
    }
    if (inWord && command.refusal.isEmpty())
        command.words << current;
    if (command.refusal.isEmpty() && command.words.isEmpty())
        command.refusal = QStringLiteral("no script after the call operator");
    return command;
}

}  // namespace

// powershell.exe -NoProfile -ExecutionPolicy Bypass "& '<script>'" 'a' -Name 'b': as
// powershell.exe does, the arguments from the call on are joined with blanks into one
// command text, which is read with PowerShell's quoting (readCommand). The product's
// scripts ship as POSIX-shell stand-ins under their .ps1 names, so the script runs with sh
// and the words after it; its output and exit code are the stub's. The words, or why the
// text was refused, go to the journal "powershell".
int runPowerShellScript(const QStringList &arguments)
{
    int index = -1;
    for (int i = 0; i < arguments.size(); ++i) {
        if (arguments.at(i).trimmed().startsWith(QLatin1Char('&'))) {
            index = i;
            break;
        }
    }
    if (index < 0)
        return -1;
    const QString text = arguments.mid(index).join(QLatin1Char(' ')).trimmed();
    const Command command = readCommand(text);
    const vplat::Journal journal = vplat::Host::instance().journal();
    QTextStream err(stderr);
    if (!command.refusal.isEmpty()) {
        // Only the tests read the journal; appendLine warns of an entry it could not add.
        static_cast<void>(
            journal.append(QStringLiteral("powershell"), QJsonObject{{QStringLiteral("command"), text},
                                                                     {QStringLiteral("refused"), command.refusal}}));
        err << "velmora-progstub: refused PowerShell command text (" << command.refusal << "): " << text << "\n";
        return 1;
    }
    const QString script = command.words.first();
    // Only the tests read the journal; appendLine warns of an entry it could not add.
    static_cast<void>(
        journal.append(QStringLiteral("powershell"),
                       QJsonObject{{QStringLiteral("script"), script},
                                   {QStringLiteral("words"), QJsonArray::fromStringList(command.words.mid(1))}}));
    if (!QFileInfo(script).isFile()) {
        err << "The term '" << script << "' is not recognized as the name of a script file.\n";
        return 1;
    }
    QProcess sh;
    // A script stand-in that needs the host (the key vault's accounts) finds its tool here.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("VELMORA_HOSTCTL"), vplat::executableFolder() + QStringLiteral("/velmora-hostctl"));
    sh.setProcessEnvironment(environment);
    sh.setProcessChannelMode(QProcess::ForwardedChannels);
    sh.setInputChannelMode(QProcess::ForwardedInputChannel);
    // PowerShell runs the script in its own process: ending the program ends the script.
    // The stand-in's script is a child, so it goes with the stub when the stub is killed.
    const pid_t stub = ::getpid();
    // A stub gone before the request took hold ends the child as the request would have:
    // killed, with no exit path run in a child forked from threads.
    sh.setChildProcessModifier([stub] {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != stub)
            ::raise(SIGKILL);
    });
    sh.start(QStringLiteral("sh"), QStringList{script} + command.words.mid(1));
    if (!sh.waitForStarted(-1)) {
        err << "velmora-progstub: cannot start sh for " << script << "\n";
        return 1;
    }
    sh.waitForFinished(-1);
    return sh.exitStatus() == QProcess::NormalExit ? sh.exitCode() : 1;
}
