/* A serial device as a line; see device_line.h. */
#define _GNU_SOURCE
#include "seriallib/device_line.h"

#include <errno.h>
#include <limits.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

struct DeviceLine {
    int fd;
    int exclusive; /* we set the tty's exclusive mode, and clear it at close */
    struct termios saved; /* the device's own settings, put back at close */
};

enum {
    /* Unix98 pseudo-terminal slaves (/dev/pts/N) have these majors. */
    kPtySlaveMajorFirst = 136,
    kPtySlaveMajorLast = 143
};

/* A pseudo-terminal slave keeps its tty, and with it the exclusive mode, for
 * as long as its master is open: a holder that ended without clearing the
 * mode (killed) would leave it barring every later open. A UART's or a USB
 * adapter's tty ends with its last close, and the mode with it. */
static int isPtySlave(dev_t rdev)
{
    const unsigned m = major(rdev);
    return m >= kPtySlaveMajorFirst && m <= kPtySlaveMajorLast;
}

/* Whether a live process holds an flock on the node at st, as the kernel
 * lists it in /proc/locks ("1: FLOCK  ADVISORY  WRITE PID MAJ:MIN:INODE ...",
 * the file system's device in hex); a waiter ("->") holds nothing. The kernel
 * drops a lock with the last descriptor of its holder, so a listed lock is
 * held by a process that lives. Gives 1, 0, or -1 when it cannot be told. */
static int flockHeldOn(const struct stat* st)
{
    FILE* f = fopen("/proc/locks", "re");
    if (!f)
        return -1;
    char text[256];
    int held = 0;
    while (!held && fgets(text, sizeof text, f)) {
        char kind[16];
        unsigned maj, min;
        unsigned long long inode;
        if (strstr(text, "->"))
            continue;
        if (sscanf(text, "%*d: %15s %*s %*s %*d %x:%x:%llu", kind, &maj, &min, &inode) == 4
            && strcmp(kind, "FLOCK") == 0 && maj == major(st->st_dev) && min == minor(st->st_dev)
            && inode == (unsigned long long)st->st_ino)
            held = 1;
    }
    fclose(f);
    return held;
}

/* Why an open failed with EBUSY: the tty is in exclusive mode. When nobody
 * holds the lock on a pseudo-terminal, the mode was left by a program that
 * ended; only root can open it then (and clears it, see claim). */
static const char* busyReason(const char* name)
{
    struct stat st;
    if (stat(name, &st) == 0 && S_ISCHR(st.st_mode) && isPtySlave(st.st_rdev)
        && flockHeldOn(&st) == 0)
        return "in use by another program? exclusive mode set, but no program holds the "
               "device's lock (left by a program that ended; only root can open it now)";
    return "in use by another program";
}

static int deviceClaims(const char* name)
{
    (void)name;
    return 1;
}

/* Takes the device for this program. The claim is the flock, which the
 * kernel drops with the process that holds it, however that ends; beside it
 * the tty's exclusive mode keeps out programs that do not lock, but only on
 * devices whose tty ends with its last close (not on a pseudo-terminal; see
 * isPtySlave). A device in exclusive mode that nobody locks: on a
 * pseudo-terminal the mode is what a program that ended left behind (we got
 * here as root, the only one it lets in) and is cleared; elsewhere a live
 * program holds the device by its mode alone, and it is left alone. Gives
 * NULL, or the reason it was refused; *setExclusive tells whether this call
 * set the exclusive mode, so that only then is it cleared again. */
static const char* claim(int fd, int* err, int* setExclusive)
{
    *setExclusive = 0;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        *err = errno;
        return (*err == EWOULDBLOCK) ? "in use by another program" : strerror(*err);
    }
    struct stat st;
    const int pty = fstat(fd, &st) == 0 && isPtySlave(st.st_rdev);
    int exclusive = 0;
    if (ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive) {
        if (!pty) {
            *err = EBUSY;
            return "in use by another program (exclusive mode)";
        }
        ioctl(fd, TIOCNXCL); /* left by a program that ended: no lock backs it */
    }
    if (pty)
        return NULL;
    if (ioctl(fd, TIOCEXCL) != 0) {
        *err = errno;
        return strerror(*err);
    }
    *setExclusive = 1;
    return NULL;
}

static void configure(struct termios* t, const struct LineMode* mode, speed_t speed)
{
    cfmakeraw(t);
    t->c_iflag &= ~(tcflag_t)(IXON | IXOFF | IXANY | INPCK | ISTRIP);
    t->c_cflag &= ~(tcflag_t)(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | HUPCL);
    t->c_cflag |= CLOCAL | CREAD;
    static const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
    t->c_cflag |= sizes[mode->dataBits - 5];
    if (mode->parity != 'N') {
        t->c_cflag |= PARENB;
        t->c_iflag |= INPCK;
        if (mode->parity == 'O')
            t->c_cflag |= PARODD;
    }
    if (mode->stopBits == 2)
        t->c_cflag |= CSTOPB;
    /* VMIN 1 with O_NONBLOCK: an empty queue reads as EAGAIN, so a read of 0
     * bytes can only mean the line hung up. */
    t->c_cc[VMIN] = 1;
    t->c_cc[VTIME] = 0;
    cfsetispeed(t, speed);
    cfsetospeed(t, speed);
}

