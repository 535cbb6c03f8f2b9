#include "gzipcompressor.h"

#include <limits>

namespace {

// 15 window bits plus 16: a gzip header and trailer in place of the zlib wrapper.
constexpr int GzipWindowBits = 31;
constexpr int MemoryLevel = 8;

}  // namespace

GzipCompressor::~GzipCompressor()
{
    if (m_initialized)
        deflateEnd(&m_stream);
}

QByteArray GzipCompressor::gzipCompress(const QByteArray &input)
{
    if (!m_initialized) {
        m_stream = z_stream{};
        if (deflateInit2(&m_stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, GzipWindowBits, MemoryLevel, Z_DEFAULT_STRATEGY)
            != Z_OK)
            return {};
        m_initialized = true;
    }
    if (quint64(input.size()) > std::numeric_limits<uInt>::max())
        return {};

    // deflateBound gives room for the whole stream, header and trailer included, so one
    // call with Z_FINISH ends it; a tiny input needs more room than its own size.
    const uLong bound = deflateBound(&m_stream, uLong(input.size()));
    if (bound > uLong(std::numeric_limits<uInt>::max()) || bound > uLong(std::numeric_limits<qsizetype>::max()))
        return {};
    QByteArray output(qsizetype(bound), Qt::Uninitialized);
    m_stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(input.constData()));
    m_stream.avail_in = uInt(input.size());
    m_stream.next_out = reinterpret_cast<Bytef *>(output.data());
    m_stream.avail_out = uInt(bound);
    const uLong before = m_stream.total_out;
    if (deflate(&m_stream, Z_FINISH) != Z_STREAM_END)
        return {};
    output.resize(qsizetype(m_stream.total_out - before));
    return output;
}
