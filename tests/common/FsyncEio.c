// Preloaded into a test program (LD_PRELOAD): fsync and fdatasync fail with EIO, as on a disk
// that loses writes, for the paths the test names through zorv_fsync_eio. Every other call goes
// to the C library.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static char failing[4096]; // "" fails nothing
static int failFiles, failFolders;

// Path and everything below it fail: files when Files is set, folders when Folders is.
__attribute__((visibility("default"))) void zorv_fsync_eio(const char* Path, int Files, int Folders) {
    pthread_mutex_lock(&lock);
    snprintf(failing, sizeof failing, "%s", Path ? Path : "");
    failFiles = Files;
    failFolders = Folders;
    pthread_mutex_unlock(&lock);
}

static int Fails(int fd) {
    char proc[64], path[4096];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(proc, path, sizeof path - 1);
    struct stat st;
    if (n <= 0 || fstat(fd, &st) != 0) return 0;
    path[n] = '\0';
    pthread_mutex_lock(&lock);
    const size_t len = strlen(failing);
    const int under = len > 0 && strncmp(path, failing, len) == 0 && (path[len] == '\0' || path[len] == '/');
    const int fails = under && (S_ISDIR(st.st_mode) ? failFolders : failFiles);
    pthread_mutex_unlock(&lock);
    return fails;
}

static int Forward(const char* Name, int fd) {
    int (*real)(int);
    void* found = dlsym(RTLD_NEXT, Name);
    memcpy(&real, &found, sizeof real); // a data pointer to a function pointer, as POSIX allows
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    return real(fd);
}

__attribute__((visibility("default"))) int fsync(int fd) {
    if (Fails(fd)) {
        errno = EIO;
        return -1;
    }
    return Forward("fsync", fd);
}

__attribute__((visibility("default"))) int fdatasync(int fd) {
    if (Fails(fd)) {
        errno = EIO;
        return -1;
    }
    return Forward("fdatasync", fd);
}