static void* deviceOpen(const char* name, const struct LineMode* mode, const int* cancel,
                        const char** why, int* err)
{
    (void)cancel; /* a device's open never waits */
    *why = NULL;
    *err = 0;
    speed_t speed;
    if (!lineSpeedOf(mode->baud, &speed)) {
        *why = "no such baud rate";
        return NULL;
    }
    int fd;
    do {
        fd = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        *err = errno;
        /* EBUSY: the tty is in exclusive mode. */
        *why = *err == EBUSY ? busyReason(name) : strerror(*err);
        return NULL;
    }
    struct DeviceLine* line = NULL;
    int setExclusive = 0;
    int savedRead = 0;
    struct termios saved;
    memset(&saved, 0, sizeof saved);
    if (!isatty(fd)) {
        *why = "not a serial device";
    } else if ((*why = claim(fd, err, &setExclusive)) != NULL) {
    } else if (tcgetattr(fd, &saved) != 0) {
        *err = errno;
        *why = strerror(*err);
    } else {
        savedRead = 1;
        struct termios wanted = saved;
        configure(&wanted, mode, speed);
        int rc;
        while ((rc = tcsetattr(fd, TCSANOW, &wanted)) != 0 && errno == EINTR) { }
        if (rc != 0) {
            *err = errno;
            *why = strerror(*err);
        } else if ((line = malloc(sizeof *line)) == NULL) {
            *err = ENOMEM;
            *why = strerror(*err);
        }
    }
    if (*why) {
        /* savedRead: the device is ours (claimed), so its settings go back. */
        if (savedRead)
            while (tcsetattr(fd, TCSANOW, &saved) != 0 && errno == EINTR) { }
        if (setExclusive)
            ioctl(fd, TIOCNXCL);
        close(fd); /* drops our flock, if we got it; a holder's stays */
        return NULL;
    }
    /* Bytes that arrived before anyone listened are not answers to anything.
     * Output is left alone: on a pseudo-terminal a flush would cut into what an
     * earlier holder sent and the reader has not taken yet. */
    tcflush(fd, TCIFLUSH);
    line->fd = fd;
    line->exclusive = setExclusive;
    line->saved = saved;
    return line;
}

static ssize_t deviceWrite(void* state, const unsigned char* data, size_t n)
{
    const struct DeviceLine* line = state;
    if (n == 0)
        return 0;
    for (;;) {
        const ssize_t written = write(line->fd, data, n);
        if (written >= 0)
            return written;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN)
            return 0;
        return -1; /* EIO and the like: the device went away */
    }
}

static size_t deviceBacklog(const void* state)
{
    (void)state;
    return 0;
}

static ssize_t deviceRead(void* state, unsigned char* out, size_t size)
{
    const struct DeviceLine* line = state;
    for (;;) {
        const ssize_t n = read(line->fd, out, size);
        if (n > 0)
            return n;
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            return 0;
        return -1;
    }
}

/* Bytes the driver reports as not yet sent (TIOCOUTQ); 0 where it reports
 * nothing, as on a pseudo-terminal, which always says 0. */
static size_t devicePending(const void* state)
{
    const struct DeviceLine* line = state;
    int waiting = 0;
    if (ioctl(line->fd, TIOCOUTQ, &waiting) != 0 || waiting < 0)
        return 0;
    return (size_t)waiting;
}

static void deviceWatch(const void* state, int what, struct pollfd* p)
{
    const struct DeviceLine* line = state;
    /* Only what is asked for: a hung-up device stays readable for poll(), and
     * a writable one would wake the writer at once. */
    p->fd = what ? line->fd : -1;
    p->events = (short)(((what & kLineWatchInput) ? POLLIN : 0)
                        | ((what & kLineWatchRoom) ? POLLOUT : 0));
    p->revents = 0;
}

static int deviceSeen(short revents)
{
    return ((revents & POLLIN) ? kLineSeenInput : 0) | ((revents & POLLOUT) ? kLineSeenRoom : 0)
        | ((revents & (POLLHUP | POLLERR | POLLNVAL)) ? kLineSeenHangUp : 0);
}

static void deviceClose(void* state, size_t held, int full)
{
    struct DeviceLine* line = state;
    (void)full; /* a pseudo-terminal that took no more counts nothing: left alone */
    /* A driver still holding bytes by now is stuck: throwing them away keeps
     * close() out of its closing wait (30 s on serial ports). Nothing is thrown
     * away otherwise: on a pseudo-terminal, whose driver counts nothing, a
     * flush would cut into the bytes the reader has not taken yet. */
    if (held > 0)
        tcflush(line->fd, TCOFLUSH);
    while (tcsetattr(line->fd, TCSANOW, &line->saved) != 0 && errno == EINTR) { }
    if (line->exclusive)
        ioctl(line->fd, TIOCNXCL); /* we set it at open; nobody else could have */
    flock(line->fd, LOCK_UN);
    close(line->fd); /* not retried on EINTR: on Linux the descriptor is gone */
    free(line);
}

