#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>

namespace devcontrol {

// One HTTP/1.1 request as it came off the wire: header names keep their spelling and
// order, so the journal can show exactly what a client sent.
struct HttpRequest {
    QByteArray method;
    QByteArray target;        // path and query, as sent
    QByteArray path;          // target without its query
    QByteArray version;       // "HTTP/1.1"
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;

    // First header of that name, compared without regard to letter case.
    QByteArray header(const QByteArray &name) const
    {
        for (const auto &h : headers) {
            if (h.first.compare(name, Qt::CaseInsensitive) == 0)
                return h.second;
        }
        return {};
    }
};

}  // namespace devcontrol
