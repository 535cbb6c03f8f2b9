/*
 * Loads a whole minidump into memory and turns its little-endian fields into plain members that a
 * test can compare. read() checks the header and the directory, collects the streams by type, then
 * picks fields out of the four streams it knows. An absent stream leaves its members at zero and
 * is not an error. Use a new reader for each file, as read() does not clear what an earlier call
 * stored.
 */
#pragma once

#include "vplat/crashhandler.h"

#include <QByteArray>
#include <QFile>
#include <QMap>
#include <QString>
#include <QtEndian>

// Reads back the parts of a minidump file the tests check: the header, the stream
// directory and the fields of the streams the crash handler writes.
struct MinidumpReader {
    struct Stream {
        quint32 size = 0;
        quint32 rva = 0;
    };

    QByteArray bytes;
    // Set just before read() returns false; members filled before that point keep their values.
    QString error;
    quint32 signature = 0;
    quint32 version = 0;
    quint32 streamCount = 0;
    quint32 directoryRva = 0;
    QMap<quint32, Stream> streams;

    quint16 architecture = 0;
    quint32 platformId = 0;
    quint32 processors = 0;
    quint32 exceptionThreadId = 0;
    quint32 exceptionCode = 0;
    quint64 exceptionAddress = 0;
    quint32 contextSize = 0;
    quint32 threadCount = 0;
    quint32 threadId = 0;
    quint64 stackStart = 0;
    quint32 stackSize = 0;
    quint32 stackRva = 0;
    quint32 processId = 0;

    // Offsets count from the start of the file. These accessors check no bounds, so the caller
    // must know the range is there.
    quint32 u32(quint32 offset) const { return qFromLittleEndian<quint32>(bytes.constData() + offset); }
    quint16 u16(quint32 offset) const { return qFromLittleEndian<quint16>(bytes.constData() + offset); }
    quint64 u64(quint32 offset) const { return qFromLittleEndian<quint64>(bytes.constData() + offset); }
    // Widened to 64 bits before adding: offset 0xFFFFFFF0 with size 0x20 would wrap to 0x10 in 32
    // bits and pass.
    bool inside(quint32 offset, quint32 size) const { return quint64(offset) + size <= quint64(bytes.size()); }

    bool read(const QString &path)
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            error = QStringLiteral("cannot open ") + path;
            return false;
        }
        bytes = file.readAll();
        if (!inside(0, 32)) {
            error = QStringLiteral("shorter than a header");
            return false;
        }
        signature = u32(0);
        version = u32(4);
        streamCount = u32(8);
        directoryRva = u32(12);
        if (!inside(directoryRva, streamCount * 12)) {
            error = QStringLiteral("stream directory outside the file");
            return false;
        }
        // An entry takes 12 bytes: type at 0, size at 4, file offset at 8. A type listed twice
        // keeps the later entry.
        for (quint32 i = 0; i < streamCount; ++i) {
            const quint32 entry = directoryRva + i * 12;
            const Stream stream{u32(entry + 4), u32(entry + 8)};
            if (!inside(stream.rva, stream.size)) {
                error = QStringLiteral("stream %1 outside the file").arg(u32(entry));
                return false;
            }
            streams.insert(u32(entry), stream);
        }
        if (streams.contains(vplat::minidump::SystemInfoStream)) {
            const quint32 at = streams.value(vplat::minidump::SystemInfoStream).rva;
            architecture = u16(at);
            processors = quint8(bytes.at(int(at + 6)));
            platformId = u32(at + 20);
        }
        if (streams.contains(vplat::minidump::ExceptionStream)) {
            // The exception record starts at 8 and takes 152 bytes, which puts the size of the
            // thread context at 160.
            const quint32 at = streams.value(vplat::minidump::ExceptionStream).rva;
            exceptionThreadId = u32(at);
            exceptionCode = u32(at + 8);
            exceptionAddress = u64(at + 24);
            contextSize = u32(at + 160);
        }
        if (streams.contains(vplat::minidump::ThreadListStream)) {
            const quint32 at = streams.value(vplat::minidump::ThreadListStream).rva;
            threadCount = u32(at);
            // Thread entries follow the 4-byte count; only the first is read, and its stack must
            // lie within the file.
            if (threadCount > 0) {
                threadId = u32(at + 4);
                stackStart = u64(at + 4 + 24);
                stackSize = u32(at + 4 + 32);
                stackRva = u32(at + 4 + 36);
                if (!inside(stackRva, stackSize)) {
                    error = QStringLiteral("stack memory outside the file");
                    return false;
                }
            }
        }
        if (streams.contains(vplat::minidump::MiscInfoStream))
            processId = u32(streams.value(vplat::minidump::MiscInfoStream).rva + 8);
        return true;
    }
};
