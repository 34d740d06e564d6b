#include "Platform/Win32/CrtFile.h"

#include "Platform/Base/LastError.h"
#include "Platform/Base/Status.h"
#include "Platform/Win32/CodePage.h"
#include "Platform/Win32/FaultInjection.h"
#include "Platform/Win32/detail/WinPath.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace plat::crt {

enum class Encoding { Narrow, Utf16, Utf8 };

struct CrtFile {
    int fd = -1;
    bool text = true;
    Encoding encoding = Encoding::Narrow;
    bool eof = false;
    // Read-ahead of text-mode reads: bytes taken from the file but not yet
    // delivered (a "\r" waiting for its "\n").
    std::string readAhead;
};

namespace {

struct Mode {
    int flags = 0;        // open flags
    bool writes = false;
    bool truncate = false;
    bool append = false;
    bool text = true;
    Encoding encoding = Encoding::Narrow;
};

bool EqualsNoCase(std::u16string_view a, std::u16string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i], y = b[i];
        if (x >= u'a' && x <= u'z')
            x = static_cast<char16_t>(x - 32);
        if (y >= u'a' && y <= u'z')
            y = static_cast<char16_t>(y - 32);
        if (x != y)
            return false;
    }
    return true;
}

std::u16string_view Trim(std::u16string_view s)
{
    while (!s.empty() && s.front() == u' ')
        s.remove_prefix(1);
    while (!s.empty() && s.back() == u' ')
        s.remove_suffix(1);
    return s;
}

bool ParseMode(const WCHAR* text, Mode& mode)
{
    if (!text)
        return false;
    std::u16string_view s(text);
    std::u16string_view ccs;
    if (const size_t comma = s.find(u','); comma != std::u16string_view::npos) {
        ccs = Trim(s.substr(comma + 1));
        s = Trim(s.substr(0, comma));
        if (ccs.substr(0, 4) != u"ccs=")
            return false;
        ccs.remove_prefix(4);
    }
    if (s.empty())
        return false;
    bool plus = false, binary = false, textFlag = false;
    for (char16_t c : s.substr(1)) {
        if (c == u'+' && !plus)
            plus = true;
        else if (c == u'b' && !binary && !textFlag)
            binary = true;
        else if (c == u't' && !binary && !textFlag)
            textFlag = true;
        else
            return false;
    }
    switch (s[0]) {
    case u'r': mode.flags = plus ? O_RDWR : O_RDONLY; break;
    case u'w': mode.flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT; mode.truncate = true; break;
    case u'a': mode.flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND; mode.append = true; break;
    default: return false;
    }
    mode.writes = s[0] != u'r' || plus;
    mode.text = !binary;
    if (!ccs.empty()) {
        if (binary || s[0] == u'r')
            return false;
        if (EqualsNoCase(ccs, u"UTF-16LE") || EqualsNoCase(ccs, u"UNICODE"))
            mode.encoding = Encoding::Utf16;
        else if (EqualsNoCase(ccs, u"UTF-8"))
            mode.encoding = Encoding::Utf8;
        else
            return false;
    }
    return true;
}

CrtFile* FailOpen(int err, DWORD error)
{
    errno = err;
    SetLastError(error);
    return nullptr;
}

int ErrnoFromWin32(DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION: return EACCES;
    case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY: return ENOMEM;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER: return EINVAL;
    default: return EIO;
    }
}

bool WriteAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Gives back what a text-mode read took ahead, so writes land where the
// caller's position is.
void DropReadAhead(CrtFile& f)
{
    if (!f.readAhead.empty()) {
        ::lseek(f.fd, -static_cast<off_t>(f.readAhead.size()), SEEK_CUR);
        f.readAhead.clear();
    }
    f.eof = false;
}

bool WriteBytes(CrtFile& f, std::string_view bytes)
{
    DropReadAhead(f);
    return WriteAll(f.fd, bytes.data(), bytes.size());
}

