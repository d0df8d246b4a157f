// zsl-stash: writes the stash file of a key database password.
//
//   zsl-stash STASHFILE            reads the password from standard input
//                                  (one line; prompts without echo on a
//                                  terminal)
//
// The file is created with mode 0600 (readable only by its owner: the
// server's user should own it).  The password is obfuscated, not
// encrypted: whoever can read the file can recover it.
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "zsl_stash_format.h"

namespace {

bool readPassword(std::string& out)
{
    const bool tty = isatty(STDIN_FILENO) == 1;
    struct termios saved { };
    if (tty) {
        fputs("Key database password: ", stderr);
        fflush(stderr);
        if (tcgetattr(STDIN_FILENO, &saved) == 0) {
            struct termios quiet = saved;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        }
    }
    bool ok = true;
    for (;;) {
        char c;
        const ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0 || c == '\n') break;
        out.push_back(c);
        if (out.size() > zsl::kStashMaxPassword) {
            ok = false;
            break;
        }
    }
    if (!out.empty() && out.back() == '\r') out.pop_back();
    if (tty) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        fputs("\n", stderr);
    }
    return ok;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2 || argv[1][0] == '-') {
        fprintf(stderr, "usage: %s STASHFILE   (the password is read from standard input)\n", argv[0]);
        return 2;
    }
    std::string password, data;
    if (!readPassword(password)) {
        fprintf(stderr, "zsl-stash: could not read the password (at most %zu bytes)\n", zsl::kStashMaxPassword);
        zsl::wipe(password);
        return 1;
    }
    const bool encoded = zsl::stashEncode(password, data);
    zsl::wipe(password);
    if (!encoded) {
        fprintf(stderr, "zsl-stash: could not encode the password\n");
        return 1;
    }
    const char* path = argv[1];
    const std::string tmp = std::string(path) + ".tmp";
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        fprintf(stderr, "zsl-stash: cannot create %s: %s\n", tmp.c_str(), strerror(errno));
        zsl::wipe(data);
        return 1;
    }
    bool ok = fchmod(fd, 0600) == 0 && write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()) &&
        fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    zsl::wipe(data);
    if (!ok || rename(tmp.c_str(), path) != 0) {
        fprintf(stderr, "zsl-stash: cannot write %s: %s\n", path, strerror(errno));
        unlink(tmp.c_str());
        return 1;
    }
    return 0;
}
