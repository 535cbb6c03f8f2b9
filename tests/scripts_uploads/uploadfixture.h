#pragma once

#include "filepermissions.h"

#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>

#include <zlib.h>

// Helpers of the upload tests: files of a given size, gzip reading, multipart parts.
namespace uploadtest {

// The bytes a test file starts with; the rest of it is a hole of zeros, so files of tens
// of mebibytes cost no writing.
inline QByteArray markerFor(const QString &name, qint64 size)
{
    QByteArray marker;
    while (marker.size() < 64)
        marker += name.toUtf8() + '|';
    return marker.left(qMin<qint64>(size, marker.size()));
}

inline QByteArray contentFor(const QString &name, qint64 size)
{
    QByteArray bytes = markerFor(name, size);
    bytes.append(QByteArray(size - bytes.size(), '\0'));
    return bytes;
}

inline bool makeFile(const QString &path, const QString &name, qint64 size)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(markerFor(name, size)) >= 0
           && file.resize(size);
}

inline QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// zlib's own reading of a gzip member; empty plus ok false when it is not one.
inline QByteArray gunzip(const QByteArray &data, bool *ok)
{
    *ok = false;
    z_stream stream{};
    if (inflateInit2(&stream, 31) != Z_OK)
        return {};
    QByteArray out;
    QByteArray chunk(1 << 20, Qt::Uninitialized);
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
    stream.avail_in = uInt(data.size());
    int result = Z_OK;
    while (result == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef *>(chunk.data());
        stream.avail_out = uInt(chunk.size());
        result = inflate(&stream, Z_NO_FLUSH);
        out.append(chunk.constData(), chunk.size() - qsizetype(stream.avail_out));
    }
    *ok = result == Z_STREAM_END && stream.avail_in == 0;
    inflateEnd(&stream);
    return out;
}

// The parts of a journaled multipart request.
inline QList<QJsonObject> partsOf(const QJsonObject &entry)
{
    QList<QJsonObject> parts;
    for (const QJsonValue &value : entry.value(QStringLiteral("parts")).toArray())
        parts.append(value.toObject());
    return parts;
}

inline QJsonObject partNamed(const QJsonObject &entry, const QString &name)
{
    for (const QJsonObject &part : partsOf(entry)) {
        if (part.value(QStringLiteral("name")).toString() == name)
            return part;
    }
    return {};
}

inline QByteArray bytesOf(const QJsonObject &part)
{
    return QByteArray::fromBase64(part.value(QStringLiteral("bodyBase64")).toString().toLatin1());
}

// Splits a multipart body written with this boundary into (headers, content) pairs.
inline QList<QPair<QByteArray, QByteArray>> multipart(const QByteArray &body, const QByteArray &boundary)
{
    QList<QPair<QByteArray, QByteArray>> parts;
    const QByteArray delimiter = "--" + boundary;
    if (!body.startsWith(delimiter))
        return parts;
    qsizetype at = delimiter.size();
    while (body.mid(at, 2) == "\r\n") {
        const qsizetype headersEnd = body.indexOf("\r\n\r\n", at);
        const qsizetype next = body.indexOf("\r\n" + delimiter, headersEnd);
        if (headersEnd < 0 || next < 0)
            break;
        parts.append({body.mid(at + 2, headersEnd - at - 2), body.mid(headersEnd + 4, next - headersEnd - 4)});
        at = next + 2 + delimiter.size();
    }
    return parts;
}

}  // namespace uploadtest
