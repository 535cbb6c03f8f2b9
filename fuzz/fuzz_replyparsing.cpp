// What the agent reads from a control-server reply, over arbitrary bytes: the reply
// document, its top-level members, the "Retry-After" header and the error texts that name
// a URL.
#include "o1loggableurl.h"
#include "o1networkaccessmanager.h"
#include "workflow/o1controljsoncallback.h"

#include <QJsonObject>
#include <cstdint>
#include <cstdlib>

namespace {

void silence(QtMsgType, const QMessageLogContext &, const QString &) {}

// The base class keeps the parsed reply in m_replyDocument, which this subclass makes readable
// from outside. object() gives an empty object when the document is null or holds an array, so the
// member reads in the harness then yield empty strings and objects.
class ReplyReader : public O1ControlJsonCallback {
public:
    ReplyReader() : O1ControlJsonCallback(nullptr, QStringLiteral("https://cs.example/api/agent/v1/")) {}
    QJsonObject reply() const { return m_replyDocument.object(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A static initialiser runs on the first input only, so the handler is installed once per
    // process and not again for each input.
    static const bool quiet = (qInstallMessageHandler(silence), true);
    Q_UNUSED(quiet)
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));

    ReplyReader reader;
    reader.onReply(bytes);
    const QJsonObject reply = reader.reply();
    const bool success = reply.value(QLatin1String("status")).toString() == QLatin1String("Success");
    const QString code = reply.value(QLatin1String("error_code")).toString();
    const QString message = reply.value(QLatin1String("error_message")).toString();
    const QJsonObject response = reply.value(QLatin1String("response")).toObject();
    Q_UNUSED(success)
    Q_UNUSED(code)
    Q_UNUSED(message)
    Q_UNUSED(response)

    const int seconds = O1NetworkAccessManager::retryAfterSeconds({{QByteArrayLiteral("Retry-After"), bytes}});
    bool ok = false;
    // toInt gives the reference answer: "120" must read as 120 and "-5" as -5, while "soon" or a
    // number too large for an int clears ok and must read as 0.
    const int expected = bytes.toInt(&ok, 10);
    if (seconds != (ok ? expected : 0))
        abort();

    const QString text = QString::fromUtf8(bytes);
    // The input lands in the path, so it can reshape the URL: a "#" in it turns "?sig=SECRETSIG"
    // into part of the fragment and leaves the URL without that query. The check below therefore
    // first asks whether the marker really is in the query.
    const QUrl url(QStringLiteral("https://dl.example/") + text + QStringLiteral("?sig=SECRETSIG"), QUrl::TolerantMode);
    const QString loggable = o1LoggableText(QStringLiteral("Error transferring ") + url.toString() + QStringLiteral(" - server replied: Not Found"), url);
    // Aborts when the marker is still in the error text although the URL's own loggable form has
    // dropped it, that is, when the URL was not replaced inside the text.
    if (url.hasQuery() && url.query().contains(QLatin1String("SECRETSIG")) && loggable.contains(QLatin1String("SECRETSIG"))
        && !o1LoggableUrl(url).contains(QLatin1String("SECRETSIG")))
        abort();
    return 0;
}
