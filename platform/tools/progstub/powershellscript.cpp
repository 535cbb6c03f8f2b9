#include <QFileInfo>
#include <QProcess>
#include <QStringList>
#include <QTextStream>

namespace {

// The words of a PowerShell argument text: blanks separate, single or double quotes group.
QStringList words(const QString &text)
{
    QStringList result;
    QString current;
    bool inWord = false;
    QChar quote;
    for (const QChar c : text) {
        if (!quote.isNull()) {
            if (c == quote)
                quote = QChar();
            else
                current += c;
        } else if (c == QLatin1Char('\'') || c == QLatin1Char('"')) {
            quote = c;
            inWord = true;
        } else if (c.isSpace()) {
            if (inWord)
                result << current;
            current.clear();
            inWord = false;
        } else {
            current += c;
            inWord = true;
        }
    }
    if (inWord)
        result << current;
    return result;
}

}  // namespace

// powershell.exe -NoProfile -ExecutionPolicy Bypass "& '<script>' a b" c d: the product's
// scripts ship as POSIX-shell stand-ins under their .ps1 names, so the script runs with sh,
// with the words after it and the further arguments; its output and exit code are the stub's.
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
    const QStringList call = words(arguments.at(index).trimmed().mid(1));
    if (call.isEmpty())
        return -1;
    const QString script = call.first();
    QTextStream err(stderr);
    if (!QFileInfo(script).isFile()) {
        err << "The term '" << script << "' is not recognized as the name of a script file.\n";
        return 1;
    }
    QProcess sh;
    sh.setProcessChannelMode(QProcess::ForwardedChannels);
    sh.setInputChannelMode(QProcess::ForwardedInputChannel);
    sh.start(QStringLiteral("sh"), QStringList{script} + call.mid(1) + arguments.mid(index + 1));
    if (!sh.waitForStarted(-1)) {
        err << "velmora-progstub: cannot start sh for " << script << "\n";
        return 1;
    }
    sh.waitForFinished(-1);
    return sh.exitStatus() == QProcess::NormalExit ? sh.exitCode() : 1;
}
