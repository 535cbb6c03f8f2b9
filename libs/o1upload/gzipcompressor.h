#pragma once

#include <QByteArray>

#include <zlib.h>

// One gzip member (RFC 1952) of a whole input, through zlib's deflate with the gzip
// wrapper. One compressor serves one input: its stream is set up on the first call and
// never reset.
class GzipCompressor {
public:
    GzipCompressor() = default;
    ~GzipCompressor();
    GzipCompressor(const GzipCompressor &) = delete;
    GzipCompressor &operator=(const GzipCompressor &) = delete;

    // The gzip stream of input; empty on failure.
    QByteArray gzipCompress(const QByteArray &input);

private:
    z_stream m_stream{};
    bool m_initialized = false;
};
