// Preloaded (LD_PRELOAD) into a test program: counts the calls that change
// files (creating or writing opens, write, fsync, fdatasync, fchmod, chmod,
// rename, unlink, mkdir) and kills the process with SIGKILL just before the
// Nth of them, N taken from KILL_AT_FILE_OP. Without it (or with 0) nothing
// is killed. Walking N from 1 up interrupts a run at every step it takes.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

long kill_at() {
  static const long n = [] {
    const char* v = std::getenv("KILL_AT_FILE_OP");
    return v != nullptr ? std::atol(v) : 0L;
  }();
  return n;
}

std::atomic<long> g_calls{0};

void step() {
  const long n = kill_at();
  if (n > 0 && g_calls.fetch_add(1) + 1 == n) ::kill(::getpid(), SIGKILL);
}

template <class F>
F next(const char* name) {
  void* symbol = ::dlsym(RTLD_NEXT, name);
  F f;
  static_assert(sizeof f == sizeof symbol);
  std::memcpy(&f, &symbol, sizeof f);
  return f;
}

bool changes(int flags) { return (flags & (O_CREAT | O_TRUNC | O_WRONLY | O_RDWR)) != 0; }

mode_t mode_arg(int flags, va_list ap) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  if (changes(flags)) step();
  static auto real = next<int (*)(const char*, int, ...)>("open");
  return real(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  if (changes(flags)) step();
  static auto real = next<int (*)(const char*, int, ...)>("open64");
  return real(path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  if (changes(flags)) step();
  static auto real = next<int (*)(int, const char*, int, ...)>("openat");
  return real(dirfd, path, flags, mode);
}

ssize_t write(int fd, const void* buf, size_t count) {
  step();
  static auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
  return real(fd, buf, count);
}

int fsync(int fd) {
  step();
  static auto real = next<int (*)(int)>("fsync");
  return real(fd);
}

int fdatasync(int fd) {
  step();
  static auto real = next<int (*)(int)>("fdatasync");
  return real(fd);
}

int fchmod(int fd, mode_t mode) noexcept {
  step();
  static auto real = next<int (*)(int, mode_t)>("fchmod");
  return real(fd, mode);
}

int chmod(const char* path, mode_t mode) noexcept {
  step();
  static auto real = next<int (*)(const char*, mode_t)>("chmod");
  return real(path, mode);
}

int rename(const char* from, const char* to) noexcept {
  step();
  static auto real = next<int (*)(const char*, const char*)>("rename");
  return real(from, to);
}

int unlink(const char* path) noexcept {
  step();
  static auto real = next<int (*)(const char*)>("unlink");
  return real(path);
}

int mkdir(const char* path, mode_t mode) noexcept {
  step();
  static auto real = next<int (*)(const char*, mode_t)>("mkdir");
  return real(path, mode);
}

}  // extern "C"
