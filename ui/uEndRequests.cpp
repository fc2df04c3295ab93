#include "uEndRequests.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QString>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

int gPipe[2] = {-1, -1};
std::atomic<int> gCount{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free counter");

bool gArmed = false;
bool gGone = false;
TEndRequests* gRequests = nullptr;
QtMessageHandler gPreviousHandler = nullptr;

extern "C" void OnEndSignal(int) {
    const int saved = errno;
    gCount.fetch_add(1, std::memory_order_relaxed);
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(gPipe[1], &byte, 1); // a full pipe wakes the loop anyway
    errno = saved;
}

void DisplayGone() {
    if (gGone || gRequests == nullptr) return;
    gGone = true;
    if (gRequests->OnDisplayGone) gRequests->OnDisplayGone();
}

// The end of the X connection reaches the program as the toolkit's warning right before its
// exit(): there the program is still whole, which it no longer is in an exit handler (the
// toolkit's globals made after ours are gone by then).
void WatchMessages(QtMsgType Type, const QMessageLogContext& Context, const QString& Text) {
    if (gPreviousHandler)
        gPreviousHandler(Type, Context, Text);
    else
        std::fprintf(stderr, "%s\n", Text.toLocal8Bit().constData());
    if (Type == QtWarningMsg && Text.startsWith(QStringLiteral("The X11 connection broke"))) DisplayGone();
}

// Any other exit() from inside the loop: the same close, as well as it still goes.
void AtExit() {
    if (gArmed) DisplayGone();
}

} // namespace

TEndRequests& TEndRequests::Install() {
    if (gRequests == nullptr) gRequests = new TEndRequests;
    return *gRequests;
}

void TEndRequests::Uninstall() {
    delete gRequests;
}

TEndRequests::TEndRequests() : QObject(QCoreApplication::instance()) {
    gGone = false;
    if (::pipe2(gPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
        FNotifier = new QSocketNotifier(gPipe[0], QSocketNotifier::Read, this);
        connect(FNotifier, &QSocketNotifier::activated, this, [this] { ReadPipe(); });
        struct sigaction sa = {};
        sa.sa_handler = OnEndSignal;
        sigemptyset(&sa.sa_mask);
        sigaddset(&sa.sa_mask, SIGTERM);
        sigaddset(&sa.sa_mask, SIGHUP);
        sa.sa_flags = SA_RESTART;
        ::sigaction(SIGTERM, &sa, nullptr);
        ::sigaction(SIGHUP, &sa, nullptr);
    }
    gPreviousHandler = qInstallMessageHandler(WatchMessages);
    static const bool atExitSet = std::atexit(AtExit) == 0;
    (void)atExitSet;
}

TEndRequests::~TEndRequests() {
    // Signals from now on end the process the default way; the pipe stays open for a handler
    // that may still be running.
    struct sigaction sa = {};
    sa.sa_handler = SIG_DFL;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGHUP, &sa, nullptr);
    qInstallMessageHandler(gPreviousHandler);
    gArmed = false;
    gRequests = nullptr;
}

int TEndRequests::Count() {
    return gCount.load(std::memory_order_relaxed);
}

void TEndRequests::SetArmed(bool On) {
    gArmed = On;
}

void TEndRequests::ReadPipe() {
    char bytes[64];
    ssize_t n;
    while ((n = ::read(gPipe[0], bytes, sizeof bytes)) > 0 || (n < 0 && errno == EINTR))
        for (ssize_t i = 0; i < n; ++i)
            if (OnSignal) OnSignal();
}