/* Reads the first line of folder/file into out (at most size - 1 bytes, the
 * line's end cut off); 0 when there is no such file. */
static int readAttribute(const char* folder, const char* file, char* out, size_t size)
{
    char path[PATH_MAX];
    if (snprintf(path, sizeof path, "%s/%s", folder, file) >= (int)sizeof path)
        return 0;
    FILE* f = fopen(path, "re");
    if (!f)
        return 0;
    const int ok = fgets(out, (int)size, f) != NULL;
    fclose(f);
    if (!ok)
        return 0;
    out[strcspn(out, "\r\n")] = '\0';
    return 1;
}

int deviceIdentity(const char* sysRoot, unsigned maj, unsigned min, char* out, size_t size)
{
    out[0] = '\0';
    if (maj >= kPtySlaveMajorFirst && maj <= kPtySlaveMajorLast)
        return 0;
    char link[PATH_MAX], device[PATH_MAX];
    if (snprintf(link, sizeof link, "%s/dev/char/%u:%u/device", sysRoot, maj, min)
            >= (int)sizeof link
        || !realpath(link, device))
        return 0;
    /* From the tty's device up to the USB device it belongs to: the one
     * with idVendor. The folder below it is the interface (1-1.2:1.0), which
     * tells the ports of an adapter with several apart. */
    char folder[PATH_MAX];
    memcpy(folder, device, strlen(device) + 1);
    char interface[NAME_MAX + 1] = "";
    for (;;) {
        char vendor[16], product[16];
        if (readAttribute(folder, "idVendor", vendor, sizeof vendor)
            && readAttribute(folder, "idProduct", product, sizeof product)) {
            const char* port = strrchr(folder, '/') + 1;
            const char* number = strchr(interface, ':');
            char serial[128];
            int n;
            if (readAttribute(folder, "serial", serial, sizeof serial) && serial[0])
                n = snprintf(out, size, "usb %s:%s serial %s interface %s", vendor, product, serial,
                             number ? number + 1 : "?");
            else
                n = snprintf(out, size, "usb %s:%s port %s interface %s", vendor, product, port,
                             number ? number + 1 : "?");
            if (n < 0 || (size_t)n >= size)
                out[0] = '\0';
            return out[0] != '\0';
        }
        char* slash = strrchr(folder, '/');
        if (!slash || slash == folder || strlen(folder) <= strlen(sysRoot) + strlen("/devices"))
            break;
        snprintf(interface, sizeof interface, "%s", slash + 1);
        *slash = '\0';
    }
    /* Not on USB: a UART on the board or a card, fixed where it sits. */
    const int n = snprintf(out, size, "device %s", device + strlen(sysRoot));
    if (n < 0 || (size_t)n >= size)
        out[0] = '\0';
    return out[0] != '\0';
}

/* The identity of what name gives now, "" when it has none. */
static int identityOf(const char* name, char* out)
{
    struct stat st;
    out[0] = '\0';
    if (stat(name, &st) != 0 || !S_ISCHR(st.st_mode))
        return 0;
    return deviceIdentity("/sys", major(st.st_rdev), minor(st.st_rdev), out, kLineIdentitySize);
}

/* A stable name (a symbolic link, as udev's /dev/serial/by-id and by-path
 * names are) follows the adapter, so it is opened again whatever it gives.
 * A bare node (/dev/ttyUSB0) may be given to another adapter once its own
 * is gone: it is opened again only when it gives the same device, by the
 * identity sysfs tells; a node without one (a pseudo-terminal, whose number
 * the next pair may get) never. */
static int deviceReturnRule(const void* state, const char* name, char* identity)
{
    const struct DeviceLine* line = state;
    identity[0] = '\0';
    struct stat st;
    if (lstat(name, &st) == 0 && S_ISLNK(st.st_mode))
        return kLineReturnByName;
    if (fstat(line->fd, &st) != 0
        || !deviceIdentity("/sys", major(st.st_rdev), minor(st.st_rdev), identity,
                           kLineIdentitySize))
        return kLineReturnNever;
    return kLineReturnSameDevice;
}

static int deviceSameDevice(const char* name, const char* identity)
{
    char now[kLineIdentitySize];
    return identityOf(name, now) && strcmp(now, identity) == 0;
}

const struct LineTransport kDeviceLine = {
    .hangUpCause = "device gone?",
    .watchNameWhileAway = 1,
    .inputEndsAtHangUp = 0,
    .gatherUs = 0,
    .gatherMaxUs = 0,
    .claims = deviceClaims,
    .open = deviceOpen,
    .write = deviceWrite,
    .backlog = deviceBacklog,
    .read = deviceRead,
    .pending = devicePending,
    .watch = deviceWatch,
    .seen = deviceSeen,
    .close = deviceClose,
    .returnRule = deviceReturnRule,
    .sameDevice = deviceSameDevice,
};
