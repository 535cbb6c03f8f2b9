#pragma once

#include <QString>
#include <QUrl>

// Signed and presigned URLs (downloads, the command channel, service endpoints) carry
// their credential in the query: log lines show a URL without query, fragment and
// password.
QString o1LoggableUrl(const QUrl &url);
QString o1LoggableUrl(const QString &url);

// The network stack names the URL in some error texts; this gives such a text with the
// URL in its loggable form.
QString o1LoggableText(const QString &text, const QUrl &url);
