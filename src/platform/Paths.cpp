#include "platform/Paths.h"
#include "platform/PercentEncoding.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

namespace plat {
namespace fs = std::filesystem;

namespace {

constexpr const char* kFileScheme = "file://";

bool unreservedInPath(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
           c == '-' || c == '_' || c == '.' || c == '~' || c == '+' || c == ',' || c == '=' || c == '@' ||
           c == ':' || c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' ||
           c == ';';
}

constexpr const char* kAppFolderName = "pingpong";
constexpr const char* kKeychainFolderName = "pingpong-keychain";

void setMessage(std::string* out, const std::string& message) {
    if (out)
        *out = message;
}

std::string errnoText(const std::string& what, const std::string& path, int err) {
    return what + " '" + path + "': " + std::strerror(err);
}

// An environment variable that names an absolute folder; XDG says relative values are ignored.
std::string absoluteEnv(const char* name) {
    const char* v = std::getenv(name);
    if (!v || v[0] != '/')
        return {};
    return v;
}

std::string userHome() {
    std::string home = absoluteEnv("HOME");
    if (!home.empty())
        return home;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/')
        return pw->pw_dir;
    return "/tmp";
}

// PINGPONG_HOME names the one folder everything goes to: a relative one is taken from the
// working folder, as any path is, never ignored for the user's own folders.
std::string homeOverride() {
    const char* v = std::getenv("PINGPONG_HOME");
    if (!v || !*v || v[0] == '/')
        return v ? v : "";
    std::error_code ec;
    const fs::path absolute = fs::absolute(v, ec);
    if (ec) // no working folder to start from: the name as given, which the system takes from there
        return v;
    std::string path = absolute.lexically_normal().string();
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

std::string xdgData() {
    std::string d = absoluteEnv("XDG_DATA_HOME");
    return d.empty() ? userHome() + "/.local/share" : d;
}

std::string xdgCache() {
    std::string d = absoluteEnv("XDG_CACHE_HOME");
    return d.empty() ? userHome() + "/.cache" : d;
}

// Returns the folder, created when missing. A folder that cannot be created is still returned:
// the caller's own file operation then fails with a precise error.
// The game's own folders are private even when an earlier run made them under a loose umask.
std::string ensure(const std::string& path) {
    Paths::createDirectories(path);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & 077) != 0)
        ::chmod(path.c_str(), st.st_mode & 0700);
    return path;
}

std::string parentOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool writeAll(int fd, const char* data, size_t size) {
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

} // namespace

std::string Paths::home() {
    const std::string o = homeOverride();
    return ensure(o.empty() ? xdgData() + "/" + kAppFolderName : o);
}

std::string Paths::documents() {
    return ensure(home() + "/Documents");
}

std::string Paths::caches() {
    const std::string o = homeOverride();
    return ensure(o.empty() ? xdgCache() + "/" + kAppFolderName + "/Caches" : o + "/Caches");
}

std::string Paths::applicationSupport() {
    return ensure(home() + "/ApplicationSupport");
}

std::string Paths::preferences() {
    return ensure(home() + "/Preferences");
}

std::string Paths::tmp() {
    const std::string o = homeOverride();
    return ensure(o.empty() ? xdgCache() + "/" + kAppFolderName + "/tmp" : o + "/tmp");
}

std::string Paths::keychain() {
    const std::string o = homeOverride();
    const std::string path = o.empty() ? xdgData() + "/" + kKeychainFolderName : o + "/keychain";
    createDirectories(path);
    // Enforced on every call, not only at creation: secrets must never sit in a readable folder.
    ::chmod(path.c_str(), 0700);
    return path;
}

bool Paths::createDirectories(const std::string& path, std::string* error) {
    if (path.empty()) {
        setMessage(error, "cannot create a folder with an empty path");
        return false;
    }
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (fs::is_directory(st))
        return true;
    if (fs::exists(st)) {
        setMessage(error, "'" + path + "' exists and is not a folder");
        return false;
    }
    // Each missing folder is made private (0700) whatever the umask: the game's folders hold the
    // player's progress, receipts and crash reports.
    for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
        const std::string partial = path.substr(0, at);
        if (!partial.empty() && partial.back() != '/' && ::mkdir(partial.c_str(), 0700) != 0 &&
            errno != EEXIST) {
            const int saved = errno;
            setMessage(error, errnoText("cannot create folder", partial, saved));
            errno = saved;
            return false;
        }
        if (at == std::string::npos)
            break;
    }
    if (!fs::is_directory(path, ec)) {
        setMessage(error, "cannot create folder '" + path + "': " + (ec ? ec.message() : "not a folder"));
        return false;
    }
    return true;
}

std::string Paths::kindOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return "nothing";
    if (S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) != 0)
        return "a link to nowhere";
    if (S_ISREG(st.st_mode))
        return "a file";
    if (S_ISDIR(st.st_mode))
        return "a folder";
    if (S_ISFIFO(st.st_mode))
        return "a FIFO";
    if (S_ISSOCK(st.st_mode))
        return "a socket";
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
        return "a device";
    return "no file";
}

