/*
 * Owns two descriptors, an open file and the folder that holds it, and reads or deletes the file
 * through them. Reading goes by the file's descriptor, deleting by the name within the folder's. A
 * descriptor of -1 means there is none, which the two operations report as ErrorInvalidHandle.
 */
#include "vplat/userfile.h"

#include "core/errnomap.h"
#include "vplat/codes.h"
#include "vplat/errors.h"

#include <QtGlobal>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace vplat {

UserFile::UserFile(int folder, int file, const QByteArray &name)
    : m_folder(folder), m_file(file), m_name(name)
{
}

UserFile::~UserFile()
{
    close();
}

UserFile::UserFile(UserFile &&other) noexcept
    : m_folder(other.m_folder), m_file(other.m_file), m_name(std::move(other.m_name))
{
    // Without this both objects would close the same numbers, the second time perhaps another
    // file's.
    other.m_folder = -1;
    other.m_file = -1;
}

UserFile &UserFile::operator=(UserFile &&other) noexcept
{
    if (this != &other) {
        close();
        m_folder = other.m_folder;
        m_file = other.m_file;
        m_name = std::move(other.m_name);
        other.m_folder = -1;
        other.m_file = -1;
    }
    return *this;
}

void UserFile::close()
{
    if (m_file >= 0)
        ::close(m_file);
    if (m_folder >= 0)
        ::close(m_folder);
    m_file = -1;
    m_folder = -1;
}

// Gives the whole file or nothing: one longer than maxBytes fails with ErrorInvalidData, and
// *content is set on success only.
bool UserFile::read(qint64 maxBytes, QByteArray *content)
{
    if (m_file < 0) {
        setLastError(ErrorInvalidHandle);
        return false;
    }
    struct stat st {};
    if (::fstat(m_file, &st) != 0)
        return failFromErrno(errno);
    if (qint64(st.st_size) > maxBytes) {
        setLastError(ErrorInvalidData);
        return false;
    }
    // The user may still write to the file: the buffer grows with it, up to one byte past
    // the bound, which tells it grew too long.
    QByteArray bytes(qMin(qint64(st.st_size), maxBytes) + 1, Qt::Uninitialized);
    qint64 total = 0;
    for (;;) {
        if (total == bytes.size()) {
            if (total > maxBytes)
                break;
            // With maxBytes 100 and a file of 10 bytes that keeps growing, the buffer goes 11, 22,
            // 44, 88, 101; 101 bytes read means too long.
            bytes.resize(qMin(total * 2, maxBytes + 1));
        }
        // The explicit offset leaves the descriptor's position alone, so a repeated read() starts
        // at the beginning again.
        const ssize_t n = ::pread(m_file, bytes.data() + total, size_t(bytes.size() - total), off_t(total));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return failFromErrno(errno);
        if (n == 0)
            break;
        total += n;
    }
    if (total > maxBytes) {
        setLastError(ErrorInvalidData);
        return false;
    }
    bytes.resize(total);
    if (content)
        *content = bytes;
    return true;
}

// Works relative to the open folder, so a renamed folder is still the right one. Both descriptors
// stay open afterwards.
bool UserFile::remove()
{
    if (m_folder < 0) {
        setLastError(ErrorInvalidHandle);
        return false;
    }
    if (::unlinkat(m_folder, m_name.constData(), 0) != 0)
        return failFromErrno(errno);
    return true;
}

}  // namespace vplat
