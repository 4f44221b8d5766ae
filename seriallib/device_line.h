#ifndef RELAYBENCH_DEVICE_LINE_H
#define RELAYBENCH_DEVICE_LINE_H
/*
 * A serial device as a line of the serial library (line_transport.h): a UART,
 * a USB serial adapter or a pseudo-terminal, on POSIX termios.
 *
 * How it works: open takes the device for this program alone by an flock
 * (the kernel drops it with its holder), and sets the tty's exclusive mode
 * (TIOCEXCL) beside it where the mode ends with the last close (not on a
 * pseudo-terminal). A device another program locks is refused, root
 * included, as is one in exclusive mode that nobody locks; on a
 * pseudo-terminal such a mode was left by a program that ended and is
 * cleared. A refused open leaves the holder's claims as they were. It saves the device's settings, sets raw mode with the
 * mode's baud rate, parity, data and stop bits and no flow control, and drops
 * the input that came before. The descriptor is non-blocking: write and read
 * never wait, an empty input reads as none, and a read of nothing or an I/O
 * error is a hang-up. pending is the driver's TIOCOUTQ, which a
 * pseudo-terminal always gives as 0. close flushes output only where the
 * driver still counts bytes (never on a pseudo-terminal, where it would cut
 * into what the reader has not taken), puts the saved settings back, and
 * clears the exclusive mode it set and the flock.
 *
 * Operations (each as line_transport.h describes it):
 *   claims  every name: a device path is anything that is not a network address
 *   open    on failure the device is as it was: settings, exclusive mode, flock
 *   write   EINTR retried; EAGAIN is no room
 *   read    EINTR retried; EAGAIN is none; 0 bytes or an error is a hang-up
 *   pending TIOCOUTQ; 0 where the driver does not answer
 *   watch   only what is asked for: a device idle in the writer is not polled
 *   close   never fails; a close() interrupted is not retried (Linux)
 *   returnRule  a symbolic link (udev's by-id, by-path names): by name; a bare
 *           node: only as the same device, by its identity in sysfs; a node
 *           without one (a pseudo-terminal): never
 */
#include "seriallib/line_transport.h"

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

extern const struct LineTransport kDeviceLine;

/* What identifies the character device maj:min, as sysfs under sysRoot
 * ("/sys") tells it, into out: for a USB adapter "usb VVVV:PPPP serial S
 * interface C.I" (its vendor, product and serial number, and which of its
 * ports), or without a serial number "usb VVVV:PPPP port P interface C.I"
 * (the USB port it sits in instead); for another device with a sysfs device
 * (a UART) "device PATH", where it sits. Gives 0 and "" for a
 * pseudo-terminal and a device sysfs knows no device of. */
int deviceIdentity(const char* sysRoot, unsigned maj, unsigned min, char* out, size_t size);

#ifdef __cplusplus
}
#endif

#endif
