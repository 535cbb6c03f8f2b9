/*
 * Removes the query, fragment and password from URLs meant for log lines, also where a URL stands
 * inside a longer text.
 */
#include "o1loggableurl.h"

namespace {

constexpr QUrl::FormattingOptions kLoggable = QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemovePassword;

}  // namespace

QString o1LoggableUrl(const QUrl &url)
{
    return url.toString(kLoggable);
}

QString o1LoggableUrl(const QString &url)
{
    return o1LoggableUrl(QUrl(url, QUrl::TolerantMode));
}

QString o1LoggableText(const QString &text, const QUrl &url)
{
    if (url.isEmpty() || (!url.hasQuery() && !url.hasFragment() && url.password().isEmpty()))
        return text;
    QString result = text;
    const QString loggable = o1LoggableUrl(url);
    // The text may spell the URL decoded, percent-encoded or without its password, so each form is
    // replaced.
    for (const QString &form : {url.toString(), url.toString(QUrl::FullyEncoded), url.toDisplayString()}) {
        if (!form.isEmpty())
            result.replace(form, loggable);
    }
    return result;
}