std::string TranslateNarrow(std::string_view in)
{
    std::string out;
    out.reserve(in.size() + in.size() / 16);
    for (char c : in) {
        if (c == '\n')
            out.push_back('\r');
        out.push_back(c);
    }
    return out;
}

std::string Utf16Bytes(std::u16string_view in, bool translate)
{
    std::string out;
    out.reserve(in.size() * 2);
    for (char16_t c : in) {
        if (translate && c == u'\n') {
            out.push_back('\r');
            out.push_back('\0');
        }
        out.push_back(static_cast<char>(c & 0xFF));
        out.push_back(static_cast<char>(c >> 8));
    }
    return out;
}

std::string Convert(UINT codePage, std::u16string_view in)
{
    if (in.empty())
        return {};
    const int n = WideCharToMultiByte(codePage, 0, in.data(), static_cast<int>(in.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
    if (n > 0)
        WideCharToMultiByte(codePage, 0, in.data(), static_cast<int>(in.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// One byte of a text-mode read: false at the end or on an error.
bool NextByte(CrtFile& f, char& c)
{
    if (!f.readAhead.empty()) {
        c = f.readAhead.front();
        f.readAhead.erase(0, 1);
        return true;
    }
    for (;;) {
        const ssize_t n = ::read(f.fd, &c, 1);
        if (n == 1)
            return true;
        if (n < 0 && errno == EINTR)
            continue;
        return false;
    }
}

} // namespace

CrtFile* _wfsopen(const WCHAR* path, const WCHAR* modeText, int shareFlag)
{
    Mode mode;
    if (!ParseMode(modeText, mode))
        return FailOpen(EINVAL, ERROR_INVALID_PARAMETER);
    std::filesystem::path target;
    DWORD error = 0;
    if (!plat::win32::detail::MapPath(path, target, &error))
        return FailOpen(ErrnoFromWin32(error), error);
    uint32_t injected = 0;
    if (plat::fault::ShouldFail(plat::fault::Point::FileOpen, &injected))
        return FailOpen(ErrnoFromWin32(injected), injected);

    const int fd = ::open(target.c_str(), (mode.flags & ~O_TRUNC) | O_CLOEXEC, 0666);
    if (fd < 0) {
        const int err = errno;
        return FailOpen(err, err == ENOENT ? ERROR_FILE_NOT_FOUND : plat::Win32ErrorFromErrno(err));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(fd);
        return FailOpen(EACCES, ERROR_ACCESS_DENIED);
    }
    if (mode.writes) {
        // Writers share by flock: a deny-write open holds it exclusively.
        const bool denyWriters = shareFlag == _SH_DENYWR || shareFlag == _SH_DENYRW;
        if (::flock(fd, (denyWriters ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
            ::close(fd);
            return FailOpen(EACCES, ERROR_SHARING_VIOLATION);
        }
    }
    if (mode.truncate && ::ftruncate(fd, 0) != 0) {
        const int err = errno;
        ::close(fd);
        return FailOpen(err, plat::Win32ErrorFromErrno(err));
    }
    auto* file = new CrtFile;
    file->fd = fd;
    file->text = mode.text;
    file->encoding = mode.encoding;
    off_t size = mode.truncate ? 0 : st.st_size;
    if (mode.append)
        size = ::lseek(fd, 0, SEEK_END);
    if (mode.encoding != Encoding::Narrow && size == 0) {
        static constexpr char kUtf16Bom[] = {'\xFF', '\xFE'};
        static constexpr char kUtf8Bom[] = {'\xEF', '\xBB', '\xBF'};
        const bool ok = mode.encoding == Encoding::Utf16 ? WriteAll(fd, kUtf16Bom, sizeof(kUtf16Bom))
                                                         : WriteAll(fd, kUtf8Bom, sizeof(kUtf8Bom));
        if (!ok) {
            const int err = errno;
            fclose(file);
            return FailOpen(err, plat::Win32ErrorFromErrno(err));
        }
    }
    return file;
}

CrtFile* _wfopen(const WCHAR* path, const WCHAR* mode) { return _wfsopen(path, mode, _SH_DENYNO); }

int fclose(CrtFile* file)
{
    if (!file) {
        errno = EINVAL;
        return EOF;
    }
    const int result = ::close(file->fd) == 0 ? 0 : EOF;   // also drops the flock
    delete file;
    return result;
}

int fflush(CrtFile* file)
{
    if (!file) {
        errno = EINVAL;
        return EOF;
    }
    return 0;
}

size_t fwrite(const void* data, size_t size, size_t count, CrtFile* file)
{
    if (!file || (!data && size && count) || file->encoding != Encoding::Narrow) {
        errno = EINVAL;
        return 0;
    }
    if (size == 0 || count == 0)
        return 0;
    if (count > SIZE_MAX / size) {
        errno = EINVAL;
        return 0;
    }
    const std::string_view bytes(static_cast<const char*>(data), size * count);
    const bool ok = file->text ? WriteBytes(*file, TranslateNarrow(bytes)) : WriteBytes(*file, bytes);
    return ok ? count : 0;
}

int fputs(const char* text, CrtFile* file)
{
    if (!text || !file || file->encoding != Encoding::Narrow) {
        errno = EINVAL;
        return EOF;
    }
    const size_t length = std::strlen(text);
    if (length == 0)
        return 0;
    return fwrite(text, 1, length, file) == length ? 0 : EOF;
}

int fputws(const WCHAR* text, CrtFile* file)
{
    if (!text || !file) {
        errno = EINVAL;
        return EOF;
    }
    std::u16string_view view(text);
    std::string bytes;
    switch (file->encoding) {
    case Encoding::Utf16:
        bytes = Utf16Bytes(view, true);
        break;
    case Encoding::Utf8:
        bytes = TranslateNarrow(Convert(CP_UTF8, view));
        break;
    case Encoding::Narrow:
        bytes = file->text ? TranslateNarrow(Convert(CP_ACP, view)) : Utf16Bytes(view, false);
        break;
    }
    return WriteBytes(*file, bytes) ? 0 : EOF;
}

size_t fread(void* data, size_t size, size_t count, CrtFile* file)
{
    if (!file || (!data && size && count) || file->encoding != Encoding::Narrow) {
        errno = EINVAL;
        return 0;
    }
    if (size == 0 || count == 0 || count > SIZE_MAX / size)
        return 0;
    char* out = static_cast<char*>(data);
    const size_t want = size * count;
    size_t got = 0;
    if (!file->text) {
        while (got < want) {
            const ssize_t n = ::read(file->fd, out + got, want - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                file->eof = n == 0;
                break;
            }
            got += static_cast<size_t>(n);
        }
        return got / size;
    }
    char c;
    while (got < want) {
        if (!NextByte(*file, c)) {
            file->eof = true;
            break;
        }
        if (c == '\r') {
            char next;
            if (NextByte(*file, next)) {
                if (next != '\n')
                    file->readAhead.insert(file->readAhead.begin(), next);
                else
                    c = '\n';
            }
        }
        out[got++] = c;
    }
    return got / size;
}

int feof(CrtFile* file) { return file && file->eof ? 1 : 0; }

int64_t _ftelli64(CrtFile* file)
{
    if (!file) {
        errno = EINVAL;
        return -1;
    }
    const off_t position = ::lseek(file->fd, 0, SEEK_CUR);
    if (position < 0)
        return -1;
    return static_cast<int64_t>(position) - static_cast<int64_t>(file->readAhead.size());
}

LONG ftell(CrtFile* file)
{
    const int64_t position = _ftelli64(file);
    if (position > INT32_MAX) {
        errno = EOVERFLOW;
        return -1;
    }
    return static_cast<LONG>(position);
}

} // namespace plat::crt