int Paths::openFileForReading(const std::string& path, std::string* error) {
    int fd = -1;
    // Fails with errno set for the caller; ENOENT only where nothing (or a link to nowhere)
    // stands at the path.
    auto refuse = [&](const std::string& message, int err) {
        if (fd >= 0)
            ::close(fd);
        setMessage(error, message);
        errno = err;
        return -1;
    };
    auto notAFile = [&](const struct stat& st) {
        return refuse("'" + path + "' is " + kindOf(path) + ", not a file",
                      S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    };
    // Looked at before it is opened (opening a device can do something), and opened without
    // waiting: a FIFO, put there before or after the look, would wait for a writer for ever.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        const int err = errno;
        if (err == ENOENT && kindOf(path) == "a link to nowhere")
            return refuse("'" + path + "' is a link to nowhere", err);
        return refuse(errnoText("cannot open", path, err), err);
    }
    if (!S_ISREG(st.st_mode))
        return notAFile(st);
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        return refuse(errnoText("cannot open", path, err), err);
    }
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        return refuse(errnoText("cannot read", path, err), err);
    }
    if (!S_ISREG(st.st_mode))
        return notAFile(st);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

bool Paths::readFile(const std::string& path, std::string& bytes, std::string* error, size_t maxBytes) {
    bytes.clear();
    int fd = openFileForReading(path, error);
    if (fd < 0)
        return false;
    auto refuse = [&](const std::string& message, int err) {
        ::close(fd);
        setMessage(error, message);
        errno = err;
        return false;
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        return refuse(errnoText("cannot read", path, err), err);
    }
    auto tooLarge = [&] {
        return refuse("'" + path + "' holds more than " + std::to_string(maxBytes) + " bytes", EFBIG);
    };
    if (static_cast<uint64_t>(st.st_size) > maxBytes)
        return tooLarge();
    std::string out;
    out.reserve(static_cast<size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
        if (out.size() > maxBytes)
            return tooLarge(); // it grew while being read
        const size_t room = maxBytes - out.size() < sizeof buffer ? maxBytes - out.size() + 1 : sizeof buffer;
        const ssize_t n = ::read(fd, buffer, room);
        if (n < 0) {
            const int err = errno;
            if (err == EINTR)
                continue;
            return refuse(errnoText("cannot read", path, err), err);
        }
        if (n == 0)
            break;
        out.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    bytes = std::move(out);
    return true;
}

bool Paths::writeFileAtomically(const std::string& path, const std::string& bytes, std::string* error) {
    if (path.empty() || path.back() == '/') {
        setMessage(error, "cannot write a file without a name ('" + path + "')");
        return false;
    }
    const std::string dir = parentOf(path);
    // A hidden temporary next to the target: rename() is atomic only within one file system.
    std::string tmpl = dir + "/." + baseOf(path) + ".tmp-XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        setMessage(error, errnoText("cannot create a temporary file for", path, errno));
        return false;
    }
    const std::string tmpPath(name.data());
    auto fail = [&](const std::string& what, int err) {
        ::unlink(tmpPath.c_str());
        setMessage(error, errnoText(what, path, err));
        return false;
    };

    // New files stay private (mkstemp's 0600); a replaced file keeps its mode.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        ::fchmod(fd, st.st_mode & 07777);

    if (!writeAll(fd, bytes.data(), bytes.size())) {
        const int err = errno;
        ::close(fd);
        return fail("cannot write", err);
    }
    if (::fsync(fd) != 0) {
        const int err = errno;
        ::close(fd);
        return fail("cannot flush", err);
    }
    if (::close(fd) != 0)
        return fail("cannot close", errno);
    if (::rename(tmpPath.c_str(), path.c_str()) != 0)
        return fail("cannot replace", errno);

    // The rename itself must reach the disk, or a power cut could bring back the old file.
    const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

std::string Paths::fileURLForPath(const std::string& absolutePath) {
    return percentEncoded(absolutePath, unreservedInPath, kFileScheme);
}

std::optional<std::string> Paths::pathForFileURL(const std::string& url) {
    const std::string scheme = kFileScheme;
    if (url.compare(0, scheme.size(), scheme) != 0)
        return std::nullopt;
    std::string rest = url.substr(scheme.size());
    // "file://localhost/x" and "file:///x" name the same file.
    if (rest.compare(0, 9, "localhost") == 0)
        rest.erase(0, 9);
    if (rest.empty() || rest.front() != '/')
        return std::nullopt;
    std::string path;
    path.reserve(rest.size());
    for (size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] == '%' && i + 2 < rest.size() && hexDigitValue(rest[i + 1]) >= 0 &&
            hexDigitValue(rest[i + 2]) >= 0) {
            const char decoded =
                static_cast<char>(hexDigitValue(rest[i + 1]) * 16 + hexDigitValue(rest[i + 2]));
            if (decoded == '\0')
                return std::nullopt;
            path += decoded;
            i += 2;
        } else {
            path += rest[i];
        }
    }
    return path;
}

} // namespace plat
